// The headless program as a process under load, with the scripted agent: many projects starting at
// once, agents that send mangled messages, big messages, and a stop on SIGTERM in the middle of it.
#include "support/runner_process.hpp"
#include "../support/sanitizers.hpp"
#include "../support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
// How long a client waits for the runner to answer under load.
constexpr std::chrono::milliseconds kAnswer = std::chrono::minutes(5);
using namespace brelm::test::runner;
using nlohmann::json;

// How one followed turn went.
struct Turn {
  std::string session_id;
  std::size_t updates = 0;
  std::string ending;  // "end", "closed:<reason>", "silent" (ended with neither) or "error: ..."
};

class RunnerUnderLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    marker_ = "brelm-load-" + std::to_string(::getpid()) + "-" + std::to_string(rd());
    dir_ = tmp_.path();
    fs::create_directories(dir_ / "projects");
    fs::create_directories(dir_ / "home");
    runner_.emplace(dir_,
                    std::map<std::string, std::string>{{"HOME", (dir_ / "home").string()},
                                                       {"XDG_DATA_HOME", (dir_ / "data").string()},
                                                       {"XDG_STATE_HOME", (dir_ / "state").string()},
                                                       {"XDG_CACHE_HOME", (dir_ / "cache").string()}},
                    "info");
    ASSERT_GT(runner_->pid(), 0);
    auto port = runner_->wait_for_port();
    ASSERT_TRUE(port) << runner_->log();
    port_ = *port;
  }
  void TearDown() override {
    runner_.reset();
  }

  struct Accepted {
    std::string session_id;
    std::string request_id;
    bool empty() const { return session_id.empty(); }
  };

  // Sends a chat for `project` answered by the scripted agent with `args`; empty when refused.
  Accepted chat(const std::string& project, const std::vector<std::string>& args,
               const std::optional<std::string>& session_id = std::nullopt) {
    json chat{{"user_id", "load-user"},
              {"project_id", project},
              {"prompt", "hello"},
              {"agent_config",
               {{"agent_server",
                 {{"command", BRELM_FAKE_ACP_AGENT_PATH}, {"args", args}, {"env", {{"BRELM_LOAD_MARK", marker_}}}}}}}};
    if (session_id) chat["session_id"] = *session_id;
    // The end message reaches the stream a moment before the agent is marked idle: a client
    // that asks again at once may be told "busy" (9010), and asks again.
    for (int attempt = 0; attempt < 100; ++attempt) {
      // A hundred agents starting at once under the sanitizers on two busy processors answer in
      // minutes, not in the client's default minute; a failed request fails the turn, never the
      // client's thread (an exception there would end the whole test program).
      brelm::test::HttpResponse response;
      try {
        brelm::test::HttpConnection c(port_);
        c.send_request("POST", "/computer/chat", chat.dump(), "application/json", {{"Connection", "close"}});
        response = c.read_response(std::chrono::minutes(5));
      } catch (const std::runtime_error&) {
        return {};
      }
      if (response.status != 200) return {};
      auto envelope = json::parse(response.body, nullptr, false);
      if (envelope.is_discarded()) return {};
      if (envelope["code"] == "0000") return {envelope["data"]["session_id"], envelope["data"]["request_id"]};
      if (envelope["code"] != "9010") return {};
      std::this_thread::sleep_for(20ms);
    }
    return {};
  }

  // Follows a turn's progress stream to the turn's own end (the replay may hold earlier turns'). A
  // stream that stays silent past the wait is a failure of the turn, never of the client's thread.
  Turn follow(const Accepted& turn) {
    try {
      return follow_stream(turn);
    } catch (const std::runtime_error& e) {
      return Turn{turn.session_id, 0, std::string("error: ") + e.what()};
    }
  }
  Turn follow_stream(const Accepted& turn) {
    const std::string& session_id = turn.session_id;
    Turn t{session_id, 0, ""};
    brelm::test::HttpConnection stream(port_);
    stream.send_request("GET", "/computer/progress/" + session_id);
    // How soon the runner answers a hundred clients is not judged here (a busy machine under
    // the sanitizers takes minutes): the waits have room.
    if (stream.read_head(kAnswer).status != 200) {
      t.ending = "error: no stream";
      return t;
    }
    for (;;) {
      auto ev = stream.next_event(kAnswer);
      if (!ev) break;
      if (ev->data.size() > 4096 && ev->event == "agent_message_chunk") {  // a big update: only its turn is read
        if (ev->data.find("\"request_id\":\"" + turn.request_id + "\"") != std::string::npos) ++t.updates;
        continue;
      }
      auto m = json::parse(ev->data, nullptr, false);
      if (m.is_discarded()) {
        t.ending = "error: bad event data";
        return t;
      }
      if (ev->event == "stream_closed") {
        t.ending = "closed:" + m["data"]["reason"].get<std::string>();
        continue;  // the stream ends after it
      }
      if (m["data"].value("request_id", "") != turn.request_id) continue;
      if (m["messageType"] == "agentSessionUpdate") ++t.updates;
      if (m["messageType"] == "sessionPromptEnd") {
        t.ending = "end";
        return t;
      }
    }
    if (t.ending.empty()) t.ending = "silent";
    return t;
  }

  // The program stops on SIGTERM, exits 0 and reports nothing from the sanitizers (how soon is not
  // judged: a hundred agents end in seconds when idle, in minutes under the sanitizers when busy).
  void expect_clean_stop() {
    ASSERT_EQ(::kill(runner_->pid(), SIGTERM), 0);
    ASSERT_TRUE(wait_for([&] { return runner_->exited(); }, 5min)) << "no exit after SIGTERM";
    ASSERT_TRUE(runner_->status());
    const std::string log = runner_->log();
    EXPECT_TRUE(WIFEXITED(*runner_->status()) && WEXITSTATUS(*runner_->status()) == 0)
        << "status " << *runner_->status() << "\n" << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
    for (const char* report : {"AddressSanitizer", "LeakSanitizer", "runtime error:", "ThreadSanitizer"}) {
      EXPECT_EQ(log.find(report), std::string::npos) << report << "\n" << log.substr(log.find(report));
    }
    EXPECT_TRUE(wait_for([&] { return processes_with_marker(marker_).empty(); }, 5min)) << "agents left behind";
  }

  std::string marker_;
  brelm::test::TempDir tmp_{"brelm-load"};
  fs::path dir_;
  std::optional<RunnerProcess> runner_;
  std::uint16_t port_ = 0;
};

