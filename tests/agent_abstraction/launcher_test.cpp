#include "../support/run_sync.hpp"
#include "../support/log_capture.hpp"
#include "../support/temp_dir.hpp"
#include <agent_abstraction/launch/launcher.hpp>
#include <agent_abstraction/launch/runtime_vars.hpp>
#include <agent_config/default_agent_config.hpp>
#include <agent_config/servers_config.hpp>
#include <shared_types/masking.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace asio = boost::asio;
using namespace brelm::agent_abstraction;
using brelm::platform::MemoryFileSystem;
using brelm::agent_config::ContextServerConfig;
using brelm::agent_config::ContextServers;
using brelm::agent_config::InstallerError;
using brelm::agent_config::InstallOutcome;
using brelm::platform::Environment;
using brelm::shared_types::ChatAgentServerConfig;
using brelm::shared_types::ModelProviderConfig;

namespace {

using brelm::test::LogCapture;
using brelm::test::TempDir;

ModelProviderConfig provider(std::string key, std::string url, std::string model) {
  ModelProviderConfig p;
  p.id = "p1";
  p.name = "Prov";
  p.base_url = std::move(url);
  p.api_key = std::move(key);
  p.default_model = std::move(model);
  return p;
}

using EnvMapT = std::map<std::string, std::string>;

void make_executable(const std::filesystem::path& p) {
  std::ofstream(p) << "#!/bin/sh\nexit 0\n";
  ::chmod(p.c_str(), 0755);
}

// ---- default agent configuration ----

TEST(DefaultAgentConfig, BuiltInDefaultWhenTheConfigurationHasNoEntry) {
  TempDir bin;
  make_executable(bin.path() / "claude-code-acp-ts");
  const std::string found = (bin.path() / "claude-code-acp-ts").string();
  struct Case {
    const char* name;
    std::optional<ModelProviderConfig> provider;
    Environment env;
    EnvMapT expected_env;
    std::string expected_command;
  } cases[] = {
      {"no provider, nothing found", std::nullopt, Environment{{"PATH", "/nonexistent"}},
       {{"LOG_FILTER", "info"}, {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}}, "claude-code-acp-ts"},
      {"empty key", provider("", "https://api.x", "m1"), Environment{{"CLAUDE_CODE_ACP_PATH", "/opt/acp"}},
       {{"ANTHROPIC_BASE_URL", "https://api.x"},
        {"OPENAI_BASE_URL", "https://api.x"},
        {"ANTHROPIC_MODEL", "m1"},
        {"OPENCODE_MODEL", "m1"},
        {"LOG_FILTER", "info"},
        {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}},
       "/opt/acp"},
      {"full provider, found on PATH", provider("sk-123456789", "https://api.x", "m1"),
       Environment{{"PATH", "/nonexistent:" + bin.path().string()}},
       {{"ANTHROPIC_API_KEY", "sk-123456789"},
        {"OPENAI_API_KEY", "sk-123456789"},
        {"ANTHROPIC_BASE_URL", "https://api.x"},
        {"OPENAI_BASE_URL", "https://api.x"},
        {"ANTHROPIC_MODEL", "m1"},
        {"OPENCODE_MODEL", "m1"},
        {"LOG_FILTER", "info"},
        {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}},
       found},
      {"empty CLAUDE_CODE_ACP_PATH wins", std::nullopt,
       Environment{{"CLAUDE_CODE_ACP_PATH", ""}, {"PATH", bin.path().string()}},
       {{"LOG_FILTER", "info"}, {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}}, ""},
  };
  for (auto& c : cases) {
    LogCapture log;
    bool installer_called = false;
    auto cfg = brelm::test::run_sync(load_default_agent_config(
        true, c.provider, c.env,
        [&](brelm::agent_config::InstallationConfig, std::string)
            -> asio::awaitable<brelm::agent_config::InstallResult<InstallOutcome>> {
          installer_called = true;
          co_return InstallOutcome{};
        }));
    EXPECT_EQ(cfg.env, c.expected_env) << c.name;
    EXPECT_EQ(cfg.command, c.expected_command) << c.name;
    EXPECT_TRUE(cfg.args.empty()) << c.name;
    EXPECT_TRUE(cfg.context_servers.empty()) << c.name;
    EXPECT_FALSE(installer_called) << c.name;
    EXPECT_EQ(log.count("warning ⚠️ [ZURA] 配置中未找到 claude-code-acp-ts，使用默认配置"), 1u) << c.name;
    EXPECT_EQ(log.count("Resolved claude-code-acp-ts path via executable lookup: " + found),
              c.expected_command == found ? 1u : 0u) << c.name;
  }
}

TEST(DefaultAgentConfig, ConfiguredEntryWithProviderAndInstallOutcomes) {
  using R = brelm::agent_config::InstallResult<InstallOutcome>;
  struct Case {
    const char* name;
    std::optional<ModelProviderConfig> provider;
    R outcome;
    std::string expected_line;
  } cases[] = {
      {"no provider, installed", std::nullopt, R(InstallOutcome{.message = "Already installed", .version = std::nullopt, .already_installed = true}),
       "debug [ZURA] Agent 已安装: claude-code-acp-ts"},
      {"provider, fresh install", provider("sk-abcdefgh1234", "https://api.x", "m2"),
       R(InstallOutcome{.message = "Successfully installed claude-code-acp-ts@latest", .version = std::nullopt}),
       "info ✅ [ZURA] Agent 安装成功: Successfully installed claude-code-acp-ts@latest"},
      {"install error", std::nullopt, R(std::unexpected(InstallerError::package_manager_not_available("npm"))),
       "warning ⚠️ [ZURA] Agent 自动安装失败: " + InstallerError::package_manager_not_available("npm").message() +
           "，尝试继续启动"},
  };
  for (auto& c : cases) {
    LogCapture log;
    std::optional<std::pair<std::string, std::string>> asked;
    auto cfg = brelm::test::run_sync(load_default_agent_config(
        false, c.provider, Environment{{"CLAUDE_CODE_ACP_PATH", "/ignored"}},
        [&](brelm::agent_config::InstallationConfig inst, std::string command) -> asio::awaitable<R> {
          asked.emplace(inst.package_name.value_or(""), command);
          co_return c.outcome;
        }));
    ASSERT_TRUE(asked) << c.name;
    EXPECT_EQ(asked->first, "claude-code-acp-ts@latest");
    EXPECT_EQ(asked->second, "claude-code-acp-ts");
    EXPECT_EQ(log.count(c.expected_line), 1u) << c.name;
    EXPECT_EQ(log.count("debug 📋 [ZURA] 加载默认 Agent 配置: claude-code-acp-ts"), 1u);
    EXPECT_EQ(cfg.command, "claude-code-acp-ts") << c.name;  // CLAUDE_CODE_ACP_PATH plays no part
    EXPECT_EQ(cfg.env.at("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"), "1");
    EXPECT_EQ(cfg.env.at("LOG_FILTER"), "info");
    EXPECT_EQ(cfg.env.at("CLAUDE_CODE_MAX_TOKENS"), "32768");
    if (c.provider) {
      EXPECT_EQ(cfg.env.at("ANTHROPIC_API_KEY"), "sk-abcdefgh1234");
      EXPECT_EQ(cfg.env.at("ANTHROPIC_MODEL"), "m2");
      EXPECT_EQ(cfg.env.at("ANTHROPIC_BASE_URL"), "https://api.x");
    } else {
      EXPECT_EQ(cfg.env.at("ANTHROPIC_API_KEY"), "{MODEL_PROVIDER_API_KEY}");
      EXPECT_EQ(cfg.env.at("ANTHROPIC_MODEL"), "{MODEL_PROVIDER_DEFAULT_MODEL}");
      EXPECT_EQ(cfg.env.at("ANTHROPIC_BASE_URL"), "{MODEL_PROVIDER_BASE_URL}");
    }
    EXPECT_EQ(cfg.context_servers, brelm::agent_config::load_servers_config(false).context_servers);
  }
}

TEST(DefaultAgentConfig, RealInstallerSeesTheAgentOnThePath) {
  TempDir bin;
  make_executable(bin.path() / "claude-code-acp-ts");
  LogCapture log;
  auto cfg = brelm::test::run_sync(load_default_agent_config(false, std::nullopt, Environment{{"PATH", bin.path().string()}}));
  EXPECT_EQ(cfg.command, "claude-code-acp-ts");
  EXPECT_EQ(log.count("debug [ZURA] Agent 已安装: claude-code-acp-ts"), 1u);
}

TEST(DefaultAgentConfig, PlaceholdersAreFilledInOrder) {
  auto p = provider("K{MODEL_PROVIDER_BASE_URL}", "U", "M");
  p.name = "N";
  EXPECT_EQ(fill_model_provider_placeholders(
                "{MODEL_PROVIDER_API_KEY}|{MODEL_PROVIDER_BASE_URL}|{MODEL_PROVIDER_DEFAULT_MODEL}|{MODEL_PROVIDER_NAME}|"
                "{MODEL_PROVIDER_API_KEY}",
                p),
            "KU|U|M|N|KU");
  EXPECT_EQ(fill_model_provider_placeholders("{MODEL_PROVIDER_API_KEY}", provider("", "", "")), "");
}

// ---- agent choice ----

TEST(AgentChoice, OverrideDefaultsAndPlaceholders) {
  DefaultLaunchConfig defaults;
  defaults.command = "claude-code-acp-ts";
  defaults.args = {"--a"};
  defaults.env = {{"ANTHROPIC_API_KEY", "{MODEL_PROVIDER_API_KEY}"}, {"KEEP", "1"}};

  {
    LogCapture log;
    ChatAgentServerConfig only_env;
    only_env.env = EnvMapT{{"EXTRA", "x{MODEL_PROVIDER_NAME}"}, {"KEEP", "2"}};
    auto a = choose_agent_command(defaults, only_env, std::nullopt);
    EXPECT_EQ(a.command, "claude-code-acp-ts");
    EXPECT_EQ(a.args, std::vector<std::string>{"--a"});
    EXPECT_EQ(a.env, (EnvMapT{{"ANTHROPIC_API_KEY", "{MODEL_PROVIDER_API_KEY}"}, {"EXTRA", "x{MODEL_PROVIDER_NAME}"}, {"KEEP", "2"}}));
    EXPECT_EQ(log.count("info 🎯 [ZURA] 使用自定义 Agent: agent_id=claude-code-acp-ts, command=claude-code-acp-ts [\"--a\"]"), 1u);
    EXPECT_EQ(log.count("已替换自定义环境变量模板"), 0u);
  }
  {
    LogCapture log;
    ChatAgentServerConfig custom;
    custom.agent_id = "my-agent";
    custom.command = "my-bin";
    custom.args = std::vector<std::string>{};
    auto p = provider("sk-1", "u", "m9");
    auto a = choose_agent_command(defaults, custom, p);
    EXPECT_EQ(a.command, "my-bin");
    EXPECT_TRUE(a.args.empty());
    EXPECT_EQ(a.env.at("ANTHROPIC_API_KEY"), "sk-1");
    EXPECT_EQ(log.count("debug 🔧 [ZURA] 已替换自定义环境变量模板, model=m9"), 1u);
    EXPECT_EQ(log.count("info 🎯 [ZURA] 使用自定义 Agent: agent_id=my-agent, command=my-bin []"), 1u);
  }
  {
    LogCapture log;
    auto a = choose_agent_command(defaults, std::nullopt, provider("sk-1", "u", "m"));
    EXPECT_EQ(a.env, defaults.env);  // the default agent's placeholders were filled earlier
    EXPECT_EQ(log.count("info 📋 [ZURA] 使用默认 Agent: claude-code-acp-ts [\"--a\"]"), 1u);
  }
}

// ---- MCP servers ----

nlohmann::json env_entry(const std::string& n, const std::string& v) { return {{"name", n}, {"value", v}}; }

TEST(McpServers, DbusAddressFileForms) {
  struct Case {
    std::string text;
    std::optional<std::string> address;
  } cases[] = {
      {"DBUS_SESSION_BUS_ADDRESS='unix:path=/run/user/1000/bus';\n", "unix:path=/run/user/1000/bus"},
      {"FOO=1\r\nDBUS_SESSION_BUS_ADDRESS=\"unix:abstract=x,guid=y\"\r\nDBUS_SESSION_BUS_ADDRESS=second\n",
       "unix:abstract=x,guid=y"},
      {" DBUS_SESSION_BUS_ADDRESS=indented", std::nullopt},
      {"DBUS_SESSION_BUS_ADDRESS=  ;;", ""},
      {"", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(parse_dbus_session_env(c.text), c.address) << c.text;
}

TEST(McpServers, DbusAddressComesFromTheVariableOrATrustedFile) {
  MemoryFileSystem fs;
  fs.add_file(kDbusSessionEnvFile, "DBUS_SESSION_BUS_ADDRESS=unix:path=/x\n");
  {
    LogCapture log;
    EXPECT_EQ(dbus_session_address(Environment{{"DBUS_SESSION_BUS_ADDRESS", ""}}, fs), "");
    EXPECT_EQ(dbus_session_address(Environment{{"HOME", "/home/u"}}, fs), "unix:path=/x");
    EXPECT_EQ(log.count("warn"), 0u);
  }
  {
    LogCapture log;
    EXPECT_EQ(dbus_session_address(Environment{}, MemoryFileSystem()), std::nullopt);
    EXPECT_EQ(log.count("warn"), 0u) << "no file is no news";
  }
  MemoryFileSystem shared;
  shared.add_file(kDbusSessionEnvFile, "DBUS_SESSION_BUS_ADDRESS=unix:path=/evil\n", /*is_trusted=*/false);
  LogCapture log;
  EXPECT_EQ(dbus_session_address(Environment{}, shared), std::nullopt);
  EXPECT_EQ(log.count("warning [MCP] 忽略 D-Bus 地址文件 /tmp/dbus-session-env: writable by group or others"), 1u);
}

// Only a regular file that we or root own and that nobody else may write is read.
TEST(McpServers, RealFileSystemTrustsOnlyFilesOfOursOrRoot) {
  TempDir dir;
  const auto file = dir.path() / "dbus-session-env";
  const std::string text = "DBUS_SESSION_BUS_ADDRESS=unix:path=/mine\n";
  std::ofstream(file) << text;
  auto read = [&](const std::filesystem::path& p) { return brelm::platform::real_file_system().read_trusted_file(p.string()); };
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(read(file) && *read(file));
  EXPECT_EQ(**read(file), text);
  EXPECT_TRUE(read(dir.path() / "absent") && !*read(dir.path() / "absent")) << "no file: nothing, not an error";
  struct Case {
    const char* name;
    mode_t mode;
    std::string refusal;
  } cases[] = {{"group-writable", 0664, "writable by group or others"},
               {"world-writable", 0646, "writable by group or others"}};
  using Kind = brelm::platform::FileReadError::Kind;
  for (const auto& c : cases) {
    ::chmod(file.c_str(), c.mode);
    auto r = read(file);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, Kind::OthersCanWrite) << c.name;
    EXPECT_EQ(r.error().message, c.refusal) << c.name;
  }
  ::chmod(file.c_str(), 0600);
  auto link = dir.path() / "link";
  std::filesystem::create_symlink(file, link);
  auto linked = read(link);
  ASSERT_FALSE(linked) << "a link is refused even to a good file";
  EXPECT_EQ(linked.error().kind, Kind::SymbolicLink);
  auto folder = read(dir.path());
  ASSERT_FALSE(folder) << "a folder is not a regular file";
  EXPECT_EQ(folder.error().kind, Kind::NotRegularFile);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    auto r = read(file);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::ForeignOwner);
    EXPECT_EQ(r.error().message, "owned by user 65534, neither us nor root");
  } else {
    auto root_owned = std::filesystem::path("/etc/hostname");
    if (std::filesystem::is_regular_file(root_owned)) {
      EXPECT_TRUE(read(root_owned)) << "root's files are trusted";
    }
  }
}

