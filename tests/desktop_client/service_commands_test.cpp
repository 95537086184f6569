// Restart, stop, status and single-service commands through the dispatcher, against the services'
// stand-in on real ports of 127.0.0.1 and the real in-process agent runner.
#include "support/command_harness.hpp"
#include "support/fake_npm.hpp"
#include "../support/eventually.hpp"
#include "../support/log_capture.hpp"
#include "../support/loopback.hpp"
#include "../support/proc_file.hpp"

#include <desktop_client/commands/npm_prefix.hpp>
#include <desktop_client/commands/service_commands.hpp>
#include <platform/folders.hpp>
#include <platform/port_probe.hpp>
#include <platform/process.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <regex>
#include <thread>

namespace brelm::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json states(const json& list) {
  json out = json::object();
  for (const auto& e : list) out[e["service_type"].get<std::string>()] = e["state"];
  return out;
}

const json kAllStopped{{"BrelmFileServer", "Stopped"}, {"BrelmLanproxy", "Stopped"}, {"Veltra", "Stopped"},
                       {"McpProxy", "Stopped"}};
const json kAllRunning{{"BrelmFileServer", "Running"}, {"BrelmLanproxy", "Running"}, {"Veltra", "Running"},
                       {"McpProxy", "Running"}};

class ServiceCommands : public CommandHarness {
 protected:
  void SetUp() override {
    CommandHarness::SetUp();
    services_used_ = true;
  }

  // Everything a restart reads, as the wizard and sign-in leave it.
  void sign_in() {
    agent_port_ = free_loopback_port();
    file_port_ = free_loopback_port();
    mcp_port_ = free_loopback_port();
    store_set("setup.agent_port", agent_port_);
    store_set("setup.file_server_port", file_port_);
    store_set("setup.mcp_proxy_port", mcp_port_);
    store_set("setup.workspace_dir", (dir_ / "ws").string());
    store_set("setup.mcp_proxy_config", R"({"mcpServers":{}})");
    store_set("lanproxy.server_host", " https://relay-a ");
    store_set("lanproxy.server_port", 60003);
    store_set("auth.saved_key", "abcd1234efgh");
  }

  json status() {
    auto r = call("services_status_all");
    EXPECT_TRUE(r.has_value());
    return r ? json(*r) : json();
  }

  // The payloads of the status events so far.
  std::vector<json> status_events() {
    std::vector<json> out;
    for (auto& [name, payload] : events_.all()) {
      if (name == "service_status_change") out.push_back(payload);
    }
    return out;
  }

  json record(const std::string& role) {
    std::ifstream in(dir_ / (role + ".record.json"));
    if (!in) return nullptr;
    return json::parse(in, nullptr, false);
  }

  std::uint16_t agent_port_ = 0, file_port_ = 0, mcp_port_ = 0;
};

TEST_F(ServiceCommands, StatusAndHealthWithNothingRunning) {
  const json list = status();
  ASSERT_EQ(list.size(), 4u);
  const std::vector<std::string> order{"BrelmFileServer", "BrelmLanproxy", "Veltra", "McpProxy"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(list[i], (json{{"service_type", order[i]}, {"state", "Stopped"}, {"pid", nullptr}}));
  }

  // Something else listens on the agent port: reachable although the runner is stopped.
  const LoopbackSocket other = listen_loopback({.backlog = 4});
  store_set("setup.agent_port", other.port);
  store_set("setup.mcp_proxy_port", "18099");

  auto health = call("service_health");
  ASSERT_TRUE(health.has_value());
  ASSERT_EQ(health->size(), 4u);
  EXPECT_EQ((*health)[0]["port"], nullptr);
  EXPECT_EQ((*health)[0]["port_reachable"], false);
  EXPECT_EQ((*health)[1]["port"], nullptr);
  EXPECT_EQ((*health)[1]["port_reachable"], false);
  EXPECT_EQ((*health)[2]["port"], other.port);
  EXPECT_EQ((*health)[2]["port_reachable"], true);
  EXPECT_EQ((*health)[2]["state"], "Stopped");
  EXPECT_EQ((*health)[3]["port"], nullptr);  // a text is no port

  auto mcp = call("mcp_proxy_status");
  ASSERT_TRUE(mcp.has_value());
  EXPECT_EQ((*mcp)["service_type"], "McpProxy");
  EXPECT_EQ((*mcp)["state"], "Stopped");
  EXPECT_EQ((*mcp)["port"], 18099);
  ::close(other.fd);
}

TEST_F(ServiceCommands, RestartStartsAllFromTheStoreAndStopEndsThem) {
  sign_in();
  auto restarted = call("services_restart_all");
  ASSERT_TRUE(restarted.has_value()) << restarted.error();
  EXPECT_EQ(*restarted, true);
  EXPECT_EQ(states(status()), kAllRunning);
  ASSERT_FALSE(status_events().empty());
  EXPECT_EQ(states(status_events().back()), kAllRunning);

  // The LAN proxy client got the stored relay without its scheme, and the stored key.
  const json lanproxy = record("brelm-lanproxy");
  EXPECT_EQ(lanproxy["args"], (json{"-s", "relay-a", "-p", "60003", "-k", "abcd1234efgh", "--ssl=true"}));
  EXPECT_TRUE(fs::is_directory(dir_ / "ws" / "computer-project-workspace"));
  EXPECT_EQ(record("brelm-file-server")["env"]["PORT"], std::to_string(file_port_));
  const json mcp_args = record("mcp-proxy")["args"];
  EXPECT_NE(std::find(mcp_args.begin(), mcp_args.end(), json(R"({"mcpServers":{}})")), mcp_args.end()) << mcp_args;

  auto stopped = call("services_stop_all");
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(states(status()), kAllStopped);
  EXPECT_EQ(states(status_events().back()), kAllStopped);
  EXPECT_TRUE(platform::is_port_available(agent_port_));
}

// A failed restart leaves no service reading Stopped that was not stopped on request: the step that
// failed reads its cause, the ones it never reached say why they were not started.
TEST_F(ServiceCommands, FailedRestartsStillReportTheStates) {
  const auto error = [](const std::string& text) { return "Error(" + json(text).dump() + ")"; };
  // Nothing saved yet: the restart fails at once, and the page still learns the states.
  const std::string no_port = "配置缺失: setup.agent_port (Agent 服务端口)";
  EXPECT_EQ(call("services_restart_all"), std::unexpected(no_port));
  ASSERT_EQ(status_events().size(), 1u);
  const std::string after_runner = error("未启动: 重启所有服务时Agent 服务启动失败");
  EXPECT_EQ(states(status_events().back()), (json{{"BrelmFileServer", after_runner}, {"BrelmLanproxy", after_runner},
                                                  {"Veltra", error(no_port)}, {"McpProxy", after_runner}}));

  // Ports saved but no sign-in: the runner and the file server run, the rest does not.
  store_set("setup.agent_port", free_loopback_port());
  store_set("setup.file_server_port", free_loopback_port());
  store_set("setup.workspace_dir", (dir_ / "ws").string());
  const std::string no_host = "配置缺失: lanproxy.server_host (lanproxy服务器地址) - 请先登录以获取服务器配置";
  EXPECT_EQ(call("services_restart_all"), std::unexpected(no_host));
  ASSERT_EQ(status_events().size(), 2u);
  EXPECT_EQ(states(status_events().back()),
            (json{{"BrelmFileServer", "Running"}, {"BrelmLanproxy", error(no_host)}, {"Veltra", "Running"},
                  {"McpProxy", error("未启动: 重启所有服务时代理服务启动失败")}}));
  EXPECT_EQ(states(status()), states(status_events().back()));

  // Host and port but no key.
  store_set("lanproxy.server_host", "relay-a");
  store_set("lanproxy.server_port", 60003);
  EXPECT_EQ(call("services_restart_all"), std::unexpected(std::string("配置缺失: auth.saved_key (客户端密钥)")));
  EXPECT_EQ(status_events().size(), 3u);
  EXPECT_EQ(states(status())["BrelmLanproxy"], error("配置缺失: auth.saved_key (客户端密钥)"));

  // Only a stop asked for reads Stopped.
  EXPECT_EQ(call("services_stop_all"), json(true));
  EXPECT_EQ(states(status()), kAllStopped);
}

