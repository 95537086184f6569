// The headless program started as a process, with our scripted fake agent: what it tells a new
// user, an agent line nested far too deep, and no process of an agent's tree left behind when the
// program itself is killed by SIGKILL.
#include "../support/eventually.hpp"
#include "../support/http_test_client.hpp"
#include "../support/slow_http_server.hpp"
#include "support/runner_process.hpp"
#include "../support/temp_dir.hpp"

#include <platform/run_command.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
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
  explicit Runner(const std::string& log_level = "info")
      : marker_("brelm-proc-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device()())),
        dir_(tmp_.path()),
        process_(made(dir_), {{"HOME", (dir_ / "home").string()}, {"XDG_DATA_HOME", (dir_ / "data").string()}},
                 log_level) {}
  ~Runner() {
    process_.kill(SIGKILL);
    wait_for([&] { return processes_with_marker(marker_).empty(); }, 30s);
  }

  std::string log() const { return process_.log(); }
  fs::path projects() const { return dir_ / "projects"; }
  const std::string& marker() const { return marker_; }
  bool running() { return !process_.exited(); }
  std::optional<int> status() const { return process_.status(); }
  int pid() const { return process_.pid(); }
  void kill(int sig) { process_.kill(sig); }
  std::optional<std::uint16_t> wait_for_port() { return process_.wait_for_port(); }

  // Sends `sig` without waiting for the program's end.
  void signal(int sig) {
    if (process_.pid() > 0) ::kill(process_.pid(), sig);
  }

  // A chat whose agent is `command args`, marked so that its processes can be found.
  std::string chat_body(const std::string& command, const std::vector<std::string>& args,
                        const std::string& project = "p") const {
    nlohmann::json chat{{"user_id", "u"},
                        {"project_id", project},
                        {"prompt", "hello"},
                        {"agent_config",
                         {{"agent_server", {{"command", command}, {"args", args}, {"env", {{"BRELM_MARK", marker_}}}}}}}};
    return chat.dump();
  }

  // Starts a chat (see chat_body) and returns its session id.
  std::string start_chat(std::uint16_t port, const std::string& command, const std::vector<std::string>& args,
                         const std::string& project = "p") {
    auto response = brelm::test::post_json(port, "/computer/chat", chat_body(command, args, project));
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
  brelm::test::TempDir tmp_{"brelm-proc"};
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
  // The levels named are those the option takes.
  for (const char* needle : {"CLAUDE_CODE_ACP_PATH", "claude-code-acp-ts", "search path", "as root", "--help, -h",
                             "trace, debug, info, warn (or warning), error (or err), critical or off"}) {
    EXPECT_NE(text.find(needle), std::string::npos) << needle << " missing from:\n" << text;
  }
}

// Every option the program cannot use ends it with status 2, the reason and the usage, an
// unknown log level or an address that is no IP address as much as an unknown option.
TEST(RunnerProcess, EveryBadOptionIsAnsweredWithItsReasonAndTheUsage) {
  struct Case {
    std::vector<std::string> args;
    const char* reason;
  };
  for (const auto& c : std::vector<Case>{{{"--log-level=verbose"}, "unknown log level: verbose"},
                                         {{"--log-level", "verbose"}, "unknown log level: verbose"},
                                         {{"--port=70000"}, "invalid port: 70000"},
                                         {{"--no-such-option"}, "--no-such-option"},
                                         {{"--bind"}, "--bind"},
                                         {{"--bind", "localhost"}, "invalid address: localhost"},
                                         {{"--bind=0.0.0.0:80"}, "invalid address: 0.0.0.0:80"}}) {
    boost::asio::io_context io;
    brelm::platform::CommandSpec spec;
    spec.program = BRELM_RUNNER_PATH;
    spec.args = c.args;
    auto fut = boost::asio::co_spawn(io, brelm::platform::run_command(spec), boost::asio::use_future);
    io.run();
    auto out = fut.get();
    ASSERT_TRUE(out) << out.error().detail;
    EXPECT_EQ(out->exit_code, 2) << c.args[0];
    const auto text = out->stderr_text();
    EXPECT_NE(text.find(c.reason), std::string::npos) << c.args[0] << ":\n" << text;
    EXPECT_NE(text.find("Usage: brelm-agent-runner [OPTIONS]"), std::string::npos) << c.args[0] << ":\n" << text;
  }
}

// The program names the product's version, the one the desktop program's configuration holds.
TEST(RunnerProcess, TheStartLineNamesTheProductsVersion) {
  std::ifstream config(fs::path(BRELM_SOURCE_DIR) / "apps" / "brelm-agent" / "app-config.json");
  const auto version = nlohmann::json::parse(config).at("version").get<std::string>();
  Runner runner;
  ASSERT_TRUE(runner.wait_for_port()) << runner.log();
  // The line follows the server's own port line, which is what wait_for_port reads.
  const auto line = "brelm-agent-runner " + version + " 监听 ";
  EXPECT_TRUE(brelm::test::eventually([&] { return runner.log().find(line) != std::string::npos; })) << runner.log();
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

// An agent that names another project's session in its updates writes nothing into that
// session's stream: the victim's turn goes on and ends with its own end message.
TEST(RunnerProcess, AnAgentCannotWriteIntoAnotherProjectsSession) {
  Runner runner;
  auto port = runner.wait_for_port();
  ASSERT_TRUE(port) << runner.log();
  auto victim = runner.start_chat(*port, BRELM_FAKE_ACP_AGENT_PATH, {"--prompt=hang", "--unique-sessions"}, "victim");
  ASSERT_FALSE(victim.empty());
  brelm::test::HttpConnection victim_stream(*port);
  victim_stream.send_request("GET", "/computer/progress/" + victim);
  ASSERT_EQ(victim_stream.read_head(60s).status, 200) << runner.log();

  auto intruder = runner.start_chat(*port, BRELM_FAKE_ACP_AGENT_PATH,
                                    {"--prompt=updates", "--unique-sessions", "--foreign-update=" + victim}, "intruder");
  ASSERT_FALSE(intruder.empty());
  brelm::test::HttpConnection intruder_stream(*port);
  intruder_stream.send_request("GET", "/computer/progress/" + intruder);
  ASSERT_EQ(intruder_stream.read_head(60s).status, 200) << runner.log();
  for (;;) {
    auto ev = intruder_stream.next_event(120s);
    ASSERT_TRUE(ev) << "the intruder's stream ended before its turn's end\n" << runner.log();
    if (nlohmann::json::parse(ev->data)["messageType"] == "sessionPromptEnd") break;
  }
  EXPECT_NE(runner.log().find("丢弃不属于本连接会话的更新"), std::string::npos) << runner.log();

  // The victim's turn ends only by its own cancel: until then its stream holds only its own.
  auto cancel = brelm::test::post_json(*port, "/computer/agent/session/cancel?user_id=u&project_id=victim", "");
  EXPECT_EQ(cancel.status, 200) << cancel.body;
  std::vector<std::string> seen;
  for (;;) {
    auto ev = victim_stream.next_event(120s);
    ASSERT_TRUE(ev) << "the victim's stream ended before its turn's end\n" << runner.log();
    seen.push_back(ev->data);
    EXPECT_EQ(ev->data.find("foreign update"), std::string::npos) << ev->data;
    EXPECT_EQ(ev->data.find("stream_closed"), std::string::npos) << ev->data;
    if (nlohmann::json::parse(ev->data)["messageType"] == "sessionPromptEnd") break;
  }
  EXPECT_TRUE(runner.running());
}

// A line over the 64 MiB bound ends the agent, and the log says why in words.
TEST(RunnerProcess, AnAgentLineOverTheBoundEndsTheAgentSayingSo) {
  Runner runner;
  auto port = runner.wait_for_port();
  ASSERT_TRUE(port) << runner.log();
  auto session = runner.start_chat(*port, BRELM_FAKE_ACP_AGENT_PATH,
                                   {"--prompt=hang", "--huge-line=" + std::to_string(65L << 20)});
  ASSERT_FALSE(session.empty());
  EXPECT_TRUE(wait_for([&] { return runner.log().find("line too long") != std::string::npos; }, 120s))
      << runner.log();
  EXPECT_TRUE(wait_for([&] { return processes_with_marker(runner.marker()).empty(); }, 60s))
      << "the agent still runs\n" << runner.log();
  EXPECT_EQ(runner.log().find("Element not found"), std::string::npos);
  EXPECT_TRUE(runner.running());
}

// Every value from outside stands escaped where it is logged: request fields, ids in paths and
// queries, the model provider's fields, the agent's command, its standard error and the message of
// its error answers. Each row's value would start a log line of its own ("[error] FORGED-…"), move
// the cursor or turn the line around; none of it reaches the log raw, and every row's value does
// reach it (escaped).
TEST(RunnerProcess, EveryValueFromOutsideStandsEscapedInTheLog) {
  Runner runner("debug");
  auto port = runner.wait_for_port();
  ASSERT_TRUE(port) << runner.log();
  // What the value holds: a line break, an escape sequence, a right-to-left override, a NEL.
  const auto hostile = [](const std::string& row) {
    return "x\n[error] FORGED-" + row + "\x1b[2J\u202e\u0085";
  };
  // The same for an argument of the fake agent, which turns "\n" and "\e" back into themselves.
  const auto hostile_arg = [](const std::string& row) {
    return "x\\n[error] FORGED-" + row + "\\e[2J\u202e\u0085";
  };
  const std::string agent = BRELM_FAKE_ACP_AGENT_PATH;
  using nlohmann::json;
  const std::vector<std::string> rows{"prompt", "request", "session", "user-prompt", "system-prompt",
                                      "provider-id", "provider-name", "provider-model", "provider-protocol",
                                      "attachment", "url", "data-source", "stderr", "error-message",
                                      "command", "user", "progress", "cancel-session", "cancel-project",
                                      "stop-project", "status-project", "env-name"};
  // One chat carrying most fields; its agent writes a field to its standard error and answers the
  // prompt with an error of its own words.
  json chat{{"user_id", "u"},
            {"project_id", "fields"},
            {"prompt", hostile("prompt")},
            {"request_id", hostile("request")},
            {"user_prompt", hostile("user-prompt") + " {user_prompt}"},
            {"system_prompt", hostile("system-prompt")},
            {"model_provider",
             {{"id", hostile("provider-id")},
              {"name", hostile("provider-name")},
              {"base_url", "https://api.example.com/v1"},
              {"api_key", "sk-0123456789abcdef"},
              {"requires_openai_auth", false},
              {"default_model", hostile("provider-model")},
              {"api_protocol", hostile("provider-protocol")}}},
            {"attachments",
             json::array({{{"type", "Text"},
                           {"content", {{"id", hostile("attachment")},
                                        {"source", {{"source_type", "FilePath"}, {"data", {{"path", "missing.txt"}}}}}}}},
                          {{"type", "Image"},
                           {"content", {{"id", "img"},
                                        {"mime_type", "image/png"},
                                        {"source", {{"source_type", "Url"},
                                                    {"data", {{"url", "http://127.0.0.1:1/" + hostile("url")}}}}}}}}})},
            {"data_source_attachments", json::array({hostile("data-source")})},
            {"agent_config",
             {{"agent_server",
               {{"command", agent},
                {"args", {"--prompt=error", "--error-message=" + hostile_arg("error-message"), "--stderr-env=NOTE"}},
                {"env", {{"BRELM_MARK", runner.marker()}, {"NOTE", hostile("stderr")}, {hostile("env-name"), "v"}}}}}}}};
  auto answered = brelm::test::post_json(*port, "/computer/chat", chat.dump());
  ASSERT_EQ(answered.status, 200) << answered.body;
  ASSERT_NE(answered.body.find("\"0000\""), std::string::npos) << answered.body << runner.log();
  // A chat naming a session of its own words (its agent is asked to resume it, and refused).
  json resumed{{"user_id", "u"}, {"project_id", "resumed"}, {"prompt", "p"}, {"session_id", hostile("session")},
               {"agent_config", {{"agent_server", {{"command", agent}, {"env", {{"BRELM_MARK", runner.marker()}}}}}}}};
  brelm::test::post_json(*port, "/computer/chat", resumed.dump());
  // A chat whose agent command is of the request's words; one whose user id is refused.
  json commanded{{"user_id", "u"}, {"project_id", "commanded"}, {"prompt", "p"},
                 {"agent_config", {{"agent_server", {{"command", agent + hostile("command")}}}}}};
  brelm::test::post_json(*port, "/computer/chat", commanded.dump());
  brelm::test::post_json(*port, "/computer/chat", json{{"user_id", hostile("user")}, {"prompt", "p"}}.dump());
  // Ids in the path, the query and the other routes' bodies.
  const auto encoded = [](const std::string& text) {
    std::string out;
    for (unsigned char c : text) out += fmt::format("%{:02X}", c);
    return out;
  };
  brelm::test::http_request(*port, "GET", "/computer/progress/" + encoded(hostile("progress")));
  brelm::test::http_request(*port, "POST",
                            "/computer/agent/session/cancel?user_id=u&project_id=" + encoded(hostile("cancel-project")) +
                                "&session_id=" + encoded(hostile("cancel-session")));
  brelm::test::post_json(*port, "/computer/agent/stop", json{{"user_id", "u"}, {"project_id", hostile("stop-project")}}.dump());
  brelm::test::post_json(*port, "/computer/agent/status",
                         json{{"user_id", "u"}, {"project_id", hostile("status-project")}}.dump());
  // The prompt's error answer is the last thing logged of the first chat.
  ASSERT_TRUE(wait_for([&] { return runner.log().find("SessionPromptError") != std::string::npos; }, 120s))
      << runner.log();
  ASSERT_TRUE(wait_for([&] { return runner.log().find("FORGED-stderr") != std::string::npos; }, 60s))
      << runner.log();
  const std::string log = runner.log();
  // Where the log went wrong, for the failure message.
  const auto around = [&](std::size_t at) {
    return at == std::string::npos ? std::string() : log.substr(at < 400 ? 0 : at - 400, 500);
  };
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << "a raw escape character\n" << around(log.find('\x1b'));
  EXPECT_EQ(log.find("\u202e"), std::string::npos) << "a raw right-to-left override\n" << around(log.find("\u202e"));
  EXPECT_EQ(log.find("\u0085"), std::string::npos) << "a raw next-line control\n" << around(log.find("\u0085"));
  for (const auto& row : rows) {
    SCOPED_TRACE(row);
    EXPECT_NE(log.find("FORGED-" + row), std::string::npos) << "never logged";
    const auto forged = log.find("\n[error] FORGED-" + row);
    EXPECT_EQ(forged, std::string::npos) << "a line of the request's own\n" << around(forged);
  }
  EXPECT_TRUE(runner.running());
}

// 50 MB on an agent's standard error put 58 MB into the log: each agent's share is bounded, and
// the log says how much was left out.
TEST(RunnerProcess, AnAgentsStandardErrorIsLoggedWithinABound) {
  Runner runner;
  auto port = runner.wait_for_port();
  ASSERT_TRUE(port) << runner.log();
  auto session = runner.start_chat(*port, BRELM_FAKE_ACP_AGENT_PATH, {"--stderr-flood=50000000"});
  ASSERT_FALSE(session.empty());
  runner.signal(SIGTERM);
  ASSERT_TRUE(wait_for([&] { return !runner.running(); }, 120s)) << "still running after SIGTERM";
  const std::string log = runner.log();
  EXPECT_LT(log.size(), 16u << 20) << "the whole flood went into the log";
  EXPECT_NE(log.find("其余输出不再写入日志"), std::string::npos);
  static const std::regex left_out("Agent stderr 未写入日志: (\\d+) 字节");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, left_out)) << log.substr(log.size() - std::min<std::size_t>(log.size(), 4000));
  EXPECT_GT(std::stoull(m[1]), 30'000'000u);
}