TEST(McpServers, McpProxyConvertRule) {
  struct Case {
    const char* name;
    std::string command;
    std::vector<std::string> args;
    std::string log_filter;
    std::vector<std::string> expected;
  } cases[] = {
      {"debug adds both", "mcp-proxy", {"convert", "--config", "x"}, "debug",
       {"convert", "--config", "x", "--diagnostic", "--log-dir", "D"}},
      {"trace, user log file", "mcp-proxy", {"convert", "--config", "x", "--log-file=f"}, "app=TRACE",
       {"convert", "--config", "x", "--log-file=f", "--diagnostic"}},
      {"user --log-dir", "mcp-proxy", {"convert", "--log-dir", "E"}, "debug",
       {"convert", "--log-dir", "E", "--diagnostic"}},
      {"already diagnostic", "mcp-proxy", {"convert", "--diagnostic"}, "debug", {"convert", "--diagnostic"}},
      {"info level", "mcp-proxy", {"convert", "--config", "x"}, "info", {"convert", "--config", "x"}},
      {"other command name", "mcp-proxy.cmd", {"convert"}, "debug", {"convert"}},
      {"full path", "/usr/bin/mcp-proxy", {"convert"}, "debug", {"convert"}},
      {"no convert", "mcp-proxy", {"serve"}, "debug", {"serve"}},
  };
  for (auto& c : cases) {
    ContextServerConfig cfg;
    cfg.enabled = true;
    cfg.command = c.command;
    cfg.args = c.args;
    Environment env{{"LOG_FILTER", c.log_filter}, {"MCP_PROXY_LOG_DIR", "D"}};
    auto s = convert_context_server("proxy", cfg, std::nullopt, env);
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ((*s)["args"].get<std::vector<std::string>>(), c.expected) << c.name;
    EXPECT_EQ((*s)["command"], c.command);
    EXPECT_EQ((*s)["name"], "proxy");
  }
}

