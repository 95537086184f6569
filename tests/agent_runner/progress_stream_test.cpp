// Progress streams and stops against the runner as its program runs it: one io thread, the
// runner's own agent worker and HTTP routes, and our scripted fake agent. A burst of updates to a
// reader that reads at full speed, the end of a turn whose project is stopped while a chat names
// its session or the cleanup runs, the late farewell of an agent its project has left, the end of
// a stopped turn whose agent reads nothing more, and a stop at each step of an agent's start.
#include "../support/eventually.hpp"
#include "../support/http_test_client.hpp"
#include "../support/log_capture.hpp"
#include "../support/process_state.hpp"
#include "../support/slow_http_server.hpp"
#include "../support/temp_dir.hpp"
#include "support/worker_threads.hpp"
#include "support/test_server.hpp"
#include <agent_abstraction/lifecycle.hpp>
#include <agent_runner/agent_registry.hpp>
#include <agent_runner/agent_runtime.hpp>
#include <agent_runner/http/server.hpp>
#include <agent_runner/idle_cleanup.hpp>
#include <agent_runner/runner_state.hpp>
#include <agent_runner/session_cache.hpp>
#include <agent_runner/session_manager.hpp>
#include <platform/own_file.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace brelm::agent_runner;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using brelm::test::eventually;
using brelm::test::HttpConnection;
using nlohmann::json;

bool group_alive(std::uint32_t pgid) {
  return pgid != 0 && (::kill(-static_cast<pid_t>(pgid), 0) == 0 || errno != ESRCH);
}