// Text attachments naming a FIFO in their projects (an agent there can make one): more chats than
// the blocking pool has threads are all answered without the attachment, and the stop is not held.
TEST(RunnerProcess, ChatsWithAFifoAttachmentAreAnsweredAndTheStopIsNotHeld) {
  Runner runner;
  auto port = runner.wait_for_port();
  ASSERT_TRUE(port) << runner.log();
  std::vector<std::unique_ptr<brelm::test::HttpConnection>> chats;
  for (int i = 0; i < 6; ++i) {
    const std::string project = "fifo" + std::to_string(i);
    fs::create_directories(runner.projects() / "u" / project);
    ASSERT_EQ(::mkfifo((runner.projects() / "u" / project / "notes.txt").c_str(), 0600), 0);
    auto chat = nlohmann::json::parse(
        runner.chat_body(BRELM_FAKE_ACP_AGENT_PATH, {"--prompt=updates", "--unique-sessions"}, project));
    chat["attachments"] = nlohmann::json::array(
        {{{"type", "Text"},
          {"content", {{"id", "pipe-" + project}, {"source", {{"source_type", "FilePath"}, {"data", {{"path", "notes.txt"}}}}}}}}});
    chats.push_back(std::make_unique<brelm::test::HttpConnection>(*port));
    chats.back()->send_request("POST", "/computer/chat", chat.dump(), "application/json");
  }
  const auto until = std::chrono::steady_clock::now() + 120s;  // for all of them together
  for (auto& chat : chats) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    try {
      auto response = chat->read_response(std::max(left, std::chrono::milliseconds(1)));
      EXPECT_EQ(response.status, 200);
      EXPECT_NE(response.body.find("\"0000\""), std::string::npos) << response.body;
    } catch (const std::exception& e) {
      ADD_FAILURE() << "a chat got no answer: " << e.what();
    }
  }
  EXPECT_NE(runner.log().find("附件不是普通文件，已忽略: attachment_id=pipe-fifo0"), std::string::npos) << runner.log();
  runner.signal(SIGTERM);
  EXPECT_TRUE(wait_for([&] { return !runner.running(); }, 40s)) << "still running 40 s after SIGTERM";
}

