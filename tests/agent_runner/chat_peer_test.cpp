// A chat end to end inside the process: the chat core, the runtime's worker, the real agent worker
// and launcher, and real agents: the protocol SDK's example agent and our scripted fake agent.
// The turns' progress streams are read through the runner's own HTTP routes.
#include "../support/eventually.hpp"
#include "../support/acp_peer.hpp"
#include "../support/http_test_client.hpp"
#include "support/chat_outcome.hpp"
#include "support/worker_threads.hpp"
#include "support/test_server.hpp"
#include "../support/temp_dir.hpp"
#include <agent_abstraction/lifecycle.hpp>
#include <agent_runner/agent_registry.hpp>
#include <agent_runner/agent_runtime.hpp>
#include <agent_runner/chat_core.hpp>
#include <agent_runner/http/server.hpp>
#include <agent_runner/idle_cleanup.hpp>
#include <agent_runner/runner_state.hpp>
#include <agent_runner/session_cache.hpp>
#include <agent_runner/session_cancel.hpp>
#include <agent_runner/session_manager.hpp>
#include <platform/process.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <csignal>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

namespace {

using namespace brelm::agent_runner;
using brelm::shared_types::NotifyMessageType;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

using brelm::test::find_node;
using brelm::test::kExampleAgent;
using brelm::test::eventually;
using brelm::test::code_of;
using brelm::test::message_of;
using brelm::test::request_of;
using brelm::test::session_of;

bool group_alive(std::uint32_t pgid) {
  return pgid != 0 && (::kill(-static_cast<pid_t>(pgid), 0) == 0 || errno != ESRCH);
}

brelm::shared_types::ChatAgentConfig agent_override(const std::string& command, std::vector<std::string> args) {
  brelm::shared_types::ChatAgentServerConfig server;
  server.command = command;
  server.args = std::move(args);
  brelm::shared_types::ChatAgentConfig config;
  config.agent_server = std::move(server);
  return config;
}

class ChatPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = find_node();
    if (!node_) GTEST_SKIP() << "node is not installed";
    if (!fs::exists(kExampleAgent)) GTEST_SKIP() << "the ACP peer fixture is not installed";
    root_ = tmp_.path();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    auto [runtime, rx] = AgentRuntime::create();
    owners_.emplace(io_.get_executor());
    AgentRuntime::start(runtime, io_.get_executor(), std::move(rx), owners_->options(root_, factory_, state_));
    ctx_ = ChatContext{runtime, state_, owners_->blocking};
  }
  void TearDown() override {
    // End every agent this test started and wait until its process group is gone.
    for (const auto& p : projects_) {
      if (auto removed = state_->registry.remove_by_project(p)) {
        if (removed->lifecycle_handle && *removed->lifecycle_handle) {
          pgids_.insert((*removed->lifecycle_handle)->pgid());
          stop_agent(*removed->lifecycle_handle);
        }
      }
    }
    for (auto pgid : pgids_) EXPECT_TRUE(eventually([&] { return !group_alive(pgid); })) << "agent left behind";
    ctx_ = {};
    owners_.reset();
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  std::string project() {
    projects_.push_back("peer" + std::to_string(::getpid()) + "_" + std::to_string(projects_.size()));
    return projects_.back();
  }
  ChatCoreRequest request(const std::string& p, brelm::shared_types::ChatAgentConfig agent) {
    ChatCoreRequest r;
    r.prompt.project_id = p;
    r.prompt.project_path = root_ / "user" / p;
    r.prompt.prompt = "hello";
    r.prompt.request_id = new_uuid_v4_simple();
    r.prompt.agent_config = std::move(agent);
    return r;
  }
  brelm::shared_types::ChatAgentConfig example_agent() { return agent_override(*node_, {kExampleAgent}); }
  brelm::shared_types::ChatAgentConfig fake_agent(std::vector<std::string> args) {
    return agent_override(BRELM_FAKE_ACP_AGENT_PATH, std::move(args));
  }
  ChatCoreResult chat(ChatCoreRequest r) {
    return asio::co_spawn(asio::make_strand(io_), handle_chat_core(ctx_, std::move(r)), asio::use_future).get();
  }
  std::vector<NotifyMessageType> buffered_types(const std::string& session_id) {
    std::vector<NotifyMessageType> out;
    if (auto data = state_->session_cache.session_cache_get(session_id)) {
      for (const auto& m : data->buffered_messages()) out.push_back(m.message_type);
    }
    return out;
  }
  bool has_type(const std::string& session_id, NotifyMessageType t) {
    auto types = buffered_types(session_id);
    return std::find(types.begin(), types.end(), t) != types.end();
  }
  // The process group of the project's registered agent (remembered for the leftover check).
  std::uint32_t pgid_of(const std::string& p) {
    auto agent = state_->registry.get_agent(p);
    if (!agent || !agent->lifecycle_handle || !*agent->lifecycle_handle) return 0;
    auto pgid = (*agent->lifecycle_handle)->pgid();
    pgids_.insert(pgid);
    return pgid;
  }

  std::shared_ptr<RunnerState> state_ = RunnerState::fresh();
  DispatcherFactory factory_;  // null: the runner's own
  std::optional<std::string> node_;
  brelm::test::TempDir tmp_{"brelm-chat-peer"};
  fs::path root_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::optional<brelm::test::WorkerThreads> owners_;
  ChatContext ctx_;
  std::vector<std::string> projects_;
  std::set<std::uint32_t> pgids_;
};