// The runner's worker and its routes on a free port, all on one io thread as in the program: there
// the agent's reader and the stream's writer take turns on that thread.
class OneThreadRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    thread_ = std::thread([this] { io_.run(); });
    owners_.emplace(io_.get_executor());
    auto [runtime, rx] = AgentRuntime::create();
    runtime_ = runtime;
    AgentRuntime::start(runtime, io_.get_executor(), std::move(rx), owners_->options(root_, nullptr, state_));
    RunnerServerConfig config;
    config.cleanup = CleanupConfig{};
    config.projects_dir = root_;
    config.port = 0;
    config.heartbeat_period = 200ms;
    auto handle = asio::co_spawn(asio::make_strand(io_), start_api_server(io_.get_executor(), config, runtime, state_, owners_->blocking),
                                 asio::use_future).get();
    ASSERT_TRUE(handle.has_value()) << handle.error();
    server_ = std::make_unique<ServerHandle>(std::move(*handle));
  }

  void TearDown() override {
    brelm::test::stop_test_server(io_, server_, 10s);
    for (const auto& p : projects_) stop_project_agent(p);
    for (auto pgid : pgids_) EXPECT_TRUE(eventually([&] { return !group_alive(pgid); })) << "agent left behind";
    runtime_.reset();
    owners_.reset();
    work_.reset();
    thread_.join();
  }

  std::string project() {
    projects_.push_back("stream" + std::to_string(::getpid()) + "_" + std::to_string(projects_.size()));
    return projects_.back();
  }
  // Remembers the process group of the project's agent, for the check that none is left behind.
  void note_agent(const std::string& p) {
    auto agent = state_->registry.get_agent(p);
    if (agent && agent->lifecycle_handle && *agent->lifecycle_handle) pgids_.insert((*agent->lifecycle_handle)->pgid());
  }
  void stop_project_agent(const std::string& p) {
    if (auto removed = state_->registry.remove_by_project(p)) {
      if (removed->lifecycle_handle && *removed->lifecycle_handle) {
        pgids_.insert((*removed->lifecycle_handle)->pgid());
        stop_agent(*removed->lifecycle_handle);
      }
    }
  }

  std::string chat_body(const std::string& p, const std::string& request_id, const std::vector<std::string>& args,
                        const std::string& session_id = {}, const std::string& prompt = "hello") const {
    json body{{"user_id", "user"},
              {"project_id", p},
              {"prompt", prompt},
              {"request_id", request_id},
              {"agent_config", {{"agent_server", {{"command", BRELM_FAKE_ACP_AGENT_PATH}, {"args", args}}}}}};
    if (!session_id.empty()) body["session_id"] = session_id;
    return body.dump();
  }
  static std::string stop_body(const std::string& p) { return json{{"user_id", "user"}, {"project_id", p}}.dump(); }

  // A chat through the route that is to be accepted; the session id it answers.
  std::string chat(const std::string& p, const std::string& request_id, const std::vector<std::string>& args) {
    auto r = brelm::test::post_json(server_->port, "/computer/chat", chat_body(p, request_id, args));
    auto j = json::parse(r.body, nullptr, false);
    if (!j.is_object() || j.value("code", "") != "0000") {
      ADD_FAILURE() << r.body;
      return {};
    }
    note_agent(p);
    return j["data"]["session_id"];
  }
  std::unique_ptr<HttpConnection> subscribe(const std::string& session_id) {
    auto c = std::make_unique<HttpConnection>(server_->port);
    c->send_request("GET", "/computer/progress/" + session_id);
    EXPECT_EQ(c->read_head(60s).status, 200);
    return c;
  }
  // Reads the stream up to its turn's end: the start and the end of `request_id`'s turn, with
  // nothing between that says the stream or the turn is over.
  static void expect_own_end(HttpConnection& stream, const std::string& request_id) {
    std::optional<json> end;
    int starts = 0;
    while (auto ev = stream.next_event(120s)) {
      if (ev->event == "ping") continue;
      EXPECT_NE(ev->event, "stream_closed") << ev->data;
      auto m = json::parse(ev->data);
      if (m["messageType"] == "sessionPromptStart") {
        ++starts;
        // Another turn has begun: this one's end can come no more.
        if (m["data"].value("request_id", "") != request_id) {
          ADD_FAILURE() << "the next turn began before this one's end: " << m.dump();
          return;
        }
      }
      if (m["messageType"] == "sessionPromptEnd") {
        end = std::move(m);
        break;
      }
    }
    EXPECT_TRUE(end) << "the stream ended without an end";
    EXPECT_EQ(starts, 1) << "the turn's start, once";
    if (end) {
      EXPECT_EQ((*end)["data"].value("request_id", ""), request_id) << end->dump();
    }
  }
  // One pass of the cleanup, on the io thread as the runner's own task runs it.
  void cleanup() {
    asio::co_spawn(
        asio::make_strand(io_), [](std::shared_ptr<RunnerState> s) -> asio::awaitable<void> {
          cleanup_cycle(CleanupConfig{}, *s);
          co_return;
        }(state_),
        asio::use_future)
        .get();
  }

  std::optional<brelm::test::LogCapture> log_;  // destroyed after TearDown has joined the io thread
  std::shared_ptr<RunnerState> state_ = RunnerState::fresh();
  brelm::test::TempDir tmp_{"brelm-stream"};
  fs::path root_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
  std::optional<brelm::test::WorkerThreads> owners_;
  std::shared_ptr<AgentRuntime> runtime_;
  std::unique_ptr<ServerHandle> server_;
  std::vector<std::string> projects_;
  std::set<std::uint32_t> pgids_;
};