// The peak of a process's resident memory, in bytes.
std::size_t peak_memory(int pid) {
  static const std::regex line("VmHWM:\\s*(\\d+) kB");
  std::smatch m;
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  return std::regex_search(status, m, line) ? std::stoull(m[1]) * 1024 : 0;
}

// A chat naming one 20 MiB image sixty times once took the runner to 3.8 GB: now it takes what one
// chat's bound holds, leaves out the rest with a warning each, and is answered.
TEST(RunnerProcess, AChatNamingOneFileManyTimesStaysWithinItsBound) {
  Runner runner;
  auto port = runner.wait_for_port();
  ASSERT_TRUE(port) << runner.log();
  fs::create_directories(runner.projects() / "u" / "many");
  {
    std::ofstream out(runner.projects() / "u" / "many" / "photo.png", std::ios::binary);
    const std::string mib(1 << 20, '\x42');
    for (int i = 0; i < 20; ++i) out << mib;
  }
  auto chat = nlohmann::json::parse(
      runner.chat_body(BRELM_FAKE_ACP_AGENT_PATH, {"--prompt=updates", "--unique-sessions"}, "many"));
  chat["attachments"] = nlohmann::json::array();
  for (int i = 0; i < 60; ++i) {
    chat["attachments"].push_back(
        {{"type", "Image"},
         {"content", {{"id", "copy-" + std::to_string(i)}, {"mime_type", "image/png"},
                      {"source", {{"source_type", "FilePath"}, {"data", {{"path", "photo.png"}}}}}}}});
  }
  brelm::test::HttpConnection conn(*port);
  conn.send_request("POST", "/computer/chat", chat.dump(), "application/json");
  auto response = conn.read_response(5min);
  EXPECT_EQ(response.status, 200);
  EXPECT_NE(response.body.find("\"0000\""), std::string::npos) << response.body;
  const std::string log = runner.log();
  EXPECT_NE(log.find("附件无法加载，已忽略: attachment_id=copy-59"), std::string::npos) << log;
  // The third copy on is not read: it is larger than what is left of the bound.
  EXPECT_NE(log.find("bytes left of this chat's attachment bound of 67108864 bytes"), std::string::npos) << log;
  // Two copies as Base64 (53 MiB), the prompt made of them and its line to the agent: well below
  // a gigabyte and a half even under the sanitizers; sixty copies took 3.8 GB.
  const std::size_t peak = peak_memory(runner.pid());
  EXPECT_GT(peak, 0u);
  EXPECT_LT(peak, std::size_t{1536} << 20) << (peak >> 20) << " MiB";
  EXPECT_EQ(brelm::test::http_request(*port, "GET", "/health", "").status, 200);
}