// A single start that fails before anything is launched (a setting or a companion missing) reads
// Error with its cause, as one whose program failed does, until the next start or stop.
TEST_F(ServiceCommands, AStartThatFailsBeforeItLaunchesReadsErrorWithItsCause) {
  struct Case {
    std::string what;
    std::function<void()> arrange;
    std::string command;
    std::string service;
    std::string stop;
  };
  const auto erase = [this](const std::string& key) {
    auto store = desktop_client::shell::open_store(env());
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE((*store)->erase(key).has_value());
  };
  const std::vector<Case> cases{
      {"the client key deleted", [&] { erase("auth.saved_key"); }, "lanproxy_start", "BrelmLanproxy", "lanproxy_stop"},
      {"the client key deleted, restarted", [&] { erase("auth.saved_key"); }, "lanproxy_restart", "BrelmLanproxy",
       "lanproxy_stop"},
      {"the LAN proxy client missing", [&] { fs::remove(dir_ / "res" / "binaries" / "brelm-lanproxy"); },
       "lanproxy_start", "BrelmLanproxy", "lanproxy_stop"},
      {"the MCP proxy missing", [&] { fs::remove(dir_ / "res" / "binaries" / "mcp-proxy"); }, "mcp_proxy_restart",
       "McpProxy", "mcp_proxy_stop"},
      {"the file server missing", [&] { fs::remove(dir_ / "res" / "binaries" / "brelm-file-server"); },
       "file_server_start", "BrelmFileServer", "file_server_stop"},
      {"the runner's port deleted", [&] { erase("setup.agent_port"); }, "veltra_restart", "Veltra", "veltra_stop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sign_in();
    for (auto name : {"brelm-file-server", "brelm-lanproxy", "mcp-proxy"}) {
      const auto link = dir_ / "res" / "binaries" / name;
      if (!fs::is_symlink(link)) fs::create_symlink(BRELM_SERVICE_STANDIN_PATH, link);
    }
    c.arrange();
    const auto answer = call(c.command);
    ASSERT_FALSE(answer.has_value());
    const std::string state = states(status())[c.service];
    EXPECT_TRUE(state.starts_with("Error(")) << state;
    // The cause as the page shows it: the answer, without the tag of its log line.
    std::string cause = answer.error();
    if (cause.starts_with("[")) cause = cause.substr(cause.find("] ") + 2);
    EXPECT_EQ(state, "Error(" + json(cause).dump() + ")");
    EXPECT_EQ(states(status_events().back())[c.service], state);
    EXPECT_EQ(call(c.stop), json(true));
    EXPECT_EQ(states(status())[c.service], "Stopped");
  }
}

// An agent runner that cannot start (its port held by another program) reads as failed, with why,
// until a stop is asked for.
TEST_F(ServiceCommands, ARunnerThatCannotStartReadsAsFailedUntilAStop) {
  sign_in();
  const LoopbackSocket other = listen_loopback({.backlog = 4});
  store_set("setup.agent_port", other.port);
  const auto answer = call("veltra_start");
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().starts_with("启动 Agent Runner 失败: ")) << answer.error();
  EXPECT_EQ(states(status())["Veltra"], "Error(" + nlohmann::json(answer.error()).dump() + ")");
  EXPECT_EQ(states(status_events().back())["Veltra"], states(status())["Veltra"]);
  EXPECT_EQ(call("veltra_stop"), json(true));
  EXPECT_EQ(states(status())["Veltra"], "Stopped");
  ::close(other.fd);
}

TEST_F(ServiceCommands, SingleServiceCommandsReadTheStoreAndReport) {
  // The LAN proxy client has no defaults: each missing value is its own message.
  EXPECT_EQ(call("lanproxy_start"),
            std::unexpected(std::string("配置缺失: lanproxy.server_host (lanproxy服务器地址) - 请先登录以获取服务器配置")));
  store_set("lanproxy.server_host", "relay-a");
  store_set("lanproxy.server_port", 60003);
  EXPECT_EQ(call("lanproxy_start"),
            std::unexpected(std::string("配置缺失: auth.saved_key (客户端密钥) - 请先登录/注册以获取客户端密钥")));
  EXPECT_EQ(status_events().size(), 2u);  // failures are reported too

  sign_in();
  EXPECT_EQ(call("lanproxy_restart"), json(true));
  // The file server starts on the stored port, as the restart of all would start it.
  EXPECT_EQ(call("file_server_start"), json(true));
  EXPECT_EQ(record("brelm-file-server")["env"]["PORT"], std::to_string(file_port_));
  EXPECT_EQ(call("veltra_start"), json(true));
  EXPECT_EQ(call("veltra_start"), json(true));  // the first runner gives way to the second
  EXPECT_EQ(call("veltra_restart"), json(true));
  const std::uint16_t explicit_port = free_loopback_port();
  EXPECT_EQ(call("mcp_proxy_start", {{"configJson", R"({"mcpServers":{"a":{"command":"uvx"}}})"}, {"port", explicit_port}}),
            json(true));
  EXPECT_EQ(states(status()), kAllRunning);
  EXPECT_EQ(states(status_events().back()), kAllRunning);
  const json mcp_args = record("mcp-proxy")["args"];
  EXPECT_EQ(mcp_args[2], std::to_string(explicit_port));

  for (std::string cmd : {"lanproxy_stop", "file_server_stop", "veltra_stop", "mcp_proxy_stop", "veltra_stop"}) {
    EXPECT_EQ(call(cmd), json(true)) << cmd;
  }
  EXPECT_EQ(states(status()), kAllStopped);
  EXPECT_EQ(states(status_events().back()), kAllStopped);
  EXPECT_TRUE(platform::is_port_available(agent_port_));
}