// The agent writes its updates all at once. A reader that takes them as fast as they come is never
// cut as one that fell behind, however fast the agent; one that takes nothing meanwhile still is.
TEST_F(OneThreadRunner, ABurstReachesAFullSpeedReaderWholeAndCutsAPausedOne) {
  constexpr long kUpdates = 5000;
  struct Case {
    const char* name;
    long bytes;   // of each update's text
    bool paused;  // reads only once the agent's turn is over
  };
  int turn = 0;
  // Each its own agent (a project's agent keeps the options it started with). The paused reader's burst is more than the sockets' buffers hold.
  for (const Case& c : {Case{"full speed", 0, false}, Case{"full speed", 0, false}, Case{"full speed", 0, false},
                        Case{"full speed, large updates", 4000, false}, Case{"paused", 4000, true}}) {
    SCOPED_TRACE(std::string(c.name) + ", turn " + std::to_string(turn));
    const auto p = project();
    // The burst waits for the stream: the reader sees it from its first update.
    const auto go = root_ / ("go-" + std::to_string(turn));
    const std::string request_id = "burst-" + std::to_string(turn++);
    const auto session = chat(p, request_id,
                              {"--prompt=updates", "--burst=" + std::to_string(kUpdates), "--burst-when=" + go.string(),
                               "--update-bytes=" + std::to_string(c.bytes), "--unique-sessions"});
    ASSERT_FALSE(session.empty());
    auto stream = subscribe(session);
    ASSERT_TRUE(brelm::platform::replace_file(go, "go"));
    if (c.paused) {
      ASSERT_TRUE(eventually([&] { return state_->registry.status_of(p) == AgentStatus::Idle; }));
    }

    int starts = 0, ends = 0;
    long next = 0;  // the number of the next "burst N " chunk
    std::optional<std::string> closed;  // why the stream was cut
    while (auto ev = stream->next_event(120s)) {
      if (ev->event == "ping") continue;
      if (ev->event == "agent_message_chunk") {
        // Found, not parsed: the reader keeps its full speed in a build without optimisation too.
        if (ev->data.find("\"text\":\"burst ") == std::string::npos) continue;  // the turn's first words
        ASSERT_NE(ev->data.find("\"text\":\"burst " + std::to_string(next) + " "), std::string::npos)
            << "out of order after " << next << ": " << ev->data.substr(0, 200);
        ++next;
        continue;
      }
      auto m = json::parse(ev->data);
      if (ev->event == "stream_closed") {
        closed = m["data"].value("reason", "");
        break;
      }
      const std::string type = m["messageType"];
      if (type == "sessionPromptStart") {
        ++starts;
        EXPECT_EQ(next, 0) << "the start after an update";
      } else if (type == "sessionPromptEnd") {
        ++ends;
        EXPECT_EQ(m["data"].value("request_id", ""), request_id);
        break;
      }
    }
    EXPECT_EQ(starts, 1);
    if (c.paused) {
      EXPECT_EQ(closed, "fell_behind");
      EXPECT_LT(next, kUpdates);
      EXPECT_EQ(ends, 0);
      EXPECT_FALSE(stream->next_event(30s)) << "the stream goes on after its reason";
    } else {
      EXPECT_EQ(closed, std::nullopt) << "cut after " << next << " updates";
      EXPECT_EQ(next, kUpdates);
      EXPECT_EQ(ends, 1);
    }
    ASSERT_TRUE(eventually([&] { return state_->registry.status_of(p) == AgentStatus::Idle; }));
  }
}

// A turn whose project is stopped while a chat names its session: whichever comes first, the
// stream that watched the turn gets that turn's own end, and nothing after it but pings.
TEST_F(OneThreadRunner, AStoppedTurnsStreamEndsWithThatTurnsOwnEnd) {
  enum class Order { StopThenChat, ChatThenStop, AtOnce };
  struct Case {
    const char* name;
    Order order;
  };
  constexpr int kRounds = 25;
  const std::vector<std::string> hang{"--prompt=hang", "--unique-sessions"};
  for (const Case& c : {Case{"stop, then a chat naming the session", Order::StopThenChat},
                        Case{"a chat naming the session, then stop", Order::ChatThenStop},
                        Case{"both at once", Order::AtOnce}}) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      const auto p = project();
      const std::string turn = "turn-" + std::to_string(round), next = "next-" + std::to_string(round);
      const auto session = chat(p, turn, hang);
      ASSERT_FALSE(session.empty());
      auto stream = subscribe(session);
      ASSERT_TRUE(eventually([&] { return state_->registry.status_of(p) == AgentStatus::Active; }));

      const auto port = server_->port;
      const auto stop = [&] { return brelm::test::post_json(port, "/computer/agent/stop", stop_body(p)); };
      const auto chat_again = [&] {
        return brelm::test::post_json(port, "/computer/chat", chat_body(p, next, hang, session));
      };
      switch (c.order) {
        case Order::StopThenChat:
          EXPECT_EQ(stop().status, 200);
          EXPECT_EQ(chat_again().status, 200);
          break;
        case Order::ChatThenStop:
          EXPECT_EQ(chat_again().status, 200);
          EXPECT_EQ(stop().status, 200);
          break;
        case Order::AtOnce: {
          HttpConnection stopping(port), chatting(port);
          stopping.send_request("POST", "/computer/agent/stop", stop_body(p), "application/json");
          chatting.send_request("POST", "/computer/chat", chat_body(p, next, hang, session), "application/json");
          EXPECT_EQ(stopping.read_response().status, 200);
          EXPECT_EQ(chatting.read_response().status, 200);
          break;
        }
      }
      note_agent(p);

      expect_own_end(*stream, turn);

      // The rest of the project goes; the session's entry with it: the stream ends after pings only.
      EXPECT_EQ(stop().status, 200);
      ASSERT_TRUE(eventually([&] { return !state_->registry.has_agent(p); }));
      cleanup();
      while (auto ev = stream->next_event(120s)) EXPECT_EQ(ev->event, "ping") << ev->data;
    }
  }
}