TEST(McpServers, DiagnosticModeFollowsOurLogLevelWithoutTheFilterVariable) {
  ContextServerConfig cfg;
  cfg.enabled = true;
  cfg.command = "mcp-proxy";
  cfg.args = std::vector<std::string>{"convert"};
  {
    LogCapture debug_on(spdlog::level::debug);
    auto s = convert_context_server("p", cfg, std::nullopt, Environment{});
    EXPECT_EQ((*s)["args"].size(), 2u);
  }
  {
    LogCapture info_only(spdlog::level::info);
    auto s = convert_context_server("p", cfg, std::nullopt, Environment{});
    EXPECT_EQ((*s)["args"].size(), 1u);
  }
}

TEST(McpServers, EnvironmentEntries) {
  struct Case {
    const char* name;
    std::optional<EnvMapT> server_env;
    Environment program;
    std::optional<std::string> address;
    std::vector<nlohmann::json> expected;
  } cases[] = {
      {"everything added",
       EnvMapT{{"A", "1"}},
       Environment{{"BRELM_APP_RUNTIME_PATH", " /a : : /b : /a "},
                   {"PATH", "/usr/bin"},
                   {"MCP_PROXY_NPM_REGISTRY", "https://npm.m"},
                   {"MCP_PROXY_PYPI_INDEX_URL", "U"},
                   {"USERPROFILE", "/home/u"},
                   {"PATHEXT", ".X"}},
       "unix:path=/bus",
       {env_entry("A", "1"), env_entry("DBUS_SESSION_BUS_ADDRESS", "unix:path=/bus"),
        env_entry("npm_config_registry", "https://npm.m"), env_entry("UV_INDEX_URL", "U"),
        env_entry("PIP_INDEX_URL", "U"), env_entry("PATH", "/a:/b"), env_entry("USERPROFILE", "/home/u"),
        env_entry("PATHEXT", ".X")}},
      {"own values win; Path is not PATH",
       EnvMapT{{"PIP_INDEX_URL", "mine"}, {"Path", "/p"}, {"DBUS_SESSION_BUS_ADDRESS", "own"}},
       Environment{{"PATH", "/usr/bin"}, {"PIP_INDEX_URL", "V"}, {"MCP_PROXY_PYPI_INDEX_URL", "U"}},
       "unix:path=/bus",
       {env_entry("DBUS_SESSION_BUS_ADDRESS", "own"), env_entry("PIP_INDEX_URL", "mine"), env_entry("Path", "/p"),
        env_entry("UV_INDEX_URL", "U"), env_entry("PATH", "/usr/bin")}},
      {"target variable beats the mirror source", std::nullopt,
       Environment{{"PIP_INDEX_URL", "V"}, {"MCP_PROXY_PYPI_INDEX_URL", "U"}, {"BRELM_APP_RUNTIME_PATH", "::"}},
       std::nullopt,
       {env_entry("UV_INDEX_URL", "U"), env_entry("PIP_INDEX_URL", "V")}},
      {"server PATH kept", EnvMapT{{"PATH", "/mine"}}, Environment{{"BRELM_APP_RUNTIME_PATH", "/rt"}}, std::nullopt,
       {env_entry("PATH", "/mine")}},
  };
  for (auto& c : cases) {
    ContextServerConfig cfg;
    cfg.enabled = true;
    cfg.command = "srv";
    cfg.env = c.server_env;
    auto s = convert_context_server("s", cfg, c.address, c.program);
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ((*s)["env"], nlohmann::json(c.expected)) << c.name << "\n" << (*s)["env"].dump();
    EXPECT_EQ((*s)["args"], nlohmann::json::array()) << c.name;
  }
}