// Each single restart says what it does in its own lines, in order, and synchronises the
// environment only for the start that follows its stop (the runner's restart never does).
TEST_F(ServiceCommands, EachRestartWritesItsLinesAndSyncsOnlyBeforeItsStart) {
  sign_in();
  ctx_->env_sync = [] {
    SPDLOG_INFO("<env_sync>");
    return std::expected<void, std::string>{};
  };
  const struct {
    std::string command;
    std::vector<std::string> lines;
  } cases[] = {
      {"lanproxy_restart",
       {"[Lanproxy] 正在重启服务...", "[Lanproxy] 正在停止当前服务...", "[Lanproxy] 当前服务已停止",
        "[Lanproxy] 等待端口释放 (10ms)...", "[Lanproxy] 正在从 store 重新读取配置并启动...", "<env_sync>",
        "[Lanproxy] 开始读取启动配置...", "[Lanproxy] 重启完成"}},
      {"file_server_restart", {"<env_sync>"}},
      {"veltra_restart", {"[Veltra] 正在重启 Agent Runner...", "[Veltra] Agent Runner 重启完成"}},
      {"mcp_proxy_restart", {"[McpProxy] 正在重启服务...", "<env_sync>", "[McpProxy] 开始读取启动配置..."}},
  };
  std::vector<std::string> watched;
  for (const auto& c : cases) watched.insert(watched.end(), c.lines.begin(), c.lines.end());
  for (const auto& c : cases) {
    std::vector<std::string> seen;
    {
      LogCapture capture(spdlog::level::trace, "%v");
      EXPECT_EQ(call(c.command), json(true)) << c.command;
      for (const auto& line : capture.lines()) {
        if (std::find(watched.begin(), watched.end(), line) != watched.end()) seen.push_back(line);
      }
    }
    EXPECT_EQ(seen, c.lines) << c.command;
  }
}

// The restart, the stop and the status of all services write their lines in the services' fixed
// order (the restart's and the stop's steps counted), the restart's readings of the store under
// its own prefix; a single start reads under its service's tag.
TEST_F(ServiceCommands, EveryWalkAndEveryStartWritesItsLinesInOrder) {
  sign_in();
  // The commands' lines (the default logger's) and the supervisor's, in the order written.
  LogCapture log(spdlog::level::trace, "%n %v");
  log.include_target(svc::kServiceLogTarget);
  using Lines = std::vector<std::string>;
  auto join = [](std::initializer_list<Lines> parts) {
    Lines out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // {dir}, {agent_port}, {file_port}, {mcp_port} stand for this test's values.
  const std::string runner_config =
      "VeltraAgentRunnerConfig { projects_dir: \"{dir}/ws/computer-project-workspace\", app_data_dir: "
      "Some(\"{dir}/data/com.brelm.agent-desktop-client\"), api_key: None, api_base_url: \"https://api.anthropic.com\", "
      "default_model: \"claude-sonnet-4-20250514\", proxy_port: 60002, backend_port: {agent_port}, mcp_server_port: "
      "60004, mcp_proxy_log_dir: None }";
  const Lines all_stopped{"[Services] 文件服务已停止", "[Services] 代理服务已停止", "[Services] Agent 服务状态: Stopped",
                          "[Services] MCP Proxy 已停止"};
  const Lines stop_all{"[Services] ========== 停止所有服务 ==========",
                       "[Services] 1/4 停止 Agent 服务 (veltra)...",
                       "[Services]   - Agent 服务已停止",
                       "[Services] 2/4 停止文件服务 (brelm-file-server)...",
                       "[Services]   - 文件服务已停止",
                       "[Services] 3/4 停止代理服务 (brelm-lanproxy)...",
                       "[Services]   - 代理服务已停止",
                       "[Services] 4/4 停止 MCP Proxy 服务...",
                       "[Services]   - MCP Proxy 已停止",
                       "[Services] ========== 所有服务停止完成 =========="};
  const Lines file_server_config{"file_server 可执行文件路径: {dir}/res/binaries/brelm-file-server",
                                 "找到 file_server_port: {file_port}",
                                 "file_server_config:",
                                 "  env: production",
                                 "  init_project_dir: {dir}/ws/project_init",
                                 "  upload_project_dir: {dir}/ws/project_zips",
                                 "  project_source_dir: {dir}/ws/project_workspace",
                                 "  dist_target_dir: {dir}/ws/project_nginx",
                                 "  log_base_dir: {dir}/data/com.brelm.agent-desktop-client/logs/project_logs",
                                 "  computer_workspace_dir: {dir}/ws/computer-project-workspace",
                                 "  computer_log_dir: {dir}/data/com.brelm.agent-desktop-client/logs/computer_logs",
                                 "  capture_output_to_log: true"};
  const Lines lanproxy_host_and_port{"找到 lanproxy.server_host:  https://relay-a ", "处理后的服务器地址: relay-a",
                                     "找到 lanproxy.server_port: 60003"};
  auto tagged = [](const std::string& tag, const Lines& lines) {
    Lines out;
    for (const auto& l : lines) out.push_back(tag + l);
    return out;
  };
  // The restart up to its reading of the client key.
  const Lines restart_to_the_key = join({
      {"[Services] ========== 开始重启所有服务 ==========", "[Services] 1/5 停止所有服务..."},
      stop_all,
      {"[Services] 所有服务已停止", "[Services] 2/5 启动 Agent 服务 (veltra)...", "[Services]   - 找到 agent_port: {agent_port}",
       "[Services]   - 创建 VeltraAgentRunner 配置: " + runner_config, "[Services]   - Agent 服务启动命令已发送",
       "[Services] 3/5 启动文件服务 (brelm-file-server)..."},
      tagged("[Services]   - ", file_server_config),
      {"[Services]   - 文件服务启动命令已发送", "[Services] 4/5 启动代理服务 (brelm-lanproxy)..."},
      tagged("[Services]   - ", lanproxy_host_and_port),
  });
  const Lines runner_reading{"[Veltra] 找到 agent_port: {agent_port}", "[Veltra] 找到 agent_port: {agent_port}",
                             "[Veltra] 找到 workspace_dir: {dir}/ws", "[Veltra] 创建 VeltraAgentRunner 配置: " + runner_config};

  enum class From { both_layers, commands };
  const struct {
    std::string command;
    json args;
    std::string prefix;  // the lines that count: those that begin with it
    From from;
    Lines lines;
    std::string fails = {};  // the answer's text; empty: it succeeds
    std::string erase = {};  // a store key erased before the call
  } cases[] = {
      {"services_status_all", json::object(), "[Services]", From::both_layers, all_stopped},
      {"services_restart_all", {{"mcpProxyConfig", R"({"mcpServers":{}})"}}, "[Services]", From::both_layers,
       join({restart_to_the_key,
             {"[Services]   - 找到 client_key: abcd****efgh",
              "[Services]   - lanproxy 可执行文件路径: {dir}/res/binaries/brelm-lanproxy",
              "[Services]   - 服务器地址: relay-a:60003", "[Services]   - 代理服务启动命令已发送",
              "[Services] 5/5 启动 MCP Proxy 服务...", "[Services]   - 找到 mcp_proxy_port: {mcp_port}",
              "[Services]   - 使用传入的 MCP Proxy 配置", "[Services]   - mcp-proxy 可执行文件: {dir}/res/binaries/mcp-proxy",
              "[Services]   - MCP Proxy 启动命令已发送", "[Services] ========== 所有服务重启命令已发送 ==========",
              "[Services] 文件服务运行中", "[Services] 代理服务运行中, PID: Some(<pid>)", "[Services] Agent 服务状态: Running",
              "[Services] MCP Proxy 运行中, PID: Some(<pid>)"}})},
      {"services_stop_all", json::object(), "[Services]", From::both_layers, join({stop_all, all_stopped})},
      {"lanproxy_start", json::object(), "[Lanproxy] ", From::commands,
       join({{"[Lanproxy] 开始读取启动配置..."}, tagged("[Lanproxy] ", lanproxy_host_and_port),
             {"[Lanproxy] 找到 client_key: abcd****efgh",
              "[Lanproxy] lanproxy 可执行文件路径: {dir}/res/binaries/brelm-lanproxy",
              "[Lanproxy] 服务器地址: relay-a:60003"}})},
      {"file_server_start", json::object(), "[FileServer] ", From::commands, tagged("[FileServer] ", file_server_config)},
      {"veltra_start", json::object(), "[Veltra] ", From::commands, runner_reading},
      {"veltra_start", json::object(), "[Veltra] ", From::commands,
       join({runner_reading, {"[Veltra] 停止旧的 VeltraAgentRunner..."}})},
      {"mcp_proxy_start", {{"configJson", R"({"mcpServers":{}})"}}, "[McpProxy] ", From::commands,
       {"[McpProxy] 开始读取启动配置...", "[McpProxy] 找到 mcp_proxy_port: {mcp_port}",
        "[McpProxy] mcp-proxy 可执行文件: {dir}/res/binaries/mcp-proxy"}},
      {"services_status_all", json::object(), "[Services]", From::both_layers,
       {"[Services] 文件服务运行中", "[Services] 代理服务运行中, PID: Some(<pid>)", "[Services] Agent 服务状态: Running",
        "[Services] MCP Proxy 运行中, PID: Some(<pid>)"}},
      // A failing step ends the restart: what it started keeps running.
      {"services_restart_all", json::object(), "[Services]", From::both_layers,
       join({restart_to_the_key,
             {"[Services]   - 配置缺失: auth.saved_key (客户端密钥)", "[Services] 文件服务运行中",
              "[Services] 代理服务状态: Error(\"配置缺失: auth.saved_key (客户端密钥)\")",
              "[Services] Agent 服务状态: Running",
              "[Services] MCP Proxy 状态: Error(\"未启动: 重启所有服务时代理服务启动失败\")"}}),
       "配置缺失: auth.saved_key (客户端密钥)", "auth.saved_key"},
  };
  auto fill = [&](std::string line) {
    for (const auto& [name, value] :
         std::vector<std::pair<std::string, std::string>>{{"{dir}", dir_.string()},
                                                          {"{agent_port}", std::to_string(agent_port_)},
                                                          {"{file_port}", std::to_string(file_port_)},
                                                          {"{mcp_port}", std::to_string(mcp_port_)}}) {
      for (auto at = line.find(name); at != std::string::npos; at = line.find(name, at + value.size())) {
        line.replace(at, name.size(), value);
      }
    }
    return line;
  };
  const std::regex pid(R"(PID: Some\(\d+\))");
  for (const auto& c : cases) {
    if (!c.erase.empty()) {
      auto store = desktop_client::shell::open_store(env());
      ASSERT_TRUE(store.has_value());
      ASSERT_EQ((*store)->erase(c.erase), true);
    }
    const std::size_t before = log.lines().size();
    const auto answer = call(c.command, c.args);
    if (c.fails.empty()) {
      EXPECT_TRUE(answer.has_value()) << c.command << ": " << answer.error();
    } else {
      EXPECT_EQ(answer, std::unexpected(c.fails)) << c.command;
    }
    const auto all = log.lines();
    // One text of lines, so that a failure shows the difference line by line.
    std::string seen;
    for (std::size_t i = before; i < all.size(); ++i) {
      const auto blank = all[i].find(' ');
      const std::string logger = all[i].substr(0, blank);
      const std::string text = std::regex_replace(all[i].substr(blank + 1), pid, "PID: Some(<pid>)");
      if (text.starts_with(c.prefix) && (c.from == From::both_layers || logger == "capture")) seen += text + "\n";
    }
    std::string want;
    for (const auto& l : c.lines) want += fill(l) + "\n";
    EXPECT_EQ(seen, want) << c.command;
  }
}

// The MCP proxy's configuration goes to it as one argument, which Linux takes only below 128 KiB:
// a larger one is refused in words before anything runs, whether given or stored.
TEST_F(ServiceCommands, AnMcpConfigurationOf128KiBOrMoreIsRefusedBeforeItRuns) {
  sign_in();
  auto config_of = [](std::size_t bytes) {
    const std::string head = R"({"mcpServers":{},"pad":")";
    return head + std::string(bytes - head.size() - 2, 'x') + "\"}";
  };
  struct Case {
    std::string name;
    std::size_t bytes;
    bool stored;  // read from the store by a restart of all; else given to mcp_proxy_start
    bool starts;
  };
  for (const Case& c : std::vector<Case>{{"given, 128 KiB", 128 * 1024, false, false},
                                         {"stored, 200 KiB", 200 * 1024, true, false},
                                         {"given, one byte below 128 KiB", 128 * 1024 - 1, false, true}}) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "mcp-proxy.record.json");
    const std::string config = config_of(c.bytes);
    ASSERT_EQ(config.size(), c.bytes);
    desktop_client::shell::CommandResult r;
    if (c.stored) {
      store_set("setup.mcp_proxy_config", config);
      r = call("services_restart_all");
    } else {
      r = call("mcp_proxy_start", {{"configJson", config}, {"port", mcp_port_}});
    }
    if (c.starts) {
      EXPECT_EQ(r, json(true));
      const json args = record("mcp-proxy")["args"];
      EXPECT_NE(std::find(args.begin(), args.end(), json(config)), args.end());
    } else {
      EXPECT_EQ(r, std::unexpected("MCP Proxy 配置过大: " + std::to_string(c.bytes) + " 字节，最多 131071 字节（128 KiB）"));
      EXPECT_EQ(record("mcp-proxy"), nullptr);  // never started
    }
    EXPECT_EQ(call("services_stop_all"), json(true));
  }
}