// The cleanup runs right after a stop, or while the stop is handled: the stopped turn's end comes a
// few turns of the io thread later, and the stream that watched the turn still gets it. A later
// cleanup removes the session and the stream ends after pings only.
TEST_F(OneThreadRunner, ACleanupRightAfterAStopLeavesTheStoppedTurnItsOwnEnd) {
  enum class When { AfterTheStopsAnswer, WhileTheStopIsHandled };
  struct Case {
    const char* name;
    When when;
  };
  constexpr int kRounds = 25;
  const std::vector<std::string> hang{"--prompt=hang", "--unique-sessions"};
  for (const Case& c : {Case{"after the stop's answer", When::AfterTheStopsAnswer},
                        Case{"while the stop is handled", When::WhileTheStopIsHandled}}) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      const auto p = project();
      const std::string turn = "turn-" + std::to_string(round);
      const auto session = chat(p, turn, hang);
      ASSERT_FALSE(session.empty());
      auto stream = subscribe(session);
      ASSERT_TRUE(eventually([&] { return state_->registry.status_of(p) == AgentStatus::Active; }));

      HttpConnection stopping(server_->port);
      stopping.send_request("POST", "/computer/agent/stop", stop_body(p), "application/json");
      if (c.when == When::AfterTheStopsAnswer) {
        EXPECT_EQ(stopping.read_response().status, 200);
        cleanup();
      } else {
        cleanup();
        EXPECT_EQ(stopping.read_response().status, 200);
      }
      expect_own_end(*stream, turn);

      cleanup();
      EXPECT_EQ(state_->session_cache.session_cache_get(session), nullptr) << "a later cleanup removes the session";
      while (auto ev = stream->next_event(120s)) EXPECT_EQ(ev->event, "ping") << ev->data;
    }
  }
}