TEST_F(ChatPeer, ChatRunsThroughTheExampleAgentAndIdleCleanupEndsIt) {
  const auto p = project();
  auto req = request(p, example_agent());
  // Attachments travel with the prompt; the one that cannot be loaded is skipped.
  using namespace brelm::shared_types;
  req.prompt.attachments = {
      Attachment{TextAttachment{"a1", AttachmentSource{Base64Source{"aGVsbG8=", "text/plain"}}, std::nullopt,
                                std::nullopt}},
      Attachment{TextAttachment{"a2", AttachmentSource{FilePathSource{"../../outside.txt"}}, std::nullopt,
                                std::nullopt}},
  };
  auto first = chat(std::move(req));
  ASSERT_TRUE(first.has_value()) << message_of(first).value_or("");
  ASSERT_FALSE(session_of(first).empty());
  const auto pgid = pgid_of(p);
  ASSERT_NE(pgid, 0u);

  // The example agent's turn takes seconds: a second chat meanwhile finds the project busy.
  auto second = chat(request(p, example_agent()));
  EXPECT_EQ(code_of(second), "9010");
  EXPECT_EQ(message_of(second), "Agent 正在执行任务，请等待当前任务完成后再发送新请求");

  ASSERT_TRUE(eventually([&] { return has_type(session_of(first), NotifyMessageType::SessionPromptEnd); }));
  auto types = buffered_types(session_of(first));
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types.front(), NotifyMessageType::SessionPromptStart);
  EXPECT_EQ(types.back(), NotifyMessageType::SessionPromptEnd);
  EXPECT_NE(std::find(types.begin(), types.end(), NotifyMessageType::AgentSessionUpdate), types.end());
  EXPECT_TRUE(eventually([&] { return state_->registry.status_of(p) == AgentStatus::Idle; }));

  // Past the idle timeout the agent is removed and its process ends, although the request task
  // of its session is still waiting on it.
  cleanup_cycle(CleanupConfig{1s, 30s}, *state_, std::chrono::system_clock::now() + 5s);
  EXPECT_FALSE(state_->registry.has_agent(p));
  EXPECT_TRUE(eventually([&] { return !group_alive(pgid); }));
}

TEST_F(ChatPeer, LaunchFailureLeavesTheProjectFree) {
  const auto p = project();
  for (auto agent : {agent_override((root_ / "no-such-agent").string(), {}), fake_agent({"--init=crash"})}) {
    auto failed = chat(request(p, agent));
    EXPECT_FALSE(failed.has_value());
    EXPECT_EQ(code_of(failed), "AGENT_ERROR");
    EXPECT_FALSE(state_->registry.has_agent(p));
  }
  auto next = chat(request(p, fake_agent({"--prompt=updates"})));
  ASSERT_TRUE(next.has_value()) << message_of(next).value_or("");
  pgid_of(p);
  EXPECT_TRUE(eventually([&] { return has_type(session_of(next), NotifyMessageType::SessionPromptEnd); }));
  // A fast answer leaves the agent Idle, not stuck Active: the project takes the next chat.
  EXPECT_TRUE(eventually([&] { return state_->registry.status_of(p) == AgentStatus::Idle; }));
  auto again = chat(request(p, fake_agent({"--prompt=updates"})));
  EXPECT_TRUE(again.has_value()) << message_of(again).value_or("");
  EXPECT_EQ(session_of(again), session_of(next));  // the same agent's session is reused
  EXPECT_TRUE(eventually([&] { return state_->registry.status_of(p) == AgentStatus::Idle; }));
}