TEST_F(ServiceCommands, AStopThatComesDuringARestartWins) {
  sign_in();
  std::promise<desktop_client::shell::CommandResult> restart;
  commands::Dispatcher dispatcher(ctx_);
  dispatcher.dispatch_command("services_restart_all", json::object(),
                              [&](desktop_client::shell::CommandResult r) { restart.set_value(std::move(r)); });
  // Once the restart is under way, the page asks to stop everything.
  ASSERT_TRUE(eventually([&] { return states(status())["Veltra"] == "Running"; }));
  EXPECT_EQ(call("services_stop_all"), json(true));
  auto restarted = restart.get_future().get();
  if (!restarted) {
    EXPECT_EQ(restarted.error(), "服务重启已取消: 收到停止所有服务的请求");
  }
  EXPECT_EQ(states(status()), kAllStopped);

  // The tray's restart after the program was asked to end starts nothing.
  commands::ServiceSupervisor control(ctx_);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(control.restart_all_services(stop.get_token()).has_value());
  EXPECT_EQ(control.any_service_running(std::chrono::seconds(30)), false);
  EXPECT_TRUE(control.restart_all_services(std::stop_source().get_token()).has_value());
  EXPECT_EQ(control.any_service_running(std::chrono::seconds(30)), true);
  EXPECT_TRUE(control.stop_all_services().has_value());
  EXPECT_EQ(states(status_events().back()), kAllStopped);
}

