// Starting an agent end to end: the launch plan, the child, its connection, the reaper and the
// guard, with our scripted fake agent as the custom agent of the request.
#include <agent_abstraction/agent_start.hpp>
#include <agent_abstraction/lifecycle.hpp>

#include "support/acp_harness.hpp"
#include "../support/eventually.hpp"
#include "../support/process_state.hpp"
#include "../support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>

namespace brelm::agent_abstraction {
namespace {

namespace asio = boost::asio;
using shared_types::acp::Json;
using brelm::testing::AsyncHarness;
using brelm::testing::RecordingNotifier;
using brelm::test::eventually;
using brelm::test::process_ended;
using brelm::test::process_reaped;
using namespace std::chrono_literals;

// The default agent's package counts as installed: no package manager runs in these tests.
EnsureInstalled installed_already() {
  return [](agent_config::InstallationConfig, std::string)
             -> asio::awaitable<agent_config::InstallResult<agent_config::InstallOutcome>> {
    agent_config::InstallOutcome o;
    o.already_installed = true;
    o.message = "Already installed";
    co_return o;
  };
}

// An agent started without a wrapper is this process's own child, which the agent's owner must
// collect as well as end (a zombie would last as long as the runner): the tests wait for it to
// be reaped.
bool wait_reaped(int pid) {
  return eventually([pid] { return process_reaped(pid); });
}

class AgentStart : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
  }

  AgentStartConfig config_for(std::vector<std::string> args, std::string program = BRELM_FAKE_ACP_AGENT_PATH) {
    args.push_back("--pid-file=" + pid_file().string());
    AgentStartConfig config;
    shared_types::ChatAgentServerConfig server;
    server.agent_id = "fake-agent";
    server.command = std::move(program);
    server.args = std::move(args);
    config.options.agent_server_override = server;
    config.options.mcp_servers = {Json{{"name", "none"}, {"command", "true"}, {"args", Json::array()},
                                       {"env", Json::array()}}};
    config.project_id = "proj-start";
    config.project_path = dir_;
    return config;
  }

  AgentStartEnvironment environment(std::chrono::milliseconds cancel_wait = 10s) {
    AgentStartEnvironment env;
    env.ensure_installed = installed_already();
    env.timing.cancel_wait = cancel_wait;
    env.timing.late_answer_wait = cancel_wait;
    return env;
  }

  std::filesystem::path pid_file() const { return dir_ / "agent.pid"; }
  int agent_pid() const {
    std::ifstream f(pid_file());
    int pid = 0;
    f >> pid;
    return pid;
  }

  brelm::test::TempDir tmp_{"brelm-agent-start"};
  std::filesystem::path dir_;
};

TEST_F(AgentStart, OpensASessionAndTheLastHandleEndsTheAgent) {
  AsyncHarness h;
  auto notifier = std::make_shared<RecordingNotifier>();
  auto started = h.run(start_agent(config_for({}), notifier, environment()));
  ASSERT_TRUE(started.has_value()) << started.error().text();
  EXPECT_EQ(*started->session_id, "fake-session-1");
  ASSERT_TRUE(started->agent);
  EXPECT_EQ(started->agent->session_id(), "fake-session-1");
  const int pid = agent_pid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(started->agent->pgid(), static_cast<std::uint32_t>(pid));

  Json prompt = {{"sessionId", *started->session_id},
                 {"prompt", Json::array({{{"type", "text"}, {"text", "hi"}}})},
                 {"_meta", {{"request_id", "req-s"}}}};
  ASSERT_TRUE(h.run(started->prompt_tx.send(shared_types::acp::PromptRequest(prompt))));
  ASSERT_TRUE(notifier->wait_for_count("end", 1));
  EXPECT_EQ(notifier->calls_of("end")[0].stop_reason, StopReason::EndTurn);
  EXPECT_EQ(notifier->calls_of("end")[0].request_id, "req-s");
  EXPECT_EQ(notifier->calls().front().project_id, "proj-start");

  // Dropping the last handle stops the agent: the loop reports the turn cancelled and ends.
  auto prompt_tx = started->prompt_tx;
  { [[maybe_unused]] StartedAgent dropped = std::move(*started); }
  EXPECT_TRUE(wait_reaped(pid));
  ASSERT_TRUE(notifier->wait_for_count("end", 2));
  EXPECT_EQ(notifier->calls_of("end")[1].message, "用户取消任务");
  EXPECT_TRUE(eventually([&] { return prompt_tx.is_closed(); }));
}