TEST_F(ChatPeer, AgentCrashMidTurnFreesTheProject) {
  const auto p = project();
  auto first = chat(request(p, fake_agent({"--prompt=crash"})));
  ASSERT_TRUE(first.has_value()) << message_of(first).value_or("");
  const auto pgid = pgid_of(p);
  // The agent's end takes its registry entry with it; the project accepts the next chat.
  ASSERT_TRUE(eventually([&] { return !state_->registry.has_agent(p); }));
  EXPECT_TRUE(eventually([&] { return !group_alive(pgid); }));
  auto next = chat(request(p, fake_agent({"--prompt=updates"})));
  EXPECT_TRUE(next.has_value()) << message_of(next).value_or("");
  EXPECT_NE(pgid_of(p), pgid);  // a new agent process
}

TEST_F(ChatPeer, RunnerStopCancelsRunningPromptsAndStreamsGetTheirEnd) {
  const auto p = project();
  auto first = chat(request(p, fake_agent({"--prompt=hang"})));
  ASSERT_TRUE(first.has_value()) << message_of(first).value_or("");
  pgid_of(p);
  auto active = ctx_.runtime->active_sessions();
  ASSERT_TRUE(eventually([&] { return active->contains(session_of(first)); }));
  auto [data, created] = state_->session_cache.session_cache_entry(session_of(first));
  auto stream = data->create_new_connection();

  asio::co_spawn(asio::make_strand(io_), cancel_active_sessions(active, state_), asio::use_future).get();
  EXPECT_EQ(active->size(), 0u);
  EXPECT_TRUE(eventually([&] { return state_->registry.status_of(p) == AgentStatus::Idle; }));
  // The stream was closed only after the cancelled prompt's end reached it.
  std::vector<NotifyMessageType> got;
  while (auto m = stream.try_recv()) got.push_back(m->message_type());
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), NotifyMessageType::SessionPromptEnd);
  EXPECT_FALSE(data->has_live_connection());
}

// Holds every prompt's start while closed: the moment between a chat's answer and the agent's
// taking up of its prompt, made as long as a test needs.
class StartGate : public brelm::agent_abstraction::SessionEventNotifier {
 public:
  // Set once, by the worker's factory, before the first chat.
  void wrap(std::shared_ptr<brelm::agent_abstraction::SessionEventNotifier> inner) { inner_ = std::move(inner); }
  asio::awaitable<Result> notify(brelm::agent_abstraction::SessionEvent event) override {
    if (std::holds_alternative<brelm::agent_abstraction::session_event::PromptStart>(event.body)) {
      asio::steady_timer wait(co_await asio::this_coro::executor);
      while (closed.load()) {
        holding = true;
        wait.expires_after(10ms);
        co_await wait.async_wait(asio::use_awaitable);
      }
      holding = false;
    }
    co_return co_await inner_->notify(std::move(event));
  }
  std::optional<Result> notify_rendered_update(const brelm::agent_abstraction::RenderedUpdateEvent& event) override {
    return inner_->notify_rendered_update(event);
  }
  std::atomic<bool> closed{false};
  std::atomic<bool> holding{false};

 private:
  std::shared_ptr<brelm::agent_abstraction::SessionEventNotifier> inner_;
};

// The runner's own agent worker behind a StartGate, and its HTTP routes on a free port.
class ChatPeerStreams : public ChatPeer {
 protected:
  ChatPeerStreams() {
    factory_ = [this](std::shared_ptr<brelm::agent_abstraction::SessionEventNotifier> notifier) {
      gate_->wrap(std::move(notifier));
      return make_agent_dispatcher(gate_, root_, blocking_, state_);
    };
  }
  void SetUp() override {
    ChatPeer::SetUp();
    if (IsSkipped()) return;
    RunnerServerConfig config;
    config.cleanup = CleanupConfig{};
    config.projects_dir = root_;
    config.port = 0;
    config.heartbeat_period = 200ms;
    auto handle = asio::co_spawn(asio::make_strand(io_), start_api_server(io_.get_executor(), config, ctx_.runtime, state_, ctx_.blocking),
                                 asio::use_future).get();
    ASSERT_TRUE(handle.has_value()) << handle.error();
    server_ = std::make_unique<ServerHandle>(std::move(*handle));
  }
  void TearDown() override {
    brelm::test::stop_test_server(io_, server_, 10s);
    ChatPeer::TearDown();
  }

