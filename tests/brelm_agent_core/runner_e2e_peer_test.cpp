// End to end: the headless program started as a process, a chat answered by the real example agent
// of the protocol SDK, its progress read as server-sent events through to the prompt's end, and no
// agent process left once the program has stopped on SIGTERM.
#include "support/runner_process.hpp"
#include "../support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace brelm::test::runner;

// Skips rather than fails when node is not on PATH or the example agent is not installed under
// BRELM_ACP_PEER_DIR.
TEST(RunnerEndToEnd, ChatAnsweredByTheExampleAgentAndNothingLeftAfterStop) {
  const fs::path agent_js = fs::path(BRELM_ACP_PEER_DIR) / "node_modules/@agentclientprotocol/sdk/dist/examples/agent.js";
  auto node = find_on_path("node");
  if (!node || !fs::exists(agent_js)) GTEST_SKIP() << "node or the example agent is missing";

  std::random_device rd;
  // The test's process id and a random number keep the marker unique to this run. The agent
  // carries it in its environment as BRELM_E2E_MARK, so the /proc scans later find only this
  // test's agent.
  const std::string marker = "brelm-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(rd());
  const brelm::test::TempDir tmp("brelm-e2e");
  const fs::path dir = tmp.path();
  fs::create_directories(dir / "projects");
  fs::create_directories(dir / "home");

  // HOME, the XDG folders and the config folder all point into the temporary folder, so the runner
  // and the agent it starts neither read nor leave files in the user's own ones.
  RunnerProcess runner(dir, {{"HOME", (dir / "home").string()},
                             {"XDG_DATA_HOME", (dir / "data").string()},
                             {"XDG_STATE_HOME", (dir / "state").string()},
                             {"XDG_CACHE_HOME", (dir / "cache").string()},
                             {"CLAUDE_CONFIG_DIR", (dir / "claude").string()}});
  ASSERT_GT(runner.pid(), 0);
  // The runner listens on port 0, so the port it chose is known only from its log line; a runner
  // that exits first gives no port.
  auto port = runner.wait_for_port();
  ASSERT_TRUE(port) << runner.log();

  nlohmann::json chat{{"user_id", "e2e-user"},
                      {"project_id", "e2e-project"},
                      {"prompt", "Hello from the end-to-end test"},
                      {"agent_config",
                       {{"agent_server",
                         {{"command", *node}, {"args", {agent_js.string()}}, {"env", {{"BRELM_E2E_MARK", marker}}}}}}}};
  // Code "0000" in the answer's envelope means the chat was taken, and the project's folder then
  // stands at projects/<user_id>/<project_id>.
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
  // Every event's data must name this session, and its subType must equal the event's name. A
  // missing event means the stream closed before the turn's end, which fails the test at once.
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

  // exited() reaps the child and keeps its wait status, so status() is set only once the wait has
  // seen the exit. Exit code 0 is required, and then no process with the marker may remain.
  ASSERT_EQ(::kill(runner.pid(), SIGTERM), 0);
  ASSERT_TRUE(wait_for([&] { return runner.exited(); }, 60s)) << runner.log();
  ASSERT_TRUE(runner.status());
  EXPECT_TRUE(WIFEXITED(*runner.status()) && WEXITSTATUS(*runner.status()) == 0) << runner.log();
  EXPECT_TRUE(wait_for([&] { return processes_with_marker(marker).empty(); }, 30s))
      << "agent processes left behind\n" << runner.log();
  const std::string log = runner.log();
  EXPECT_NE(log.find("[VeltraAgentRunner] 已停止"), std::string::npos) << log;
}

}  // namespace