// An agent the project has left reports a moment later: one replaced for another model provider,
// or one stopped while it started that lives out its grace (it ignores SIGTERM), says its farewell
// once the newer agent holds the project. That
// farewell is its own session's: the live session keeps the project's mapping, its entry and its
// stream, and the stream its turn's start and own end.
TEST_F(OneThreadRunner, AnAgentTheProjectHasLeftLeavesTheLiveSessionAlone) {
  enum class Left { Replaced, StoppedWhileStarting };
  struct Case {
    const char* name;
    Left left;
    int rounds;
  };
  const std::vector<std::string> hang{"--prompt=hang", "--unique-sessions"};
  for (const Case& c : {Case{"replaced for another model provider", Left::Replaced, 25},
                        Case{"stopped while it started", Left::StoppedWhileStarting, 5}}) {
    for (int round = 0; round < c.rounds; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      const auto p = project();
      const auto port = server_->port;
      const auto stop = [&] { return brelm::test::post_json(port, "/computer/agent/stop", stop_body(p)); };
      const auto on_model = [&](std::string body, const std::string& model) {
        auto j = json::parse(body);
        j["model_provider"] = {{"id", model},         {"name", model},
                               {"base_url", "http://127.0.0.1:9"}, {"api_key", "key"},
                               {"requires_openai_auth", false},    {"default_model", "model"}};
        return j.dump();
      };
      const std::string turn = "turn-" + std::to_string(round), first = "first-" + std::to_string(round);
      std::string session;
      std::optional<std::uint32_t> left_group;  // the left agent's process group, once known
      if (c.left == Left::Replaced) {
        auto r = brelm::test::post_json(port, "/computer/chat",
                                        on_model(chat_body(p, first, {"--prompt=updates", "--unique-sessions"}), "one"));
        ASSERT_EQ(json::parse(r.body).value("code", ""), "0000") << r.body;
        ASSERT_TRUE(eventually([&] { return state_->registry.status_of(p) == AgentStatus::Idle; }));
        const auto agent = state_->registry.get_agent(p);
        ASSERT_TRUE(agent && agent->lifecycle_handle && *agent->lifecycle_handle);
        left_group = (*agent->lifecycle_handle)->pgid();
        pgids_.insert(*left_group);
        // The new provider's agent replaces it; the old one is stopped and says its farewell.
        r = brelm::test::post_json(port, "/computer/chat", on_model(chat_body(p, turn, hang), "two"));
        auto j = json::parse(r.body);
        ASSERT_EQ(j.value("code", ""), "0000") << r.body;
        session = j["data"]["session_id"];
        note_agent(p);
      } else {
        // The first agent is slow to open its session and slow to end; the project is stopped
        // meanwhile and chatted to again. Given its grace, the slow agent opens its session and
        // then says its farewell as it is ended.
        const auto lines = root_ / ("slow-" + std::to_string(round) + ".log");
        HttpConnection slow(port);
        slow.send_request("POST", "/computer/chat",
                          chat_body(p, first, {"--session-new=late:1500", "--ignore-term", "--unique-sessions",
                                               "--log=" + lines.string()}),
                          "application/json");
        // It has taken session/new (and ignores SIGTERM by then).
        ASSERT_TRUE(eventually([&] {
          std::ifstream in(lines);
          return std::string(std::istreambuf_iterator<char>(in), {}).find("session/new") != std::string::npos;
        }));
        EXPECT_EQ(stop().status, 200);
        const auto known = state_->session_cache.session_ids();
        session = chat(p, turn, hang);
        ASSERT_FALSE(session.empty());
        auto refused = json::parse(slow.read_response(60s).body, nullptr, false);
        EXPECT_NE(refused.value("code", ""), "0000") << refused.dump();
        // The farewell made its own session's entry.
        ASSERT_TRUE(eventually([&] {
          for (const auto& id : state_->session_cache.session_ids()) {
            if (id != session && std::find(known.begin(), known.end(), id) == known.end()) return true;
          }
          return false;
        }));
      }
      auto stream = subscribe(session);
      ASSERT_TRUE(eventually([&] { return state_->registry.status_of(p) == AgentStatus::Active; }));
      if (left_group) {
        ASSERT_TRUE(eventually([&] { return !group_alive(*left_group); })) << "the left agent is ended";
      }
      EXPECT_EQ(state_->registry.session_of_project(p), session);
      EXPECT_EQ(state_->registry.project_of_session(session), p);

      EXPECT_EQ(stop().status, 200);
      expect_own_end(*stream, turn);
      ASSERT_TRUE(eventually([&] { return !state_->registry.has_agent(p); }));
      cleanup();
      while (auto ev = stream->next_event(120s)) EXPECT_EQ(ev->event, "ping") << ev->data;
    }
  }
}