TEST(McpServers, OnlyEnabledServersWithACommandAndTheSelectionRules) {
  ContextServers servers;
  servers["off"].command = "x";
  servers["nocmd"].enabled = true;
  MemoryFileSystem fs;
  EXPECT_TRUE(build_mcp_servers(servers, Environment{}, fs).empty());

  LogCapture log;
  EXPECT_TRUE(select_mcp_servers({}, servers, Environment{}, fs).empty());
  EXPECT_EQ(log.count("info 📦 [ZURA] 使用配置文件中的 MCP 服务器"), 1u);
  EXPECT_TRUE(select_mcp_servers({}, {}, Environment{}, fs).empty());
  EXPECT_EQ(log.count("info 📝 [ZURA] 未配置 MCP 服务器"), 1u);
  std::vector<brelm::shared_types::acp::McpServer> given{{{"name", "given"}}};
  EXPECT_EQ(select_mcp_servers(given, servers, Environment{}, fs), given);
  EXPECT_EQ(log.count("info 📦 [ZURA] 使用 AgentStartConfig 中的 MCP 服务器"), 1u);

  auto builtin = build_mcp_servers(brelm::agent_config::load_servers_config(false).context_servers, Environment{}, fs);
  EXPECT_EQ(builtin.size(), 3u);
}