// What the page gets back from calls sent in one go, in the order they were sent.
class Answers {
 public:
  commands::Dispatcher* dispatcher = nullptr;
  std::size_t send(const std::string& name, const json& args = json::object()) {
    std::size_t i = 0;
    {
      std::lock_guard lock(mu_);
      i = results_.size();
      results_.emplace_back();
    }
    dispatcher->dispatch_command(name, args, [this, i](desktop_client::shell::CommandResult r) {
      std::lock_guard lock(mu_);
      results_[i] = std::move(r);
      ++answered_;
    });
    return i;
  }
  std::optional<desktop_client::shell::CommandResult> at(std::size_t i) {
    std::lock_guard lock(mu_);
    return results_[i];
  }
  std::size_t answered() {
    std::lock_guard lock(mu_);
    return answered_;
  }
  std::size_t sent() {
    std::lock_guard lock(mu_);
    return results_.size();
  }

 private:
  std::mutex mu_;
  std::deque<std::optional<desktop_client::shell::CommandResult>> results_;
  std::size_t answered_ = 0;
};

// Restarts and stops of all services sent back to back are carried out in the order sent: the last
// one decides, and every restart that a later stop supersedes gives up.
TEST_F(ServiceCommands, RestartsAndStopsSentBackToBackEndAsTheLastOneSays) {
  sign_in();
  struct Case {
    int requests;  // odd: the first and the last are of the same kind
    bool ends_with_restart;
    json final_states;
  };
  for (const auto& c : {Case{41, true, kAllRunning}, Case{21, false, kAllStopped}}) {
    commands::Dispatcher dispatcher(ctx_);
    Answers answers;
    answers.dispatcher = &dispatcher;
    // Alternating requests sent from the page's thread in one go.
    for (int i = 0; i < c.requests; ++i) {
      const bool restart = (i % 2 == 0) == c.ends_with_restart;
      answers.send(restart ? "services_restart_all" : "services_stop_all");
    }
    ASSERT_TRUE(eventually([&] { return answers.answered() == answers.sent(); }));
    for (std::size_t i = 0; i < answers.sent(); ++i) {
      auto r = *answers.at(i);
      if (!r) {
        EXPECT_EQ(r.error(), "服务重启已取消: 收到停止所有服务的请求") << "request " << i;
      }
    }
    EXPECT_EQ(*answers.at(answers.sent() - 1), json(true));
    EXPECT_EQ(states(status()), c.final_states);
    EXPECT_EQ(states(status_events().back()), c.final_states) << "the last event tells the outcome";
  }
}