// The short form makes its environment inside the start (the computer agent's defaults install
// nothing). Start and stop through it, over and over: each start must hand back a working agent and
// free only what it owns.
TEST_F(AgentStart, TheShortFormStartsAndStopsAgentAfterAgent) {
  AsyncHarness h;
  for (int i = 0; i < 30; ++i) {
    auto started = h.run(start_agent(config_for({}), std::make_shared<RecordingNotifier>()));
    ASSERT_TRUE(started.has_value()) << "start " << i << ": " << started.error().text();
    EXPECT_EQ(*started->session_id, "fake-session-1");
    const int pid = agent_pid();
    ASSERT_GT(pid, 0);
    started->agent->stop();
    ASSERT_TRUE(wait_reaped(pid)) << "start " << i;
  }
}

// The caller gets the fixed texts only; what failed, and how the agent ended, go to the error log.
// An id of the agent's that names no session is the agent's answer refused, said so to the caller
// (never the time-out text), and escaped in the log.
TEST_F(AgentStart, StartFailuresEndTheChildAndLogWhatFailed) {
  const std::string timed_out = "error [ZURA] 智能体初始化超时: ";
  const std::string failed = "error [ZURA] 智能体初始化失败: ";  // no time-out named that never happened
  const std::string refused = "error [ZURA] Agent 会话被拒绝: ";
  struct Case {
    std::vector<std::string> args;
    std::string text;     // what the caller reads, at its start
    std::string head;     // the error line
    std::string logged;   // in the error line
  };
  const Case cases[] = {
      {{"--init=silent"}, kAgentInitTimeoutText, timed_out, "initialize 超时"},
      {{"--session-new=silent"}, kAgentInitTimeoutText, timed_out, "new_session 超时"},
      {{"--init=crash"}, kAgentInitFailedText, failed, "exit code 3"},
      {{"--init=error"}, kAgentInitFailedText, failed, "initialize 失败: initialize refused by fake agent"},
      {{"--session-new=error"}, kAgentInitFailedText, failed, "session/new 失败: session/new refused"},
      // A session id no log line may show as it is: every later line would name it.
      {{"--session-id=s\\n[error] FORGED LINE\\e[2J"}, "[ZURA] session/new 失败: Agent 返回的会话 ID 含有控制字符",
       refused, "session/new 失败: Agent 返回的会话 ID 含有控制字符"},
      // No session at all: no progress route would reach it.
      {{"--session-id="}, "[ZURA] session/new 失败: Agent 返回的会话 ID 为空", refused,
       "session/new 失败: Agent 返回的会话 ID 为空"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    brelm::testing::LogCapture log;
    AsyncHarness h;
    auto config = config_for(c.args);
    config.options.session_new_timeout_secs = 3;
    auto started = h.run(start_agent(std::move(config), std::make_shared<RecordingNotifier>(), environment()));
    ASSERT_FALSE(started.has_value());
    EXPECT_TRUE(started.error().text().starts_with(c.text)) << started.error().text();
    auto text = log.text();
    auto line = text.find(c.head);
    ASSERT_NE(line, std::string::npos) << text;
    auto end = text.find('\n', line);
    EXPECT_NE(text.substr(line, end - line).find(c.logged), std::string::npos) << text;
    // What the agent said stands escaped in the log: no line of its own, no raw escape sequence.
    EXPECT_EQ(text.find("\n[error] FORGED"), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    // The child was ended and reaped before the error came back.
    const int pid = agent_pid();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(process_reaped(pid)) << "agent " << pid << " left behind";
    std::filesystem::remove(pid_file());
  }
}

TEST_F(AgentStart, ProgramThatCannotStart) {
  brelm::testing::LogCapture log;
  AsyncHarness h;
  auto config = config_for({}, (dir_ / "no-such-agent").string());
  auto started = h.run(start_agent(std::move(config), std::make_shared<RecordingNotifier>(), environment()));
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().text(), "[ZURA] 无法启动 claude-code-acp-ts 子进程");
  auto text = log.text();
  EXPECT_NE(text.find("error [ZURA] 无法启动 claude-code-acp-ts 子进程: "), std::string::npos) << text;
  EXPECT_NE(text.find("no-such-agent"), std::string::npos) << "the cause goes to the log";
}

TEST_F(AgentStart, StderrFloodWhileStartingDoesNotBlockTheAgent) {
  AsyncHarness h;
  auto started = h.run(start_agent(config_for({"--stderr-flood=3000000"}), std::make_shared<RecordingNotifier>(),
                                   environment()));
  ASSERT_TRUE(started.has_value()) << started.error().text();
  const int pid = agent_pid();
  { [[maybe_unused]] StartedAgent dropped = std::move(*started); }
  EXPECT_TRUE(wait_reaped(pid));
}

// A start still waiting for the agent when its context ends (a caller's limit ran out, a stop
// abandoned it) is destroyed with the context: the frames that go then fail their calls without
// crashing, and the agent does not outlive them.
TEST_F(AgentStart, AStartAbandonedAtTheContextsEndGoesQuietly) {
  int pid = 0;
  {
    AsyncHarness h;
    auto start = h.spawn(start_agent(config_for({"--init=silent"}), std::make_shared<RecordingNotifier>(), environment()));
    ASSERT_TRUE(eventually([&] { return (pid = agent_pid()) > 0; }));
    EXPECT_EQ(start.wait_for(0s), std::future_status::timeout);
  }
  EXPECT_TRUE(wait_reaped(pid));
}

// What the program hands the agent (the model provider's key, put into its environment through
// the placeholder, and a secret-named variable of its own) is masked in the agent's standard
// error whatever words stand around it, bare too.
TEST_F(AgentStart, SecretsGivenToTheAgentAreMaskedInItsStandardError) {
  brelm::testing::LogCapture log;
  AsyncHarness h;
  auto config = config_for({"--stderr-env=ANTHROPIC_API_KEY", "--stderr-env=SERVICE_TOKEN"});
  shared_types::ModelProviderConfig provider;
  provider.name = "p";
  provider.base_url = "https://models.example";
  provider.api_key = "sk-ant-api03-Zq8pW3xK7mN2vB5cQ";
  provider.default_model = "m";
  config.model_provider = provider;
  config.options.agent_server_override->env =
      std::map<std::string, std::string>{{"ANTHROPIC_API_KEY", "{MODEL_PROVIDER_API_KEY}"},
                                         {"SERVICE_TOKEN", "tok-9f8e7d6c5b4a3"}};
  auto started = h.run(start_agent(std::move(config), std::make_shared<RecordingNotifier>(), environment()));
  ASSERT_TRUE(started.has_value()) << started.error().text();
  const std::string prefix = "[ZURA] Claude Code Agent stderr: ";
  ASSERT_TRUE(eventually([&] { return log.text().find(prefix + "tok-****b4a3") != std::string::npos; }))
      << log.text();
  const auto text = log.text();
  for (const char* line : {"Error: Invalid API key sk-a****B5cQ", "Incorrect API key provided: sk-a****B5cQ.",
                           "using credentials from ANTHROPIC_API_KEY (sk-a****B5cQ)", "sk-a****B5cQ",
                           "Error: Invalid API key tok-****b4a3", "using credentials from SERVICE_TOKEN (tok-****b4a3)"}) {
    EXPECT_NE(text.find(prefix + line + "\n"), std::string::npos) << line << "\n" << text;
  }
  EXPECT_EQ(text.find("xK7mN2v"), std::string::npos) << text;
  EXPECT_EQ(text.find("8e7d6c"), std::string::npos) << text;
  const int pid = agent_pid();
  { [[maybe_unused]] StartedAgent dropped = std::move(*started); }
  EXPECT_TRUE(wait_reaped(pid));
}

// The secrets a start hands the agent, from every place it puts them; short values and plain
// names stay out.
TEST_F(AgentStart, GivenSecretsComeFromEveryPlaceTheAgentGetsThem) {
  shared_types::ModelProviderConfig provider;
  provider.api_key = "sk-provider-0123";
  AgentCommand command;
  command.args = {"--api-key", "arg-key-0123", "--token=arg-token-0123", "--verbose", "--port", "123456789"};
  command.env = {{"OPENAI_API_KEY", "sk-provider-0123"}, {"GH_TOKEN", "ghp_0123456789"}, {"AUTH_MODE", "on"},
                 {"PATH", "/usr/local/bin:/usr/bin"}};
  const std::vector<shared_types::acp::McpServer> servers = {
      Json{{"name", "s"},
           {"command", "srv"},
           {"args", {"--pat", "mcp-pat-0123", "--dir", "/tmp/somewhere"}},
           {"env", Json::array({{{"name", "API_TOKEN"}, {"value", "mcp-env-0123"}}, {{"name", "HOME"}, {"value", "/home/user"}}})},
           {"headers", Json::array({{{"name", "Authorization"}, {"value", "Bearer mcp-bearer-0123"}}})}},
  };
  auto secrets = agent_given_secrets(provider, command, servers);
  std::sort(secrets.begin(), secrets.end());
  EXPECT_EQ(secrets, (std::vector<std::string>{"Bearer mcp-bearer-0123", "arg-key-0123", "arg-token-0123",
                                               "ghp_0123456789", "mcp-bearer-0123", "mcp-env-0123", "mcp-pat-0123",
                                               "sk-provider-0123"}));
}

TEST_F(AgentStart, CrashMidPromptIsOneExitReport) {
  AsyncHarness h;
  auto notifier = std::make_shared<RecordingNotifier>();
  auto started = h.run(start_agent(config_for({"--prompt=crash"}), notifier, environment()));
  ASSERT_TRUE(started.has_value()) << started.error().text();
  const int pid = agent_pid();
  Json prompt = {{"sessionId", *started->session_id}, {"prompt", Json::array()}, {"_meta", {{"request_id", "r"}}}};
  ASSERT_TRUE(h.run(started->prompt_tx.send(shared_types::acp::PromptRequest(prompt))));
  ASSERT_TRUE(notifier->wait_for_count("error", 1));
  EXPECT_TRUE(wait_reaped(pid));
  EXPECT_TRUE(eventually([&] { return started->prompt_tx.is_closed(); }));
  auto errors = notifier->calls_of("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].error->code, -32001);
  EXPECT_EQ(errors[0].error->message, "Agent 进程异常退出，请重试");
  EXPECT_TRUE(notifier->calls_of("end").empty());
  EXPECT_TRUE(started->agent->cancel_token().is_cancelled());
}

TEST_F(AgentStart, IgnoredCancelEndsTheAgentProcessWhileHandlesRemain) {
  AsyncHarness h;
  auto notifier = std::make_shared<RecordingNotifier>();
  auto started = h.run(start_agent(config_for({"--prompt=hang", "--cancel=ignore"}), notifier, environment(1s)));
  ASSERT_TRUE(started.has_value()) << started.error().text();
  const int pid = agent_pid();
  Json prompt = {{"sessionId", *started->session_id}, {"prompt", Json::array()}};
  ASSERT_TRUE(h.run(started->prompt_tx.send(shared_types::acp::PromptRequest(prompt))));
  ASSERT_TRUE(notifier->wait_for_count("update", 1));
  auto [tx, rx] = platform::make_oneshot<CancelReply>();
  ASSERT_TRUE(h.run(started->cancel_tx.send(SessionCancelRequest{Json{{"sessionId", *started->session_id}}, std::move(tx)})));
  ASSERT_TRUE(notifier->wait_for_count("end", 1));
  EXPECT_EQ(notifier->calls_of("end")[0].message, "用户取消任务（Agent 响应超时）");
  EXPECT_TRUE(wait_reaped(pid)) << "the agent that ignored the cancel still runs";
  EXPECT_TRUE(started->prompt_tx.is_closed());
  EXPECT_TRUE(started->agent->cancel_token().is_cancelled());
}

// An agent started through a wrapper shell runs under the process guard, which leads its group;
// stopping the agent ends the whole tree. (That the tree also ends when this program is killed is
// the guard's own test, in the platform tests.)
TEST_F(AgentStart, AWrapperAgentRunsUnderTheProcessGuard) {
  AsyncHarness h;
  auto notifier = std::make_shared<RecordingNotifier>();
  auto config = config_for({"-c", "\"$0\" \"$@\"; exit $?", BRELM_FAKE_ACP_AGENT_PATH}, "/bin/sh");
  auto env = environment();
  env.process_guard = BRELM_PROCESS_GUARD_PATH;
  auto started = h.run(start_agent(std::move(config), notifier, std::move(env)));
  ASSERT_TRUE(started.has_value()) << started.error().text();
  const int pid = agent_pid();
  const auto pgid = static_cast<pid_t>(started->agent->pgid());
  ASSERT_GT(pid, 0);
  EXPECT_NE(pid, pgid) << "the agent is not the group's leader";
  EXPECT_EQ(::getpgid(pid), pgid);
  std::ifstream comm("/proc/" + std::to_string(pgid) + "/comm");
  std::string leader;
  std::getline(comm, leader);
  EXPECT_EQ(leader, std::string(platform::kProcessGuardName).substr(0, 15));

  Json prompt = {{"sessionId", *started->session_id}, {"prompt", Json::array()}, {"_meta", {{"request_id", "g"}}}};
  ASSERT_TRUE(h.run(started->prompt_tx.send(shared_types::acp::PromptRequest(prompt))));
  ASSERT_TRUE(notifier->wait_for_count("end", 1));
  EXPECT_EQ(notifier->calls_of("end")[0].stop_reason, StopReason::EndTurn);

  started->agent->stop();
  EXPECT_TRUE(eventually([&] { return process_ended(pid) && process_ended(pgid); }));
}

}  // namespace
}  // namespace brelm::agent_abstraction