// ---- child environment ----

TEST(AgentEnvironment, Composition) {
  const std::string app = "/data/com.brelm.agent-desktop-client";
  struct Case {
    const char* name;
    EnvMapT in;
    Environment program;
    std::vector<std::string> dirs;  // existing folders
    std::optional<std::string> expected_path;
    std::vector<std::string> expected_lines;
    std::vector<std::string> absent_lines;
  } cases[] = {
      {"own PATH kept, PATHEXT added", {{"PATH", "/own"}}, Environment{{"BRELM_APP_RUNTIME_PATH", "/rt"}, {"PATHEXT", ".E"}},
       {}, "/own", {"info [ZURA] 📋 已添加系统 PATHEXT 环境变量"},
       {"已从 BRELM_APP_RUNTIME_PATH 构建 PATH", "[Env]"}},
      {"runtime dirs trimmed and de-duplicated", {}, Environment{{"BRELM_APP_RUNTIME_PATH", " /a : : /b : /a "}}, {},
       "/a:/b", {"info [ZURA] 📋 已从 BRELM_APP_RUNTIME_PATH 构建 PATH 环境变量"}, {"[Env]"}},
      {"separators only fall back to the private folders", {}, Environment{{"BRELM_APP_RUNTIME_PATH", "::"}, {"XDG_DATA_HOME", "/data"}},
       {app + "/node_modules/.bin"}, app + "/node_modules/.bin",
       {"info [ZURA] 📋 已从 BRELM_APP_RUNTIME_PATH 构建 PATH 环境变量", "info [Env] 从 APPDATA 构建 PATH: " + app + "/node_modules/.bin"},
       {"[Env] 已从 BRELM_APP_RUNTIME_PATH 构建 PATH"}},
      {"separators only and nothing installed: no PATH", {}, Environment{{"BRELM_APP_RUNTIME_PATH", " : "}, {"XDG_DATA_HOME", "/data"}},
       {}, std::nullopt, {}, {"[Env]"}},
      {"both private folders", {}, Environment{{"XDG_DATA_HOME", "/data"}},
       {app + "/runtime/node/bin", app + "/node_modules/.bin"}, app + "/runtime/node/bin:" + app + "/node_modules/.bin", {}, {}},
      {"Path is not PATH", {{"Path", "/x"}}, Environment{{"BRELM_APP_RUNTIME_PATH", "/rt"}}, {}, "/rt", {}, {}},
      {"invalid UTF-8 counts as unset", {}, Environment{{"BRELM_APP_RUNTIME_PATH", "/r\xff"}, {"XDG_DATA_HOME", "/data"}},
       {}, std::nullopt, {}, {"BRELM_APP_RUNTIME_PATH"}},
  };
  for (auto& c : cases) {
    LogCapture log;
    MemoryFileSystem fs;
    for (auto& d : c.dirs) fs.add_dir(d);
    auto env = c.in;
    prepare_agent_environment(env, "/proj/p1", "p1", std::nullopt, c.program, fs);
    EXPECT_EQ(env.contains("PATH") ? std::optional(env.at("PATH")) : std::nullopt, c.expected_path) << c.name;
    EXPECT_EQ(env.at("AGENT_WORKING_DIR"), "/proj/p1");
    EXPECT_EQ(env.at("AGENT_PROJECT_ID"), "p1");
    for (auto& l : c.expected_lines) EXPECT_EQ(log.count(l), 1u) << c.name << ": " << l;
    for (auto& l : c.absent_lines) EXPECT_EQ(log.count(l), 0u) << c.name << ": " << l;
    if (c.in.contains("Path")) {
      EXPECT_EQ(env.at("Path"), "/x");
    }
  }
}