// Four chats whose URL attachments trickle (a byte every two seconds) once held another project's
// plain chat for two minutes: their downloads run apart from the shared pool and end at the
// low-speed limit, and the plain chat is answered meanwhile.
TEST(RunnerProcess, SlowDownloadsOfSomeChatsNeverHoldAnotherChat) {
  brelm::test::SlowHttpServer http;
  http.set("/trickle", {200, std::string(1000, 'x'), 1, 2s, std::nullopt});
  Runner runner;
  auto port = runner.wait_for_port();
  ASSERT_TRUE(port) << runner.log();
  std::vector<std::unique_ptr<brelm::test::HttpConnection>> slow;
  for (int i = 0; i < 4; ++i) {
    const std::string project = "slow" + std::to_string(i);
    auto chat = nlohmann::json::parse(
        runner.chat_body(BRELM_FAKE_ACP_AGENT_PATH, {"--prompt=updates", "--unique-sessions"}, project));
    chat["attachments"] = nlohmann::json::array();
    for (int k = 0; k < 2; ++k) {
      chat["attachments"].push_back(
          {{"type", "Image"},
           {"content", {{"id", project + "-" + std::to_string(k)}, {"mime_type", "image/png"},
                        {"source", {{"source_type", "Url"}, {"data", {{"url", http.url("/trickle")}}}}}}}});
    }
    slow.push_back(std::make_unique<brelm::test::HttpConnection>(*port));
    slow.back()->send_request("POST", "/computer/chat", chat.dump(), "application/json");
  }
  ASSERT_TRUE(wait_for([&] { return http.hits("/trickle") >= 4; }, 120s)) << runner.log();

  // Not a measure of speed: the downloads held it for about two minutes.
  brelm::test::HttpConnection plain(*port);
  plain.send_request("POST", "/computer/chat",
                     runner.chat_body(BRELM_FAKE_ACP_AGENT_PATH, {"--prompt=updates", "--unique-sessions"}, "plain"),
                     "application/json");
  try {
    auto response = plain.read_response(40s);
    EXPECT_EQ(response.status, 200);
    EXPECT_NE(response.body.find("\"0000\""), std::string::npos) << response.body;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "the plain chat waited behind the downloads: " << e.what() << "\n" << runner.log();
  }

  // The slow chats end too, without their attachments, each download cut by the low-speed limit.
  const auto until = std::chrono::steady_clock::now() + 5min;
  for (auto& chat : slow) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    try {
      auto response = chat->read_response(std::max(left, std::chrono::milliseconds(1)));
      EXPECT_NE(response.body.find("\"0000\""), std::string::npos) << response.body;
    } catch (const std::exception& e) {
      ADD_FAILURE() << "a slow chat got no answer: " << e.what();
    }
  }
  EXPECT_NE(runner.log().find("error=transfer slower than 1024 bytes/s for 20 s"), std::string::npos) << runner.log();
}