// Every project starts at once, each followed by one subscriber: every stream ends with its own
// turn's end message, none early and none silently.
TEST_F(RunnerUnderLoad, ManyProjectsAtOnceEveryStreamEndsWithItsTurnsEnd) {
  constexpr int kProjects = 100;
  const std::vector<std::string> args{"--unique-sessions", "--prompt=updates", "--updates=10",
                                      "--update-interval-ms=100"};
  std::vector<Turn> turns(kProjects);
  std::vector<std::thread> clients;
  std::atomic<int> ready{0};
  for (int i = 0; i < kProjects; ++i) {
    clients.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kProjects) std::this_thread::yield();
      const auto session = chat("load-project-" + std::to_string(i), args);
      if (session.empty()) {
        turns[static_cast<std::size_t>(i)].ending = "error: chat refused";
        return;
      }
      turns[static_cast<std::size_t>(i)] = follow(session);
    });
  }
  for (auto& c : clients) c.join();

  std::set<std::string> sessions;
  for (int i = 0; i < kProjects; ++i) {
    const Turn& t = turns[static_cast<std::size_t>(i)];
    EXPECT_EQ(t.ending, "end") << "project " << i << ", session " << t.session_id;
    EXPECT_EQ(t.updates, 12u) << "project " << i;  // the first, ten more, the usage update
    sessions.insert(t.session_id);
  }
  EXPECT_EQ(sessions.size(), static_cast<std::size_t>(kProjects));
  expect_clean_stop();
}

// Agents that mix mangled messages into their turns, many turns, then SIGTERM while turns still
// run: every turn followed to its end, and the program ends cleanly (under the sanitizers too).
TEST_F(RunnerUnderLoad, MangledAgentMessagesForManyTurnsThenSigtermEndsCleanly) {
  constexpr int kProjects = 4;
  constexpr int kTurns = 5;
  std::vector<std::thread> clients;
  std::vector<std::string> failures(kProjects);
  for (int p = 0; p < kProjects; ++p) {
    clients.emplace_back([&, p] {
      const std::vector<std::string> args{"--unique-sessions", "--prompt=updates", "--updates=30", "--mutate=" + std::to_string(p + 1),
                                          "--out-of-order"};
      for (int turn = 0; turn < kTurns; ++turn) {
        const auto session = chat("mangled-" + std::to_string(p), args);
        if (session.empty()) {
          failures[static_cast<std::size_t>(p)] += "turn " + std::to_string(turn) + " refused; ";
          continue;
        }
        auto t = follow(session);
        if (t.ending != "end") failures[static_cast<std::size_t>(p)] += "turn " + std::to_string(turn) + ": " + t.ending + "; ";
      }
    });
  }
  for (auto& c : clients) c.join();
  for (int p = 0; p < kProjects; ++p) EXPECT_EQ(failures[static_cast<std::size_t>(p)], "") << "project " << p;

  // Turns still running when the signal comes.
  for (int p = 0; p < kProjects; ++p) {
    chat("still-running-" + std::to_string(p), {"--unique-sessions", "--prompt=updates", "--updates=1000",
                                                "--update-interval-ms=5", "--mutate=" + std::to_string(100 + p)});
  }
  expect_clean_stop();
}

// The folder where the owner below says that its runner and agents run; set for the owner only.
constexpr const char* kOwnerDirVar = "BRELM_TEST_RUNNER_OWNER_DIR";
constexpr int kOwnedAgents = 10;

// A test process with a runner and agents in long turns, run by the test below and killed there.
class RunnerOwner : public RunnerUnderLoad {
 protected:
  void SetUp() override {
    if (!std::getenv(kOwnerDirVar)) GTEST_SKIP() << "only run as the owner process of RunnerHarness";
    RunnerUnderLoad::SetUp();
  }
};