// A running turn's agent reads nothing more (the prompt fills its input) and outlives the stop's
// SIGTERM by the grace of its process group. A cancel taken before the stop waits for its line to
// be written; the stop's end of the turn waits for nothing: it is on the stream that watched the
// turn before the next chat's agent, in another session or in the same one again, begins its own.
TEST_F(OneThreadRunner, AStoppedTurnsEndWaitsForNoAgentThatStoppedReading) {
  struct Case {
    const char* name;
    bool same_session;  // the next agent opens the stopped turn's session again
  };
  constexpr int kRounds = 5;
  // Made before the test's agents and kept past its io thread, which logs until the end.
  auto& log = log_.emplace(spdlog::level::info);
  for (const Case& c : {Case{"the next agent opens another session", false},
                        Case{"the next agent opens the same session", true}}) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      const auto p = project();
      const auto port = server_->port;
      const auto stop = [&] { return brelm::test::post_json(port, "/computer/agent/stop", stop_body(p)); };
      const std::string held = "held-" + p;
      const std::string turn = "turn-" + std::to_string(round), next = "next-" + std::to_string(round);
      auto r = brelm::test::post_json(port, "/computer/chat",
                                      chat_body(p, turn, {"--prompt=hang", "--stall-input", "--ignore-term", "--session-id=" + held},
                                                {}, std::string(256 * 1024, 'x')));
      ASSERT_EQ(json::parse(r.body).value("code", ""), "0000") << r.body;
      note_agent(p);
      auto stream = subscribe(held);
      ASSERT_TRUE(eventually([&] { return state_->registry.status_of(p) == AgentStatus::Active; }));

      // The cancel is taken; its line waits behind the prompt's.
      EXPECT_EQ(brelm::test::post_json(port, "/computer/agent/session/cancel?user_id=user&project_id=" + p +
                                                 "&session_id=" + held, "")
                    .status,
                200);
      ASSERT_TRUE(eventually([&] { return log.count("在 Prompt 处理中收到取消请求: session_id=" + held) == 1; }));
      EXPECT_EQ(stop().status, 200);
      r = brelm::test::post_json(port, "/computer/chat",
                                 chat_body(p, next, {"--prompt=hang", c.same_session ? "--session-id=" + held : "--unique-sessions"},
                                           held));
      ASSERT_EQ(json::parse(r.body).value("code", ""), "0000") << r.body;
      note_agent(p);
      expect_own_end(*stream, turn);

      EXPECT_EQ(stop().status, 200);
      if (c.same_session) {
        // The stream may carry the next turn (when the chat came before the stopped turn's end):
        // then up to that turn's own end, before the cleanup.
        while (auto ev = stream->next_event(120s)) {
          EXPECT_NE(ev->event, "stream_closed") << ev->data;
          if (ev->event != "ping" && json::parse(ev->data)["messageType"] == "sessionPromptEnd") {
            EXPECT_EQ(json::parse(ev->data)["data"].value("request_id", ""), next) << ev->data;
            break;
          }
        }
      }
      ASSERT_TRUE(eventually([&] { return !state_->registry.has_agent(p); }));
      cleanup();
      while (auto ev = stream->next_event(120s)) EXPECT_EQ(ev->event, "ping") << ev->data;
    }
  }
}

// Holds every thread of a blocking pool until released: work queued meanwhile waits its turn.
class PoolGate {
 public:
  PoolGate(asio::io_context& io, brelm::platform::BlockingPool& pool) {
    std::shared_future<void> opened = open_.get_future().share();
    for (std::size_t i = 0; i < brelm::platform::kBlockingThreads; ++i) {
      held_.push_back(asio::co_spawn(
          asio::make_strand(io),
          [](brelm::platform::BlockingPool& p, std::shared_future<void> gate, std::atomic<int>& in) -> asio::awaitable<void> {
            // Named, not a temporary of the awaited call (g++ 12 destroys those twice).
            auto hold = [gate, &in] {
              ++in;
              gate.wait();
            };
            co_await p.run(std::move(hold));
          }(pool, opened, taken_),
          asio::use_future));
    }
    EXPECT_TRUE(eventually([&] { return taken_.load() == static_cast<int>(held_.size()); })) << "the pool's threads";
  }
  ~PoolGate() { release(); }
  void release() {
    if (released_) return;
    released_ = true;
    open_.set_value();
    for (auto& f : held_) f.get();
  }

 private:
  std::promise<void> open_;
  std::atomic<int> taken_{0};
  std::vector<std::future<void>> held_;
  bool released_ = false;
};