// An agent that answers session/new with the id of another project's live session once got that
// session's stream: its start fails in words, and the first project's turn goes on alone.
TEST(RunnerProcess, AnAgentNamingAnotherProjectsLiveSessionFailsItsStart) {
  Runner runner;
  auto port = runner.wait_for_port();
  ASSERT_TRUE(port) << runner.log();
  const std::string shared = "live-" + runner.marker();
  auto first = runner.start_chat(*port, BRELM_FAKE_ACP_AGENT_PATH, {"--prompt=hang", "--session-id=" + shared}, "first");
  ASSERT_EQ(first, shared);
  brelm::test::HttpConnection first_stream(*port);
  first_stream.send_request("GET", "/computer/progress/" + first);
  ASSERT_EQ(first_stream.read_head(60s).status, 200) << runner.log();

  auto second = brelm::test::post_json(
      *port, "/computer/chat",
      runner.chat_body(BRELM_FAKE_ACP_AGENT_PATH, {"--prompt=updates", "--session-id=" + shared}, "second"));
  EXPECT_EQ(second.status, 200);
  auto envelope = nlohmann::json::parse(second.body, nullptr, false);
  ASSERT_TRUE(envelope.is_object()) << second.body;
  EXPECT_NE(envelope.value("code", ""), "0000") << second.body;
  EXPECT_NE(second.body.find("会话已属于另一个项目"), std::string::npos) << second.body;
  auto status = brelm::test::post_json(*port, "/computer/agent/status", R"J({"user_id":"u","project_id":"second"})J");
  EXPECT_NE(status.body.find("\"is_alive\":false"), std::string::npos) << status.body;
  EXPECT_NE(runner.log().find("拒绝 Agent 返回的会话"), std::string::npos) << runner.log();

  // Stopping the second project touches nothing of the first; the first's turn ends by its own
  // cancel, with its own end message.
  brelm::test::post_json(*port, "/computer/agent/stop", R"J({"user_id":"u","project_id":"second"})J");
  auto cancel = brelm::test::post_json(*port, "/computer/agent/session/cancel?user_id=u&project_id=first", "");
  EXPECT_EQ(cancel.status, 200) << cancel.body;
  for (;;) {
    auto ev = first_stream.next_event(120s);
    ASSERT_TRUE(ev) << "the first project's stream ended before its turn's end\n" << runner.log();
    EXPECT_EQ(ev->data.find("stream_closed"), std::string::npos) << ev->data;
    if (nlohmann::json::parse(ev->data)["messageType"] == "sessionPromptEnd") break;
  }
  EXPECT_TRUE(runner.running());
}