TEST(AgentEnvironment, ProjectVariablesAndServiceId) {
  MemoryFileSystem fs;
  EnvMapT env{{"AGENT_PROJECT_ID", "old"}, {"AGENT_WORKING_DIR", "old"}, {"V", "x{SERVICE_UUID}y{SERVICE_UUID}"}, {"PATH", "/p"}};
  auto without = env;
  prepare_agent_environment(env, "/w/\xff", "pid", std::string("S"), Environment{}, fs);
  EXPECT_EQ(env.at("V"), "xSyS");
  EXPECT_EQ(env.at("AGENT_PROJECT_ID"), "pid");
  EXPECT_EQ(env.at("AGENT_WORKING_DIR"), "/w/\xEF\xBF\xBD");  // lossy: U+FFFD
  prepare_agent_environment(without, "/w", "pid", std::nullopt, Environment{}, fs);
  EXPECT_EQ(without.at("V"), "x{SERVICE_UUID}y{SERVICE_UUID}");
  EXPECT_FALSE(without.contains("PATHEXT"));
}

TEST(AgentEnvironment, ChildBlockOverlaysTheInheritedEnvironment) {
  auto block = child_environment_block(Environment{{"HOME", "/h"}, {"PATH", "/usr/bin"}}, {{"PATH", "/rt"}, {"X", "1"}});
  EXPECT_EQ(block, (EnvMapT{{"HOME", "/h"}, {"PATH", "/rt"}, {"X", "1"}}));
}