TEST_F(RunnerOwner, OwnerRole) {
  const fs::path dir = std::getenv(kOwnerDirVar);
  for (int i = 0; i < kOwnedAgents; ++i) {
    ASSERT_FALSE(chat("owned-" + std::to_string(i), {"--unique-sessions", "--prompt=updates", "--updates=1000000",
                                                     "--update-interval-ms=100"})
                     .empty());
  }
  // The marker whole or not at all.
  std::ofstream(dir / "marker.part") << marker_;
  fs::rename(dir / "marker.part", dir / "marker");
  for (;;) std::this_thread::sleep_for(1h);
}

// A test process killed in the middle of a run (a CTest timeout, a user's ^C to a hung run) leaves
// neither its runner nor the runner's agents behind.
TEST(RunnerHarness, AKilledTestLeavesNeitherItsRunnerNorItsAgents) {
  const brelm::test::TempDir tmp("brelm-owner");
  const fs::path dir = tmp.path();
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::string_view(*e).starts_with("TMPDIR=")) continue;
    env.emplace_back(*e);
  }
  env.push_back(std::string(kOwnerDirVar) + "=" + dir.string());
  // The owner's own folders are made in ours: killed, it cannot remove them itself.
  env.push_back("TMPDIR=" + dir.string());
  const pid_t owner = brelm::test::runner::spawn_dying_with_us(
      {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=RunnerOwner.OwnerRole"}, env, dir / "owner.log");
  ASSERT_GT(owner, 0);
  const auto owner_ended = [&] { return ::waitpid(owner, nullptr, WNOHANG) == owner; };
  const auto limit = std::chrono::duration_cast<std::chrono::seconds>(kAnswer);
  ASSERT_TRUE(wait_for([&] { return fs::exists(dir / "marker") || owner_ended(); }, limit))
      << read_file(dir / "owner.log");
  ASSERT_TRUE(fs::exists(dir / "marker")) << read_file(dir / "owner.log");
  const std::string marker = read_file(dir / "marker");
  // The runner and every agent (and their guards).
  EXPECT_GT(processes_with_marker(marker).size(), static_cast<std::size_t>(kOwnedAgents));

  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);
  EXPECT_TRUE(wait_for([&] { return processes_with_marker(marker).empty(); }, limit))
      << processes_with_marker(marker).size() << " processes left behind";
  for (int pid : processes_with_marker(marker)) ::kill(pid, SIGKILL);
}

// Resident memory of a process, in bytes.
std::size_t resident_bytes(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

// Turns of many big messages: what the program holds stays near the session buffer's byte bound,
// not at its message count times the message size, and goes back to the system once the session
// has ended and its buffer is dropped.
TEST_F(RunnerUnderLoad, BigMessagesAreHeldUpToTheByteBoundAndGivenBackAfterTheSession) {
  BRELM_SKIP_UNDER_SANITIZERS("the sanitizers keep freed memory on purpose");
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const std::size_t at_start = resident_bytes(runner_->pid());
  // Three turns of 200 messages of 256 KiB: 150 MiB, all under the 1,000-message bound.
  const std::vector<std::string> args{"--unique-sessions", "--prompt=updates", "--updates=200",
                                      "--update-bytes=262144"};
  std::string last_session;
  for (int turn = 0; turn < 3; ++turn) {
    const auto session = chat("big-messages", args);
    last_session = session.session_id;
    ASSERT_FALSE(session.empty()) << "turn " << turn;
    auto t = follow(session);
    EXPECT_EQ(t.ending, "end") << "turn " << turn;
    EXPECT_EQ(t.updates, 202u) << "turn " << turn;
  }
  const std::size_t after = resident_bytes(runner_->pid());
  RecordProperty("rss_start_kib", std::to_string(at_start / 1024));
  RecordProperty("rss_after_kib", std::to_string(after / 1024));
  // 64 MiB of buffer and room for what is in flight; the whole 150 MiB would not fit.
  EXPECT_LT(after, at_start + 100 * kMiB) << "resident " << after / kMiB << " MiB, started at " << at_start / kMiB;

  // The agent stopped, a new chat naming its session drops the session's buffer (no agent holds
  // it any more) and starts afresh: the buffer's memory is given back.
  auto stopped = brelm::test::post_json(port_, "/computer/agent/stop",
                                        json{{"user_id", "load-user"}, {"project_id", "big-messages"}}.dump());
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  const auto again = chat("big-messages", {"--unique-sessions", "--prompt=updates"}, last_session);
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(follow(again).ending, "end");
  const std::size_t released = resident_bytes(runner_->pid());
  RecordProperty("rss_released_kib", std::to_string(released / 1024));
  // Big messages live in mappings of their own and freed heap is trimmed: back near the start.
  EXPECT_LT(released, at_start + 16 * kMiB) << "resident " << released / kMiB << " MiB, started at " << at_start / kMiB;
  expect_clean_stop();
}

}  // namespace