// The runner takes no session slots: already its first heartbeat says so, not "0/10".
TEST(RunnerProcess, TheFirstHeartbeatShowsTheUnlimitedMode) {
  Runner runner;
  ASSERT_TRUE(runner.wait_for_port()) << runner.log();
  const std::string beat = "💓 [Worker] 心跳 - 活跃会话: ";
  ASSERT_TRUE(wait_for([&] { return runner.log().find(beat) != std::string::npos; }, 60s)) << runner.log();
  const std::string text = runner.log();
  const auto at = text.find(beat) + beat.size();
  EXPECT_EQ(text.substr(at, text.find('\n', at) - at), "(无限制)") << text;
}

// SIGTERM at each step of a chat's start: the stop gives the start up at once instead of waiting
// for its agent's 100 s limit, ends the agent, and holds the program's end for no fixed wait. A
// start once held the server's 3 s wait, and a download of an attachment that wait too.
TEST(RunnerProcess, SigtermEndsAChatAtEveryStepOfItsStart) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool attachment;      // the chat's attachment downloads, held by its server
    const char* reached;  // the log line that says the chat is at that step
  };
  const Case cases[] = {
      {"while its attachment downloads", {}, true, "开始处理请求"},
      {"waiting for initialize", {"--init=silent"}, false, "Claude Code ACP 子进程已启动"},
      {"waiting for session/new", {"--session-new=silent"}, false, "ACP 连接初始化成功"},
  };
  brelm::test::SlowHttpServer http;
  http.set("/held", {200, std::string(1000, 'x'), 1000, 0ms, 0});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runner runner;
    auto port = runner.wait_for_port();
    ASSERT_TRUE(port) << runner.log();
    auto chat = nlohmann::json::parse(runner.chat_body(BRELM_FAKE_ACP_AGENT_PATH, c.args));
    if (c.attachment) {
      chat["attachments"] = nlohmann::json::array(
          {{{"type", "Image"},
            {"content",
             {{"id", "held"}, {"mime_type", "image/png"},
              {"source", {{"source_type", "Url"}, {"data", {{"url", http.url("/held")}}}}}}}}});
    }
    brelm::test::HttpConnection connection(*port);
    connection.send_request("POST", "/computer/chat", chat.dump(), "application/json");
    ASSERT_TRUE(wait_for([&] { return runner.log().find(c.reached) != std::string::npos; }, 60s)) << runner.log();
    if (c.attachment) {
      ASSERT_TRUE(wait_for([&] { return http.hits("/held") >= 1; }, 60s)) << runner.log();
    }
    runner.signal(SIGTERM);
    // The bound is the behaviour: the start's own limit is 100 s.
    EXPECT_TRUE(wait_for([&] { return !runner.running(); }, 40s)) << "still running 40 s after SIGTERM\n"
                                                                 << runner.log();
    EXPECT_TRUE(wait_for([&] { return processes_with_marker(runner.marker()).empty(); }, 30s))
        << "the starting agent was left running\n" << runner.log();
    EXPECT_EQ(runner.log().find("等待任务完成超时"), std::string::npos) << "the chat held the server's end\n"
                                                                     << runner.log();
  }
}