// ---- launch report ----

TEST(LaunchReport, MaskForms) {
  struct Case {
    std::string value, masked;
  } cases[] = {{"", "***"}, {"abcd", "***"}, {"abcde", "abcd***"}, {"sk-ant-123456", "sk-a***"},
               {"\xC3\xA9\xC3\xA9\xC3\xA9", "\xC3\xA9\xC3\xA9***"}, {"ab\xE4\xB8\xAD\xE6\x96\x87", "ab***"}};
  for (auto& c : cases) EXPECT_EQ(mask_env_value(c.value), c.masked) << c.value;
}

TEST(LaunchReport, EveryLineInOrderWithSecretsMasked) {
  LogCapture log;
  EnvMapT env{{"OPENAI_API_KEY", "abcd"},
              {"ANTHROPIC_API_KEY", "sk-ant-secret"},
              {"ANTHROPIC_AUTH_TOKEN", "tok-123456"},
              {"GITHUB_TOKEN", "ghp_abcdef"},
              {"ANTHROPIC_BASE_URL", "https://user:pass@api.example.com/v1"},
              {"PLAIN", "visible value"}};
  log_agent_launch("node", {"/x/cli.js", "--flag"}, "/proj", env);
  std::vector<std::string> expected{
      "debug [ZURA] 🔓 非代理模式，使用真实 API Key 和 Base URL",
      "debug [ZURA] 📋 启动 Agent 命令: node [\"/x/cli.js\", \"--flag\"]",
      "debug [ZURA] 📋 工作目录: /proj",
      "info [ZURA] 📋 传递给 Agent 的环境变量 (6 个):",
      "info [ZURA] 📋   ANTHROPIC_API_KEY = sk-a***",
      "info [ZURA] 📋   ANTHROPIC_AUTH_TOKEN = tok-***",
      "info [ZURA] 📋   ANTHROPIC_BASE_URL = " + brelm::shared_types::mask_url_credentials("https://user:pass@api.example.com/v1"),
      "info [ZURA] 📋   GITHUB_TOKEN = ghp_***",
      "info [ZURA] 📋   OPENAI_API_KEY = ***",
      "info [ZURA] 📋   PLAIN = visible value",
  };
  EXPECT_EQ(log.lines(), expected);
  for (auto& l : log.lines()) {
    EXPECT_EQ(l.find("pass@"), std::string::npos) << l;
    EXPECT_EQ(l.find("secret"), std::string::npos) << l;
  }
}

}  // namespace