  // A chat through the route; the session id it answers.
  std::string chat_http(const std::string& p, const std::string& request_id, const std::vector<std::string>& args) {
    nlohmann::json body{{"user_id", "user"},
                        {"project_id", p},
                        {"prompt", "hello"},
                        {"request_id", request_id},
                        {"agent_config", {{"agent_server", {{"command", BRELM_FAKE_ACP_AGENT_PATH}, {"args", args}}}}}};
    auto r = brelm::test::post_json(server_->port, "/computer/chat", body.dump());
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (!j.is_object() || j.value("code", "") != "0000") {
      ADD_FAILURE() << r.body;
      return {};
    }
    return j["data"]["session_id"];
  }
  std::unique_ptr<brelm::test::HttpConnection> subscribe(const std::string& session_id) {
    auto c = std::make_unique<brelm::test::HttpConnection>(server_->port);
    c->send_request("GET", "/computer/progress/" + session_id);
    EXPECT_EQ(c->read_head(60s).status, 200);
    return c;
  }

  std::shared_ptr<brelm::platform::BlockingPool> blocking_ = std::make_shared<brelm::platform::BlockingPool>(1);
  std::shared_ptr<StartGate> gate_ = std::make_shared<StartGate>();
  std::unique_ptr<ServerHandle> server_;
};

// (messageType, data.request_id) of one message of a stream.
using Seen = std::vector<std::pair<std::string, std::string>>;

// A stream's messages up to its first end (pings and the note of a lost feed left out), or, with
// `to_close`, all of them until the stream closes.
Seen read_stream(brelm::test::HttpConnection& c, bool to_close) {
  Seen seen;
  while (auto ev = c.next_event(120s)) {
    if (ev->event == "ping" || ev->event == "stream_closed") continue;
    auto j = nlohmann::json::parse(ev->data);
    const auto& data = j["data"];
    seen.emplace_back(j["messageType"], data.is_object() ? data.value("request_id", "") : "");
    if (!to_close && seen.back().first == "sessionPromptEnd") break;
  }
  return seen;
}

// The stream holds one turn, the one of `request_id`, from its start (to its end when `whole`).
void expect_own_turn(const Seen& seen, const std::string& request_id, bool whole = true) {
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().first, "sessionPromptStart");
  if (whole) {
    EXPECT_EQ(seen.back().first, "sessionPromptEnd");
  }
  for (const auto& [type, rid] : seen) EXPECT_EQ(rid, request_id) << type;
}

TEST_F(ChatPeerStreams, EachStreamCarriesItsOwnTurnOnly) {
  const auto p = project();
  const std::vector<std::string> args{"--prompt=updates", "--updates=30", "--update-interval-ms=50"};
  const std::string r1 = "req-1-" + new_uuid_v4_simple(), r2 = "req-2-" + new_uuid_v4_simple(),
                    r3 = "req-3-" + new_uuid_v4_simple();

  // Turn 1: one stream at once, a second in the middle of the turn (which takes over the first).
  const auto session = chat_http(p, r1, args);
  ASSERT_FALSE(session.empty());
  pgid_of(p);
  auto at_once = subscribe(session);
  ASSERT_TRUE(eventually([&] {
    auto data = state_->session_cache.session_cache_get(session);
    return data && data->message_count() >= 5;
  }));
  auto middle = subscribe(session);
  expect_own_turn(read_stream(*at_once, true), r1, false);
  expect_own_turn(read_stream(*middle, false), r1);
  ASSERT_TRUE(eventually([&] { return state_->registry.status_of(p) == AgentStatus::Idle; }));
  {
    SCOPED_TRACE("after turn 1 ended");
    auto after = subscribe(session);
    expect_own_turn(read_stream(*after, true), r1);  // its real end last, then the stream closes
  }

  // Turn 2: subscribed after the chat's answer, before the agent's start of it.
  gate_->closed = true;
  ASSERT_EQ(chat_http(p, r2, args), session);
  ASSERT_TRUE(eventually([&] { return gate_->holding.load(); }));
  auto between = subscribe(session);
  gate_->closed = false;
  {
    SCOPED_TRACE("between the answer and the start");
    expect_own_turn(read_stream(*between, false), r2);
  }
  ASSERT_TRUE(eventually([&] { return state_->registry.status_of(p) == AgentStatus::Idle; }));
  {
    SCOPED_TRACE("after turn 2 ended");
    auto after = subscribe(session);
    expect_own_turn(read_stream(*after, true), r2);
  }

  // Turn 3: subscribed at once, after the end of turn 2.
  ASSERT_EQ(chat_http(p, r3, args), session);
  auto third = subscribe(session);
  {
    SCOPED_TRACE("turn 3 at once");
    expect_own_turn(read_stream(*third, false), r3);
  }
  // The buffer itself still holds every turn.
  auto data = state_->session_cache.session_cache_get(session);
  ASSERT_TRUE(data);
  std::set<std::string> turns;
  for (const auto& m : data->buffered_messages()) turns.insert(m.data.value("request_id", ""));
  EXPECT_TRUE(turns.contains(r1) && turns.contains(r2) && turns.contains(r3));
}