// A stop of one service sent while its own start or restart waits for a program that never gets
// ready cuts that start short, as a stop of all does: the start gives up at the stop and says so,
// not when its readiness wait runs out.
TEST_F(ServiceCommands, ASingleStopCutsItsServicesSlowStartShort) {
  sign_in();
  struct Case {
    std::string role, service, start, stop, answer, tag;
  };
  const std::vector<Case> cases{
      {"brelm-file-server", "BrelmFileServer", "file_server_start", "file_server_stop",
       "服务启动已取消: 收到停止该服务的请求", "FileServer"},
      {"brelm-file-server", "BrelmFileServer", "file_server_restart", "file_server_stop",
       "服务重启已取消: 收到停止该服务的请求", "FileServer"},
      {"mcp-proxy", "McpProxy", "mcp_proxy_start", "mcp_proxy_stop", "服务启动已取消: 收到停止该服务的请求", "McpProxy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    LogCapture log(spdlog::level::info, "%v");
    log.include_target(svc::kServiceLogTarget);
    json control{{"pid_file", svc::file_server_pid_file(env()).string()}, {c.role, {{"mode", "never"}}}};
    std::ofstream(dir_ / "standin.json") << control.dump();
    fs::remove(dir_ / (c.role + ".record.json"));
    commands::Dispatcher dispatcher(ctx_);
    Answers answers;
    answers.dispatcher = &dispatcher;
    const auto started = answers.send(c.start);
    // Its program runs and the start waits for its port.
    ASSERT_TRUE(eventually([&] { return !record(c.role).is_null(); }, std::chrono::minutes(1)));
    EXPECT_EQ(states(status())[c.service], "Starting");
    EXPECT_EQ(call(c.stop), json(true));
    ASSERT_TRUE(eventually([&] { return answers.at(started).has_value(); }, std::chrono::minutes(1)));
    EXPECT_EQ(*answers.at(started), std::unexpected(c.answer));
    EXPECT_EQ(states(status())[c.service], "Stopped");
    EXPECT_EQ(log.count("[" + c.tag + "] 端口就绪检查失败"), 0u) << log.text();
    EXPECT_EQ(log.count("[" + c.tag + "] 健康检查失败"), 0u) << log.text();
  }
}

// A single stop or restart that a stop of all services supersedes says so in its own words.
TEST_F(ServiceCommands, SupersededSingleOperationsAnswerInTheirOwnWords) {
  sign_in();
  json control{{"pid_file", svc::file_server_pid_file(env()).string()}, {"mcp-proxy", {{"mode", "never"}}}};
  std::ofstream(dir_ / "standin.json") << control.dump();
  commands::Dispatcher dispatcher(ctx_);
  Answers answers;
  answers.dispatcher = &dispatcher;
  const auto restart_all = answers.send("services_restart_all");
  // The restart holds the line while it waits for the MCP proxy; these wait behind it.
  ASSERT_TRUE(eventually([&] { return !record("mcp-proxy").is_null(); }, std::chrono::minutes(1)));
  const auto stop = answers.send("lanproxy_stop");
  const auto restart = answers.send("lanproxy_restart");
  const auto start = answers.send("lanproxy_start");
  EXPECT_EQ(call("services_stop_all"), json(true));
  ASSERT_TRUE(eventually([&] { return answers.answered() == answers.sent(); }));
  EXPECT_EQ(*answers.at(restart_all), std::unexpected(std::string("服务重启已取消: 收到停止所有服务的请求")));
  EXPECT_EQ(*answers.at(stop), std::unexpected(std::string("服务停止已取消: 收到停止所有服务的请求")));
  EXPECT_EQ(*answers.at(restart), std::unexpected(std::string("服务重启已取消: 收到停止所有服务的请求")));
  EXPECT_EQ(*answers.at(start), std::unexpected(std::string("服务启动已取消: 收到停止所有服务的请求")));
  EXPECT_EQ(states(status()), kAllStopped);
}

// The shell's stop (close, quit, exit, a signal) is one more request in the same line.
TEST_F(ServiceCommands, TheShellsStopComesAfterTheRestartsSentBeforeIt) {
  sign_in();
  commands::Dispatcher dispatcher(ctx_);
  Answers answers;
  answers.dispatcher = &dispatcher;
  for (int i = 0; i < 5; ++i) answers.send("services_restart_all");
  commands::ServiceSupervisor control(ctx_);
  EXPECT_TRUE(control.stop_all_services().has_value());
  ASSERT_TRUE(eventually([&] { return answers.answered() == answers.sent(); }));
  EXPECT_EQ(states(status()), kAllStopped);
  // A restart sent after the stop runs after it.
  EXPECT_EQ(call("services_restart_all"), json(true));
  EXPECT_EQ(states(status()), kAllRunning);
}

// The MCP proxy's package preparation of a restart runs with no lock of the services held, and a
// stop wins at once: it ends the preparation (and its npm run) instead of waiting for it.
class StopDuringPreparation : public ServiceCommands {
 protected:
  void SetUp() override {
    ServiceCommands::SetUp();
    write_program(dir_ / "res" / "resources" / "node" / "bin" / "npm", kFakeNpm);
    npm_log_ = dir_ / "npm.log";
    set_env("FAKE_NPM_LOG", npm_log_.string());
    set_env("BRELM_NPM_REGISTRY", "http://127.0.0.1:9/");
    set_env("FAKE_NPM_LATEST", "1.0.0");
    set_env("FAKE_NPM_SLEEP", "300");  // hangs far longer than any test waits
    ctx_->npm.packages = commands::private_prefix_packages(ctx_);
    sign_in();
    store_set("setup.mcp_proxy_config", R"({"mcpServers":{"tool":{"command":"npx","args":["-y","slow-tool"]}}})");
  }

  bool npm_running() {
    std::error_code ec;
    return fs::exists(fs::path(npm_log_.string() + ".running"), ec);
  }
  // Fake npm processes of this test still alive (their environment names this test's folder).
  std::size_t npm_processes() {
    std::size_t n = 0;
    for (auto& e : table_->own_processes()) {
      const std::string cmdline = brelm::test::read_proc_file("/proc/" + std::to_string(e.pid) + "/cmdline");
      if (cmdline.find("npm") != std::string::npos || cmdline.find("sleep") != std::string::npos) ++n;
    }
    return n;
  }

  fs::path npm_log_;
};

TEST_F(StopDuringPreparation, AStopOfAnyKindEndsTheRestartsPreparationAtOnce) {
  enum class Stop { page, shell, tray_exit };
  for (Stop how : {Stop::page, Stop::shell, Stop::tray_exit}) {
    SCOPED_TRACE(static_cast<int>(how));
    commands::Dispatcher dispatcher(ctx_);
    commands::ServiceSupervisor control(ctx_);
    std::promise<std::expected<void, std::string>> restarted;
    std::stop_source exit_requested;
    std::thread tray;
    if (how == Stop::tray_exit) {
      tray = std::thread([&] { restarted.set_value(control.restart_all_services(exit_requested.get_token())); });
    } else {
      dispatcher.dispatch_command("services_restart_all", json::object(), [&](desktop_client::shell::CommandResult r) {
        restarted.set_value(r ? std::expected<void, std::string>{} : std::unexpected(r.error()));
      });
    }
    // The restart is in its preparation, npm hanging; the services started so far are answered for,
    // and the one it prepares reads Starting.
    ASSERT_TRUE(eventually([&] { return npm_running(); }));
    EXPECT_EQ(states(status())["Veltra"], "Running");
    EXPECT_EQ(states(status())["McpProxy"], "Starting");

    switch (how) {
      case Stop::page: EXPECT_EQ(call("services_stop_all"), json(true)); break;
      case Stop::shell: EXPECT_TRUE(control.stop_all_services().has_value()); break;
      case Stop::tray_exit: exit_requested.request_stop(); break;
    }
    auto future = restarted.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the stop did not win";
    EXPECT_EQ(future.get(), std::unexpected(std::string("服务重启已取消: 收到停止所有服务的请求")));
    if (tray.joinable()) tray.join();
    if (how == Stop::tray_exit) {
      EXPECT_TRUE(control.stop_all_services().has_value());
    }
    EXPECT_EQ(states(status()), kAllStopped);
    EXPECT_TRUE(eventually([&] { return npm_processes() == 0; })) << "the hanging npm run was ended";
    std::error_code ec;
    fs::remove(fs::path(npm_log_.string() + ".running"), ec);
  }
}

// A single start reads Starting from the moment it is asked, also while it prepares the MCP
// proxy's packages; a stop of the service ends the preparation at once.
TEST_F(StopDuringPreparation, ASingleStartReadsStartingInItsPreparationAndItsStopEndsIt) {
  commands::Dispatcher dispatcher(ctx_);
  Answers answers;
  answers.dispatcher = &dispatcher;
  const auto started = answers.send("mcp_proxy_start");
  ASSERT_TRUE(eventually([&] { return npm_running(); }));
  EXPECT_EQ(states(status())["McpProxy"], "Starting");
  EXPECT_EQ(states(status())["BrelmLanproxy"], "Stopped");
  EXPECT_EQ(call("mcp_proxy_stop"), json(true));
  ASSERT_TRUE(eventually([&] { return answers.at(started).has_value(); }, std::chrono::minutes(1)));
  EXPECT_EQ(*answers.at(started), std::unexpected(std::string("服务启动已取消: 收到停止该服务的请求")));
  EXPECT_EQ(states(status())["McpProxy"], "Stopped");
  EXPECT_TRUE(eventually([&] { return npm_processes() == 0; })) << "the hanging npm run was ended";
}

// The program's end: command tasks suspended in the services' line (one holding its turn in the
// MCP preparation, others waiting behind it) are cancelled and drained while their threads still
// run; each is answered, and later calls are refused.
TEST_F(StopDuringPreparation, TheEndCancelsAndDrainsCommandTasksHoldingTheLine) {
  commands::Dispatcher dispatcher(ctx_);
  Answers answers;
  answers.dispatcher = &dispatcher;
  answers.send("services_restart_all");
  ASSERT_TRUE(eventually([&] { return npm_running(); }));
  answers.send("services_restart_all");
  answers.send("veltra_restart");
  answers.send("dependency_check", {{"name", "no-such-tool"}});

  EXPECT_TRUE(commands::shutdown_command_tasks(*ctx_, std::chrono::seconds(30)));
  EXPECT_EQ(ctx_->tasks->running(), 0u);
  ASSERT_EQ(answers.answered(), answers.sent()) << "every task answered before its pool goes";
  EXPECT_FALSE(answers.at(0)->has_value()) << "the suspended restart was cancelled";

  answers.send("services_status_all");
  EXPECT_EQ(*answers.at(4), std::unexpected(std::string("程序正在退出，命令未执行")));

  // What the restart started is stopped by the shell's own stop, which needs no command task.
  EXPECT_TRUE(commands::ServiceSupervisor(ctx_).stop_all_services().has_value());
  services_used_ = false;
  EXPECT_TRUE(eventually([&] { return npm_processes() == 0; }));
}

// A flood of queued commands (detections here) queues on its own: status reads, service
// operations and inline commands are answered while every queued one is still held up, and only
// a few run at once.
TEST_F(ServiceCommands, QueuedCommandsQueueWhileLightOnesAreAnswered) {
  const fs::path bin = dir_ / "slowbin";
  const fs::path log = dir_ / "git.log";
  const fs::path release = dir_ / "release";
  write_program(bin / "git", "#!/bin/sh\necho start >> \"$SLOW_LOG\"\n"
                             "while [ ! -e \"$SLOW_RELEASE\" ]; do sleep 0.05; done\n"
                             "echo end >> \"$SLOW_LOG\"\necho 'git version 2.40.1'\n");
  set_env("PATH", bin.string() + ":/usr/bin:/bin");
  set_env("SLOW_LOG", log.string());
  set_env("SLOW_RELEASE", release.string());
  auto lines = [&] {
    std::vector<std::string> out;
    std::ifstream in(log);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  };

  commands::Dispatcher dispatcher(ctx_);
  Answers answers;
  answers.dispatcher = &dispatcher;
  constexpr std::size_t kHeavy = 12;
  for (std::size_t i = 0; i < kHeavy; ++i) answers.send("dependency_check", {{"name", "git"}});
  ASSERT_TRUE(eventually([&] { return lines().size() == commands::kDetectionsAtOnce; }));

  // The light calls, sent after the whole flood, are answered while it is held up.
  const auto status = answers.send("services_status_all");
  const auto stop = answers.send("services_stop_all");
  ASSERT_TRUE(eventually([&] { return answers.at(status).has_value() && answers.at(stop).has_value(); }));
  EXPECT_EQ(states(**answers.at(status)), kAllStopped);
  EXPECT_EQ(*answers.at(stop), json(true));
  bool greeted = false;
  dispatcher.dispatch_command("system_greet", {{"name", "a"}},
                              [&](desktop_client::shell::CommandResult r) { greeted = r.has_value(); });
  EXPECT_TRUE(greeted);
  for (std::size_t i = 0; i < kHeavy; ++i) EXPECT_FALSE(answers.at(i).has_value()) << "heavy " << i;

  std::ofstream(release).put('\n');
  ASSERT_TRUE(eventually([&] { return answers.answered() == answers.sent(); }));
  for (std::size_t i = 0; i < kHeavy; ++i) {
    ASSERT_TRUE(answers.at(i)->has_value()) << answers.at(i)->error();
    EXPECT_EQ((**answers.at(i))["version"], "2.40.1");
  }
  // Never more than the bound of probes at once.
  int inside = 0, most = 0;
  for (const auto& l : lines()) {
    inside += l == "start" ? 1 : -1;
    most = std::max(most, inside);
  }
  EXPECT_EQ(lines().size(), 2 * kHeavy);
  EXPECT_LE(most, static_cast<int>(commands::kDetectionsAtOnce));
}

// ---- hostile companions ----

// What an outside program may do to the program that runs it, one row each, through the page's
// commands: listen only much later (or hand over to a daemon that does), end by itself with exit
// code 0, fail at once, never become ready, flood its output, write terminal escapes, and keep its
// PID file where a file server keeps it.
struct Hostile {
  std::string name;
  std::string role;     // the stand-in's role
  std::string service;  // its ServiceType's name
  json control;         // the role's part of standin.json
  std::string command;  // what the page calls
  // A stop of all services sent while the start waits for it (it reads Starting meanwhile).
  bool stop_while_starting = false;
  // The command's answer: true, or its error text ({file_port} and {mcp_port} stand for the ports).
  json answer = true;
  bool end_it = false;  // then the companion ends by itself with exit code 0
  std::string state;    // the service's state as the page reads it in the end
  enum class Log { none, flood, escapes } log = Log::none;
  bool pid_file_in_temp = false;  // the stand-in writes its PID file where TEMP leads
  bool exits_at_once = false;     // the program is /bin/false, which exits before its first look
};

void PrintTo(const Hostile& row, std::ostream* out) { *out << row.name; }

const std::string kRestartCancelledText = "服务重启已取消: 收到停止所有服务的请求";
const std::string kStartCancelledText = "服务启动已取消: 收到停止所有服务的请求";
constexpr int kFloodLines = 200000;
// Raw control characters of every kind, and a tab, which stays.
const std::string kEscapes = std::string("title\x1b]0;pwned\x07 bell\x07 cr\rforged nul") + '\0' +
                             " bs\x08 del\x7f c1\xc2\x9b tab\tend clear\x1b[2J";
const std::string kEscapesLogged =
    "title\\x1b]0;pwned\\x07 bell\\x07 cr\\rforged nul\\x00 bs\\x08 del\\x7f c1\\u{009b} tab\tend clear\\x1b[2J";

std::vector<Hostile> hostile_companions() {
  const json never{{"mode", "never"}};
  const json end_on_file{{"end_when", "end-now"}};
  return {
      {"SlowFileServerStopAll", "brelm-file-server", "BrelmFileServer", never, "services_restart_all", true,
       kRestartCancelledText, false, "Stopped"},
      {"SlowDaemonHandOverStopAll", "brelm-file-server", "BrelmFileServer",
       {{"mode", "daemon_session"}, {"delay_ms", 600000}}, "services_restart_all", true, kRestartCancelledText, false,
       "Stopped"},
      {"SlowMcpProxyStopAll", "mcp-proxy", "McpProxy", never, "services_restart_all", true, kRestartCancelledText,
       false, "Stopped"},
      {"SlowMcpProxyAloneStopAll", "mcp-proxy", "McpProxy", never, "mcp_proxy_start", true, kStartCancelledText,
       false, "Stopped"},
      {"FileServerNeverReady", "brelm-file-server", "BrelmFileServer", never, "file_server_start", false,
       "文件服务端口就绪超时: 等待 10s 后 127.0.0.1:{file_port} 仍未就绪", false,
       R"(Error("文件服务端口就绪超时: 等待 10s 后 127.0.0.1:{file_port} 仍未就绪"))"},
      {"FileServerEndsWithZero", "brelm-file-server", "BrelmFileServer", end_on_file, "services_restart_all", false,
       true, true, R"(Error("服务进程已自行结束"))"},
      {"FileServerDaemonEndsWithZero", "brelm-file-server", "BrelmFileServer",
       {{"mode", "daemon_group"}, {"end_when", "end-now"}}, "services_restart_all", false, true, true,
       R"(Error("服务进程已自行结束"))"},
      {"LanproxyEndsWithZero", "brelm-lanproxy", "BrelmLanproxy", end_on_file, "services_restart_all", false, true,
       true, R"(Error("exit code 0"))"},
      {"McpProxyEndsWithZero", "mcp-proxy", "McpProxy", end_on_file, "services_restart_all", false, true, true,
       R"(Error("exit code 0"))"},
      {"FileServerFailsAtOnce", "brelm-file-server", "BrelmFileServer", {{"mode", "exit"}}, "services_restart_all",
       false, "[FileServer] 进程启动后立即退出，请检查配置或 brelm-file-server 可执行文件", false,
       R"(Error("进程启动后立即退出，请检查配置或 brelm-file-server 可执行文件"))"},
      {"LanproxyFailsAtOnce", "brelm-lanproxy", "BrelmLanproxy", json::object(), "services_restart_all", false,
       "[Lanproxy] 进程启动后立即退出，请检查配置", false, R"(Error("进程启动后立即退出，请检查配置"))", Hostile::Log::none,
       false, true},
      {"McpProxyFailsAtOnce", "mcp-proxy", "McpProxy", {{"mode", "exit"}}, "services_restart_all", false,
       "[McpProxy] 进程启动后立即退出，请检查配置或 mcp-proxy 可执行文件", false,
       R"(Error("进程启动后立即退出，请检查配置或 mcp-proxy 可执行文件"))"},
      {"McpProxyFloods", "mcp-proxy", "McpProxy", {{"flood_lines", kFloodLines}}, "services_restart_all", false, true,
       false, "Running", Hostile::Log::flood},
      {"FileServerFloods", "brelm-file-server", "BrelmFileServer", {{"flood_lines", kFloodLines}},
       "services_restart_all", false, true, false, "Running", Hostile::Log::flood},
      {"LanproxyWritesEscapes", "brelm-lanproxy", "BrelmLanproxy", {{"say", kEscapes}}, "services_restart_all", false,
       true, false, "Running", Hostile::Log::escapes},
      {"McpProxyWritesEscapes", "mcp-proxy", "McpProxy", {{"say", kEscapes}}, "services_restart_all", false, true,
       false, "Running", Hostile::Log::escapes},
      {"FileServerKeepsItsPidFileUnderTemp", "brelm-file-server", "BrelmFileServer", {{"mode", "daemon_session"}},
       "services_restart_all", false, true, false, "Running", Hostile::Log::none, true},
  };
}

class HostileCompanions : public ServiceCommands, public ::testing::WithParamInterface<Hostile> {
 protected:
  void SetUp() override {
    ServiceCommands::SetUp();
    // Under the guard, as beside the installed program: it watches what a start hands over to.
    platform::set_default_process_guard(fs::path(BRELM_PROCESS_GUARD_PATH));
  }
  void TearDown() override {
    ServiceCommands::TearDown();
    platform::set_default_process_guard(std::nullopt);
  }

  std::string fill(std::string text) const {
    for (const auto& [name, port] : {std::pair{"{file_port}", file_port_}, std::pair{"{mcp_port}", mcp_port_}}) {
      for (auto at = text.find(name); at != std::string::npos; at = text.find(name)) {
        text.replace(at, std::string(name).size(), std::to_string(port));
      }
    }
    return text;
  }
};

TEST_P(HostileCompanions, TheProgramStaysInCharge) {
  const Hostile& row = GetParam();
  sign_in();
  LogCapture log(spdlog::level::info, "%v");
  log.include_target(svc::kServiceLogTarget);
  json control = json::object();
  if (!row.pid_file_in_temp) control["pid_file"] = svc::file_server_pid_file(env()).string();
  control[row.role] = row.control;
  std::ofstream(dir_ / "standin.json") << control.dump();
  if (row.exits_at_once) {
    fs::remove(dir_ / "res" / "binaries" / row.role);
    fs::create_symlink("/bin/false", dir_ / "res" / "binaries" / row.role);
  }
  const auto began = std::chrono::steady_clock::now();

  auto answer = std::make_shared<std::promise<desktop_client::shell::CommandResult>>();
  commands::Dispatcher dispatcher(ctx_);
  dispatcher.dispatch_command(row.command, json::object(),
                              [answer](desktop_client::shell::CommandResult r) { answer->set_value(std::move(r)); });
  if (row.stop_while_starting) {
    // Its program runs; while its start has not seen it ready, the service reads Starting, never
    // Running.
    ASSERT_TRUE(eventually([&] { return !record(row.role).is_null(); }, std::chrono::minutes(1)));
    EXPECT_EQ(states(status())[row.service], "Starting");
    EXPECT_EQ(call("services_stop_all"), json(true));
  }
  auto future = answer->get_future();
  ASSERT_EQ(future.wait_for(std::chrono::minutes(2)), std::future_status::ready);
  const auto got = future.get();
  if (row.answer == json(true)) {
    EXPECT_EQ(got, json(true)) << (got ? std::string() : got.error());
  } else {
    EXPECT_EQ(got, std::unexpected(fill(row.answer.get<std::string>())));
  }
  const std::string tag = row.role == "mcp-proxy" ? "McpProxy" : row.role == "brelm-lanproxy" ? "Lanproxy" : "FileServer";
  if (row.stop_while_starting) {
    // The start gave up at the stop, not when its own wait ran out.
    EXPECT_EQ(log.count("[" + tag + "] 启动已放弃: 之后的启动或停止操作已取代它"), 1u) << log.text();
    EXPECT_EQ(log.count("[" + tag + "] 端口就绪检查失败"), 0u) << log.text();
    EXPECT_EQ(log.count("[" + tag + "] 健康检查失败"), 0u) << log.text();
  }
  if (row.end_it) std::ofstream(dir_ / "end-now") << "now\n";
  std::string state;
  EXPECT_TRUE(eventually([&] { return (state = states(status())[row.service].get<std::string>()) == fill(row.state); },
                         std::chrono::minutes(1)))
      << state;
  // The page's event after the command tells the same.
  if (!row.end_it && !status_events().empty()) {
    EXPECT_EQ(states(status_events().back())[row.service], fill(row.state));
  }

  if (row.pid_file_in_temp) {
    // The file server keeps its PID in <TEMP>/brelm-file-server/server.pid: where the program reads it.
    const json daemon = json::parse(std::ifstream(dir_ / "brelm-file-server.daemon.json"), nullptr, false);
    EXPECT_EQ(record("brelm-file-server")["env"]["TEMP"], platform::runtime_dir(env()).string());
    svc::PidFileNotes notes;
    EXPECT_EQ(svc::read_pid_file(svc::file_server_pid_file(env()), notes), daemon.value("pid", 0u));
  }

  if (row.log != Hostile::Log::none) {
    // Every line the companion wrote is in the log (or counted out of it) once its streams end.
    EXPECT_EQ(call("services_stop_all"), json(true));
  }
  if (row.log == Hostile::Log::flood) {
    const std::string head = "[" + tag + " stdout] flood ";
    const std::regex left_out_line("\\[" + tag + "\\] 输出过多：(\\d+) 行（(\\d+) 字节）未写入日志");
    std::size_t logged = 0, left_out = 0;
    ASSERT_TRUE(eventually([&] {
      logged = left_out = 0;
      for (const auto& line : log.lines()) {
        std::smatch m;
        if (line.starts_with(head)) ++logged;
        if (std::regex_match(line, m, left_out_line)) left_out += std::stoul(m[1]);
      }
      return logged + left_out >= static_cast<std::size_t>(kFloodLines);
    }, std::chrono::minutes(1))) << logged << " logged, " << left_out << " left out";
    // Within the budget of each minute the flood took.
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - began);
    const std::size_t budget = svc::kServiceLogBytesPerMinute * static_cast<std::size_t>(minutes.count() + 1);
    // 99 bytes a line, its line end aside, and the head the log gives it.
    EXPECT_LE(logged * (99 + svc::output_line_head_bytes(tag, svc::OutputStream::Stdout)), budget);
    EXPECT_GT(logged, 0u);
    // One line says when the budget ran out, once a minute at most.
    const auto ran_out = log.count("[" + tag + "] 输出过多：超过每 60 秒 262144 字节的日志额度，其余输出暂不写入日志");
    EXPECT_GE(ran_out, 1u);
    EXPECT_LE(ran_out, static_cast<std::size_t>(minutes.count() + 1));
  }
  if (row.log == Hostile::Log::escapes) {
    EXPECT_TRUE(eventually([&] { return log.count("[" + tag + " stderr] " + kEscapesLogged) == 1; })) << log.text();
    EXPECT_EQ(log.count("[" + tag + " stdout] " + kEscapesLogged), 1u) << log.text();
  }
  // No line of its output in the log carries a control character but a tab, whatever it wrote.
  for (const auto& line : log.lines()) {
    if (!line.starts_with("[" + tag + " std")) continue;
    const bool raw = std::ranges::any_of(line, [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return (u < 0x20 && u != '\t') || u == 0x7f;
    });
    EXPECT_FALSE(raw) << line;
    EXPECT_EQ(line.find("\xc2\x9b"), std::string::npos) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileCompanions, ::testing::ValuesIn(hostile_companions()),
                         [](const ::testing::TestParamInfo<Hostile>& row) { return row.param.name; });

}  // namespace
}  // namespace brelm::test
