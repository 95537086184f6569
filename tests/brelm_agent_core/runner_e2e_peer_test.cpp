// End to end: the headless program started as a process, a chat answered by the real example agent
// of the protocol SDK, its progress read as server-sent events through to the prompt's end, and no
// agent process left once the program has stopped on SIGTERM.
#include "../agent_runner/http_test_client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<std::string> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (dir.empty()) continue;
    fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Processes of this user whose environment carries `marker`.
std::vector<int> processes_with_marker(const std::string& marker) {
  std::vector<int> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string env = read_file(entry.path() / "environ");
    if (env.find(marker) != std::string::npos) pids.push_back(std::stoi(name));
  }
  return pids;
}

template <class F>
bool wait_for(F&& ready, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return ready();
}

class RunnerProcess {
 public:
  RunnerProcess(const fs::path& dir, const std::map<std::string, std::string>& overrides) : log_(dir / "runner.log") {
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      auto key = kv.substr(0, kv.find('='));
      if (!overrides.contains(key)) env_store.push_back(kv);
    }
    for (const auto& [k, v] : overrides) env_store.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> args{BRELM_RUNNER_PATH, "--port", "0", "--projects-dir", (dir / "projects").string(),
                                  "--log-level", "debug"};
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    int rc = posix_spawn(&pid_, BRELM_RUNNER_PATH, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
  }

  ~RunnerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  int pid() const { return pid_; }
  std::string log() const { return read_file(log_); }

  std::optional<std::uint16_t> wait_for_port() {
    static const std::regex line("HTTP 服务器启动在端口 (\\d+)");
    std::optional<std::uint16_t> port;
    wait_for(
        [&] {
          std::smatch m;
          std::string text = log();
          if (std::regex_search(text, m, line)) port = static_cast<std::uint16_t>(std::stoi(m[1]));
          return port.has_value() || exited();
        },
        60s);
    return port;
  }

  bool exited() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = status;
      pid_ = -1;
      return true;
    }
    return false;
  }
  std::optional<int> status() const { return status_; }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

TEST(RunnerEndToEnd, ChatAnsweredByTheExampleAgentAndNothingLeftAfterStop) {
  const fs::path agent_js = fs::path(BRELM_ACP_PEER_DIR) / "node_modules/@agentclientprotocol/sdk/dist/examples/agent.js";
  auto node = find_on_path("node");
  if (!node || !fs::exists(agent_js)) GTEST_SKIP() << "node or the example agent is missing";

  std::random_device rd;
  const std::string marker = "brelm-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(rd());
  const fs::path dir = fs::temp_directory_path() / marker;
  fs::create_directories(dir / "projects");
  fs::create_directories(dir / "home");

  RunnerProcess runner(dir, {{"HOME", (dir / "home").string()},
                             {"XDG_DATA_HOME", (dir / "data").string()},
                             {"XDG_STATE_HOME", (dir / "state").string()},
                             {"XDG_CACHE_HOME", (dir / "cache").string()},
                             {"CLAUDE_CONFIG_DIR", (dir / "claude").string()}});
  ASSERT_GT(runner.pid(), 0);
  auto port = runner.wait_for_port();
  ASSERT_TRUE(port) << runner.log();

  nlohmann::json chat{{"user_id", "e2e-user"},
                      {"project_id", "e2e-project"},
                      {"prompt", "Hello from the end-to-end test"},
                      {"agent_config",
                       {{"agent_server",
                         {{"command", *node}, {"args", {agent_js.string()}}, {"env", {{"BRELM_E2E_MARK", marker}}}}}}}};
  auto response = brelm::test::post_json(*port, "/computer/chat", chat.dump());
  ASSERT_EQ(response.status, 200) << response.body << "\n" << runner.log();
  auto envelope = nlohmann::json::parse(response.body);
  ASSERT_EQ(envelope["code"], "0000") << response.body << "\n" << runner.log();
  const std::string session_id = envelope["data"]["session_id"];
  EXPECT_EQ(envelope["data"]["project_id"], "e2e-project");
  EXPECT_TRUE(fs::is_directory(dir / "projects" / "e2e-user" / "e2e-project"));

  // Follow the session through to its end.
  brelm::test::HttpConnection stream(*port);
  stream.send_request("GET", "/computer/progress/" + session_id);
  auto head = stream.read_head(60s);
  ASSERT_EQ(head.status, 200) << runner.log();
  ASSERT_EQ(head.header("content-type"), "text/event-stream");
  std::vector<std::string> types;
  for (;;) {
    auto ev = stream.next_event(120s);
    ASSERT_TRUE(ev) << "stream ended before the prompt's end\n" << runner.log();
    auto message = nlohmann::json::parse(ev->data);
    EXPECT_EQ(message["sessionId"], session_id);
    EXPECT_EQ(message["subType"], ev->event);
    types.push_back(message["messageType"]);
    if (types.back() == "sessionPromptEnd") break;
  }
  stream.close();
  std::string seen;
  for (const auto& t : types) seen += t + " ";
  RecordProperty("event_types", seen);

  // The agent is a live process of this program until the program stops.
  EXPECT_TRUE(wait_for([&] { return !processes_with_marker(marker).empty(); }, 30s)) << runner.log();

  ASSERT_EQ(::kill(runner.pid(), SIGTERM), 0);
  ASSERT_TRUE(wait_for([&] { return runner.exited(); }, 60s)) << runner.log();
  ASSERT_TRUE(runner.status());
  EXPECT_TRUE(WIFEXITED(*runner.status()) && WEXITSTATUS(*runner.status()) == 0) << runner.log();
  EXPECT_TRUE(wait_for([&] { return processes_with_marker(marker).empty(); }, 30s))
      << "agent processes left behind\n" << runner.log();
  const std::string log = runner.log();
  EXPECT_NE(log.find("[VeltraAgentRunner] 已停止"), std::string::npos) << log;

  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