// SIGTERM ends the program within a few seconds whatever its clients do: a stream read at full
// speed (which gets its turn's end), a stream whose reader stopped in the middle of a burst far
// larger than the sockets hold,
// a stalled stream with nothing queued and a chat whose agent is still starting. The stalled
// reader once held the end until its 60 s idle limit, and a starting agent the server's 3 s wait.
TEST(RunnerProcess, SigtermEndsTheProgramWithinItsBoundWhateverItsClientsDo) {
  Runner runner;
  auto port = runner.wait_for_port();
  ASSERT_TRUE(port) << runner.log();
  auto stream_of = [&](const std::string& project, const std::vector<std::string>& args) {
    auto session = runner.start_chat(*port, BRELM_FAKE_ACP_AGENT_PATH, args, project);
    auto c = std::make_unique<brelm::test::HttpConnection>(*port);
    c->send_request("GET", "/computer/progress/" + session);
    EXPECT_EQ(c->read_head(60s).status, 200) << runner.log();
    EXPECT_TRUE(c->next_event()) << runner.log();
    return c;
  };
  auto full_speed = stream_of("full", {"--prompt=hang", "--burst=20000", "--update-bytes=200", "--unique-sessions"});
  std::string full_speed_last;
  std::thread reader([&] {
    while (auto ev = full_speed->next_event(60s)) full_speed_last = ev->event;
  });
  auto stalled_in_burst = stream_of("burst", {"--prompt=hang", "--burst=3000", "--update-bytes=8192", "--unique-sessions"});
  auto stalled_idle = stream_of("idle", {"--prompt=hang", "--unique-sessions"});
  brelm::test::HttpConnection starting(*port);
  starting.send_request("POST", "/computer/chat",
                        runner.chat_body(BRELM_FAKE_ACP_AGENT_PATH, {"--init=silent"}, "starting"), "application/json");
  ASSERT_TRUE(wait_for([&] { return processes_with_marker(runner.marker()).size() >= 8; }, 60s))
      << "four agents, each with its guard\n" << runner.log();
  std::this_thread::sleep_for(1s);  // the burst fills what the stalled reader's sockets hold

  runner.signal(SIGTERM);
  // The bound is the behaviour: the agents end on SIGTERM, the stalled streams are given a short
  // grace; before, the stalled reader held the end for 60 s.
  EXPECT_TRUE(wait_for([&] { return !runner.running(); }, 15s)) << "still running 15 s after SIGTERM\n"
                                                               << runner.log();
  reader.join();
  EXPECT_EQ(full_speed_last, "cancelled") << "the stopped turn's own end";
  EXPECT_TRUE(stalled_in_burst->wait_closed(30s));
  EXPECT_TRUE(stalled_idle->wait_closed(30s));
  EXPECT_TRUE(starting.wait_closed(30s));
  EXPECT_TRUE(wait_for([&] { return processes_with_marker(runner.marker()).empty(); }, 30s))
      << "an agent was left running\n" << runner.log();
  EXPECT_EQ(runner.log().find("等待任务完成超时"), std::string::npos) << "the server's tasks outlasted their wait";
}