// An agent start waits for the child's exec. On the runner's one io thread that wait would hold
// every other request: here the start is held by a process guard that does not let its program
// run until the test releases it, and /health must answer meanwhile. Each step waits for an event;
// the limits only end a broken run.
class AgentStartOffTheIoThread : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    guard_ = dir_ / "held-guard";
    ASSERT_EQ(::mkfifo((dir_ / "release").c_str(), 0600), 0);
    {
      std::ofstream script(guard_);
      // The spawner reads the guard's report on descriptor 3 until it closes: held open here.
      script << "#!/bin/sh\n"
             << ": > '" << (dir_ / "started").string() << "'\n"
             << "read _ < '" << (dir_ / "release").string() << "'\n"
             << "exit 0\n";
    }
    fs::permissions(guard_, fs::perms::owner_all);
    brelm::platform::set_default_process_guard(guard_);
    thread_ = std::thread([this] { io_.run(); });  // the one io thread, as in the runner
    owners_.emplace(io_.get_executor());
    auto [runtime, rx] = AgentRuntime::create();
    AgentRuntime::start(runtime, io_.get_executor(), std::move(rx), owners_->options(dir_, {}, state_));
    RunnerServerConfig config;
    config.cleanup = CleanupConfig{};
    config.projects_dir = dir_;
    config.port = 0;
    auto handle = asio::co_spawn(asio::make_strand(io_), start_api_server(io_.get_executor(), config, runtime, state_, owners_->blocking),
                                 asio::use_future).get();
    ASSERT_TRUE(handle.has_value()) << handle.error();
    server_ = std::make_unique<ServerHandle>(std::move(*handle));
    runtime_ = runtime;
  }
  void TearDown() override {
    release();
    if (server_) {
      server_->shutdown.cancel();
      asio::co_spawn(asio::make_strand(io_), server_->tasks->join(10s), asio::use_future).get();
    }
    if (runtime_) asio::co_spawn(asio::make_strand(io_), runtime_->stop(10s), asio::use_future).get();
    state_->registry.remove_by_project("held");
    server_.reset();
    runtime_.reset();
    work_.reset();
    if (thread_.joinable()) thread_.join();
    owners_.reset();
    brelm::platform::set_default_process_guard(std::nullopt);
  }
  void release() {
    if (released_ || !fs::exists(dir_ / "started")) return;
    released_ = true;
    std::ofstream(dir_ / "release") << "go\n";
  }

  brelm::test::TempDir tmp_{"brelm-start-off-io"};
  fs::path dir_, guard_;
  std::shared_ptr<RunnerState> state_ = RunnerState::fresh();
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
  std::optional<brelm::test::WorkerThreads> owners_;
  std::shared_ptr<AgentRuntime> runtime_;
  std::unique_ptr<ServerHandle> server_;
  bool released_ = false;
};

TEST_F(AgentStartOffTheIoThread, HealthAnswersWhileAnAgentStartIsHeld) {
  nlohmann::json body{{"user_id", "user"},
                      {"project_id", "held"},
                      {"prompt", "hello"},
                      {"agent_config", {{"agent_server", {{"command", BRELM_FAKE_ACP_AGENT_PATH}, {"args", nlohmann::json::array()}}}}}};
  brelm::test::HttpConnection chat(server_->port);
  chat.send_request("POST", "/computer/chat", body.dump(), "application/json");
  ASSERT_TRUE(eventually([&] { return fs::exists(dir_ / "started"); })) << "the agent's start never reached its guard";

  // The guard still holds the start (only the test releases it) while /health is answered.
  EXPECT_EQ(brelm::test::http_request(server_->port, "GET", "/health").status, 200);

  // Released, the start goes on (the guard ends without starting the agent) and the chat is
  // answered in words.
  release();
  auto answer = chat.read_response();
  EXPECT_EQ(answer.status, 200);
  EXPECT_NE(nlohmann::json::parse(answer.body).value("code", ""), "0000") << answer.body;
}

}  // namespace