// A stop while the project's agent is still starting ends that start at once, whatever step it is
// at: the agent's process is gone, the chat is answered in the stop's words and the status route
// agrees. A start waiting for its agent's initialize or session/new once ran on to its own 100 s
// limit and then answered in the time-out's words; one stopped while its prompt was being sent
// registered its agent again and ran the turn; one stopped before it began still started an agent.
TEST_F(OneThreadRunner, AStopEndsAStartAtEveryStep) {
  enum class Step { Attachments, Initialize, SessionNew, SendingPrompt };
  struct Case {
    const char* name;
    Step step;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"while its attachment downloads, before its agent is started", Step::Attachments, {}},
      {"waiting for initialize", Step::Initialize, {"--init=silent"}},
      {"waiting for session/new", Step::SessionNew, {"--session-new=silent"}},
      {"sending the prompt", Step::SendingPrompt, {"--session-new=late:1000"}},
  };
  brelm::test::SlowHttpServer http;
  http.set("/held", {200, std::string(1000, 'x'), 1000, 0ms, 0});
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = project();
    const auto port = server_->port;
    const auto pid_file = root_ / ("agent-" + std::to_string(n) + ".pid");
    const auto lines = root_ / ("agent-" + std::to_string(n++) + ".log");
    auto args = c.args;
    args.push_back("--pid-file=" + pid_file.string());
    args.push_back("--log=" + lines.string());
    const auto text_of = [](const fs::path& file) {
      std::ifstream in(file);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const auto agent_pid = [&] { return std::atoi(text_of(pid_file).c_str()); };
    const auto received = [&](const std::string& method) {
      return text_of(lines).find("\"method\":\"" + method + "\"") != std::string::npos;
    };

    auto body = json::parse(chat_body(p, "starting-" + p, args));
    if (c.step == Step::Attachments) {
      body["attachments"] = json::array({{{"type", "Image"},
                                          {"content",
                                           {{"id", "held"},
                                            {"mime_type", "image/png"},
                                            {"source", {{"source_type", "Url"}, {"data", {{"url", http.url("/held")}}}}}}}}});
    }
    HttpConnection chat(port);
    chat.send_request("POST", "/computer/chat", body.dump(), "application/json");
    std::optional<PoolGate> gate;
    switch (c.step) {
      case Step::Attachments:
        ASSERT_TRUE(eventually([&] { return http.hits("/held") == 1; }));
        break;
      case Step::Initialize:
        ASSERT_TRUE(eventually([&] { return received("initialize"); }));
        break;
      case Step::SessionNew:
        ASSERT_TRUE(eventually([&] { return received("session/new"); }));
        break;
      case Step::SendingPrompt:
        // The agent runs and is yet to answer session/new; once it has, the prompt waits for a
        // thread of the pool to be encoded.
        ASSERT_TRUE(eventually([&] { return agent_pid() > 0; }));
        gate.emplace(io_, *owners_->blocking);
        ASSERT_TRUE(eventually([&] {
          auto entry = state_->registry.get_agent(p);
          return entry && entry->lifecycle_handle.has_value();
        }));
        break;
    }
    const int pid = agent_pid();

    auto stopped = brelm::test::post_json(port, "/computer/agent/stop", stop_body(p));
    EXPECT_EQ(json::parse(stopped.body).value("code", ""), "0000") << stopped.body;
    if (pid > 0) {
      EXPECT_TRUE(eventually([&] { return brelm::test::process_ended(pid); }, 20s))
          << "the agent runs on after the stop";
    }
    if (gate) gate->release();
    http.release();
    const auto answer = json::parse(chat.read_response(20s).body);
    EXPECT_NE(answer.value("code", ""), "0000") << answer.dump();
    EXPECT_NE(answer.value("message", "").find(kStoppedWhileStarting), std::string::npos) << answer.dump();
    if (c.step == Step::Attachments) {
      EXPECT_EQ(agent_pid(), 0) << "an agent was started for a stopped chat";
    }
    auto status = json::parse(brelm::test::post_json(port, "/computer/agent/status", stop_body(p)).body);
    EXPECT_EQ(status["data"].value("is_alive", true), false) << status.dump();
  }
}

}  // namespace