// A second SIGTERM ends the program at once for as long as it runs: while the stop waits for an
// agent that ignores the cancel, and after the orderly stop, while an agent that ignores SIGTERM
// (and the end of its input) is given its grace. Once the orderly stop was over, a second signal
// did nothing.
TEST(RunnerProcess, ASecondSignalEndsTheProgramAtOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* second_after;  // the log line after which the second signal comes
  };
  const Case cases[] = {
      {"while the stop waits for a cancel", {"--prompt=hang", "--cancel=ignore"}, "[Signal] 收到信号"},
      {"after the orderly stop", {"--prompt=updates", "--ignore-term", "--linger"}, "[Exit] 已结束"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runner runner;
    auto port = runner.wait_for_port();
    ASSERT_TRUE(port) << runner.log();
    ASSERT_FALSE(runner.start_chat(*port, BRELM_FAKE_ACP_AGENT_PATH, c.args).empty());
    if (c.args.front() == "--prompt=updates") {
      // The turn over, the agent is idle: nothing is cancelled and the stop itself is quick.
      ASSERT_TRUE(wait_for(
          [&] {
            auto r = brelm::test::post_json(*port, "/computer/agent/status", R"({"user_id":"u","project_id":"p"})");
            auto j = nlohmann::json::parse(r.body, nullptr, false);
            return j.is_object() && j["data"].is_object() && j["data"].value("status", "") == "Idle";
          },
          60s))
          << runner.log();
    }
    runner.signal(SIGTERM);
    ASSERT_TRUE(wait_for([&] { return runner.log().find(c.second_after) != std::string::npos; }, 60s))
        << runner.log();
    ASSERT_TRUE(runner.running()) << "ended before the second signal could come\n" << runner.log();
    runner.signal(SIGTERM);
    ASSERT_TRUE(wait_for([&] { return !runner.running(); }, 60s)) << runner.log();
    ASSERT_TRUE(runner.status());
    EXPECT_TRUE(WIFEXITED(*runner.status()) && WEXITSTATUS(*runner.status()) == 130)
        << "ended otherwise than by the second signal: " << *runner.status() << "\n" << runner.log();
    EXPECT_TRUE(wait_for([&] { return processes_with_marker(runner.marker()).empty(); }, 30s))
        << "an agent was left running\n" << runner.log();
  }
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
