// The headless program started as a process, with our scripted fake agent: what it tells a new
// user, an agent line nested far too deep, and no process of an agent's tree left behind when the
// program itself is killed by SIGKILL.
#include "../agent_runner/http_test_client.hpp"
#include "runner_process_support.hpp"

#include <platform/run_command.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using brelm::test::runner::read_file;
using brelm::test::runner::wait_for;

// Running processes whose environment carries `marker` (a zombie shows an empty environment).
std::vector<int> processes_with_marker(const std::string& marker) {
  return brelm::test::runner::processes_with_marker("BRELM_MARK=" + marker);
}

// The program on a free port, its output in a log file, in a folder of its own.
class Runner {
 public:
  Runner()
      : marker_("brelm-proc-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device()())),
        dir_(fs::temp_directory_path() / marker_),
        process_(made(dir_), {{"HOME", (dir_ / "home").string()}, {"XDG_DATA_HOME", (dir_ / "data").string()}},
                 "info") {}
  ~Runner() {
    process_.kill(SIGKILL);
    wait_for([&] { return processes_with_marker(marker_).empty(); }, 30s);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string log() const { return process_.log(); }
  const std::string& marker() const { return marker_; }
  bool running() { return !process_.exited(); }
  void kill(int sig) { process_.kill(sig); }
  std::optional<std::uint16_t> wait_for_port() { return process_.wait_for_port(); }

  // Starts a chat whose agent is `command args`, marked so that its processes can be found.
  std::string start_chat(std::uint16_t port, const std::string& command, const std::vector<std::string>& args) {
    nlohmann::json chat{{"user_id", "u"},
                        {"project_id", "p"},
                        {"prompt", "hello"},
                        {"agent_config",
                         {{"agent_server", {{"command", command}, {"args", args}, {"env", {{"BRELM_MARK", marker_}}}}}}}};
    auto response = brelm::test::post_json(port, "/computer/chat", chat.dump());
    EXPECT_EQ(response.status, 200) << response.body << "\n" << log();
    auto envelope = nlohmann::json::parse(response.body, nullptr, false);
    if (!envelope.is_object() || envelope.value("code", "") != "0000") {
      ADD_FAILURE() << response.body << "\n" << log();
      return {};
    }
    return envelope["data"]["session_id"];
  }

 private:
  // The folder with its projects folder, before the program starts in it.
  static const fs::path& made(const fs::path& dir) {
    fs::create_directories(dir / "projects");
    return dir;
  }

  std::string marker_;
  fs::path dir_;
  brelm::test::runner::RunnerProcess process_;
};

TEST(RunnerProcess, HelpSaysHowTheDefaultAgentIsFoundAndThatItRefusesRoot) {
  boost::asio::io_context io;
  brelm::platform::CommandSpec spec;
  spec.program = BRELM_RUNNER_PATH;
  spec.args = {"--help"};
  auto fut = boost::asio::co_spawn(io, brelm::platform::run_command(spec), boost::asio::use_future);
  io.run();
  auto out = fut.get();
  ASSERT_TRUE(out) << out.error().detail;
  EXPECT_TRUE(out->success());
  const auto text = out->stdout_text();
  for (const char* needle : {"CLAUDE_CODE_ACP_PATH", "claude-code-acp-ts", "search path", "as root"}) {
    EXPECT_NE(text.find(needle), std::string::npos) << needle << " missing from:\n" << text;
  }
}

// An agent line nested 100,000 levels deep is skipped; the program, and the turn, go on.
TEST(RunnerProcess, ADeeplyNestedAgentLineIsSkippedAndTheTurnGoesOn) {
  Runner runner;
  auto port = runner.wait_for_port();
  ASSERT_TRUE(port) << runner.log();
  auto session = runner.start_chat(*port, BRELM_FAKE_ACP_AGENT_PATH, {"--prompt=updates", "--deep-update=100000"});
  ASSERT_FALSE(session.empty());
  brelm::test::HttpConnection stream(*port);
  stream.send_request("GET", "/computer/progress/" + session);
  ASSERT_EQ(stream.read_head(60s).status, 200) << runner.log();
  std::vector<std::string> types;
  while (types.empty() || types.back() != "sessionPromptEnd") {
    auto ev = stream.next_event(120s);
    ASSERT_TRUE(ev) << "stream ended before the prompt's end\n" << runner.log();
    types.push_back(nlohmann::json::parse(ev->data)["messageType"]);
  }
  EXPECT_TRUE(runner.running());
  EXPECT_EQ(brelm::test::http_request(*port, "GET", "/health", "").status, 200);
  EXPECT_NE(runner.log().find("nested deeper than"), std::string::npos);
}

// Killed by SIGKILL, the program cleans nothing up itself: the process guard ends the agent's
// whole tree, the wrapper shell and the agent it started alike.
TEST(RunnerProcess, SigkillOfTheProgramLeavesNoProcessOfAnAgentTree) {
  Runner runner;
  auto port = runner.wait_for_port();
  ASSERT_TRUE(port) << runner.log();
  // The wrapper leaves a helper of its own running, as npx may; it holds none of the agent's pipes.
  const std::string wrapper =
      "\"$0\" --sleep-forever </dev/null >/dev/null 2>&1 & agent=\"$1\"; shift; \"$agent\" \"$@\"; exit $?";
  auto session = runner.start_chat(
      *port, "/bin/sh", {"-c", wrapper, BRELM_FAKE_AGENT_PATH, BRELM_FAKE_ACP_AGENT_PATH, "--prompt=hang"});
  ASSERT_FALSE(session.empty());
  // The shell, its helper and the agent (and the guard).
  ASSERT_TRUE(wait_for([&] { return processes_with_marker(runner.marker()).size() >= 3; }, 30s)) << runner.log();
  runner.kill(SIGKILL);
  EXPECT_TRUE(wait_for([&] { return processes_with_marker(runner.marker()).empty(); }, 30s))
      << processes_with_marker(runner.marker()).size() << " processes of the agent's tree left behind";
}

}  // namespace
