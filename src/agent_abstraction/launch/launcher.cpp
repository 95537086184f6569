/*
 * Turns the servers configuration, the model provider and the program's environment into the
 * pieces of an agent start. The default agent's command comes from its configuration entry, after
 * installing its package when one is named, or else from a built-in fallback. choose_agent_command
 * then lays a request's custom agent over it. The MCP server list is either the request's own list
 * or one built from the configured context servers, each given an environment of its own.
 * prepare_agent_environment, child_environment_block and log_agent_launch finish the child's
 * environment and its report, and agent_given_secrets collects the values whose appearance in the
 * agent's output must be masked.
 */
#include <agent_abstraction/launch/launcher.hpp>

#include <agent_abstraction/launch/runtime_vars.hpp>
#include <agent_config/default_agent_config.hpp>
#include <agent_config/installer_manager.hpp>
#include <agent_config/servers_config.hpp>
#include <platform/exec_lookup.hpp>
#include <platform/paths.hpp>
#include <platform/text.hpp>
#include <platform/run_command.hpp>
#include <shared_types/debug_form.hpp>
#include <shared_types/masking.hpp>

#include <spdlog/spdlog.h>

#include <algorithm>

namespace brelm::agent_abstraction {

namespace {

constexpr std::string_view kClaudeAcpPathVar = "CLAUDE_CODE_ACP_PATH";
constexpr std::string_view kDisableTrafficVar = "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC";
constexpr std::string_view kDbusVar = "DBUS_SESSION_BUS_ADDRESS";

// Replaces every occurrence from left to right. An empty pattern returns at once, because find
// would match it at every position and the loop would never end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  // The next search starts after the inserted text, so a replacement that contains the pattern is
  // not scanned again: replacing "a" with "aa" turns "a" into "aa" and stops instead of looping.
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

using platform::path_text;

// Every entry of these lists is built by push_env, so at("name") always finds the key. The
// comparison is exact and case-sensitive.
bool contains_name(const nlohmann::json& env_list, std::string_view name) {
  return std::any_of(env_list.begin(), env_list.end(), [&](const nlohmann::json& e) { return e.at("name") == name; });
}

void push_env(nlohmann::json& env_list, std::string_view name, std::string_view value) {
  env_list.push_back({{"name", std::string(name)}, {"value", std::string(value)}});
}

// The built-in default when the configuration has no entry for the default agent.
DefaultLaunchConfig builtin_default(const std::optional<shared_types::ModelProviderConfig>& provider,
                                    const platform::Environment& env) {
  // The provider's key, base URL and model are each written under two families of variable names.
  // A field is written only when it is non-empty, so an empty field leaves the name unset, and the
  // inherited value can then show through in child_environment_block.
  DefaultLaunchConfig c;
  if (provider) {
    if (!provider->api_key.empty()) c.env["ANTHROPIC_API_KEY"] = provider->api_key;
    if (!provider->base_url.empty()) c.env["ANTHROPIC_BASE_URL"] = provider->base_url;
    if (!provider->default_model.empty()) c.env["ANTHROPIC_MODEL"] = provider->default_model;
    if (!provider->api_key.empty()) c.env["OPENAI_API_KEY"] = provider->api_key;
    if (!provider->base_url.empty()) c.env["OPENAI_BASE_URL"] = provider->base_url;
    if (!provider->default_model.empty()) c.env["OPENCODE_MODEL"] = provider->default_model;
  }
  // Unlike the configured path, the built-in default also pins the log filter to "info".
  c.env[std::string(agent_config::kLogFilterEnvVar)] = "info";
  c.env[std::string(kDisableTrafficVar)] = "1";

  // Command order: the CLAUDE_CODE_ACP_PATH variable exactly as given, else the default agent id
  // found on PATH, else the bare id itself.
  if (auto path = unicode_var(env, kClaudeAcpPathVar)) {
    c.command = *path;
  } else if (auto found = platform::find_executable(shared_types::kDefaultAgentId, env.get("PATH").value_or(""))) {
    c.command = path_text(*found);
    SPDLOG_INFO("Resolved claude-code-acp-ts path via executable lookup: {}", c.command);
  } else {
    c.command = std::string(shared_types::kDefaultAgentId);
  }
  return c;
}

}  // namespace

// Each placeholder is replaced everywhere it occurs. Order only matters when a provider field
// itself contains placeholder text, which a later pass would then replace too.
std::string fill_model_provider_placeholders(std::string value, const shared_types::ModelProviderConfig& provider) {
  replace_all(value, "{MODEL_PROVIDER_API_KEY}", provider.api_key);
  replace_all(value, "{MODEL_PROVIDER_BASE_URL}", provider.base_url);
  replace_all(value, "{MODEL_PROVIDER_DEFAULT_MODEL}", provider.default_model);
  replace_all(value, "{MODEL_PROVIDER_NAME}", provider.name);
  return value;
}

boost::asio::awaitable<DefaultLaunchConfig> load_default_agent_config(
    bool computer_agent, std::optional<shared_types::ModelProviderConfig> model_provider, platform::Environment env,
    EnsureInstalled ensure_installed) {
  // When the configuration has no entry for the agent, installation is skipped entirely and the
  // built-in default is used.
  auto config = agent_config::load_servers_config(computer_agent);
  const auto* entry = agent_config::find_agent_config(config.agent_servers, shared_types::kDefaultAgentId);
  if (!entry) {
    SPDLOG_WARN("⚠️ [ZURA] 配置中未找到 claude-code-acp-ts，使用默认配置");
    co_return builtin_default(model_provider, env);
  }

  SPDLOG_DEBUG("📋 [ZURA] 加载默认 Agent 配置: {}", entry->agent_id);
  if (entry->installation.package_name) {
    // The default installer copies the environment's variables into the lambda's context, so it
    // does not need `env` once it has been built.
    if (!ensure_installed) {
      ensure_installed = [ctx = agent_config::CommandContext{.env = env.vars()}](
                             agent_config::InstallationConfig installation, std::string command)
          -> boost::asio::awaitable<agent_config::InstallResult<agent_config::InstallOutcome>> {
        agent_config::InstallerManager manager(ctx);
        co_return co_await manager.ensure_installed(std::move(installation), std::move(command));
      };
    }
    // Installation is attempted only for entries that name a package. A failed install is only
    // logged, and the launch goes on with the configured command.
    auto outcome = co_await ensure_installed(entry->installation, entry->command);
    if (!outcome) {
      SPDLOG_WARN("⚠️ [ZURA] Agent 自动安装失败: {}，尝试继续启动", outcome.error().message());
    } else if (outcome->already_installed) {
      SPDLOG_DEBUG("[ZURA] Agent 已安装: {}", entry->command);
    } else {
      SPDLOG_INFO("✅ [ZURA] Agent 安装成功: {}", outcome->message);
    }
  }

  DefaultLaunchConfig c;
  c.env = entry->env;
  // Without a provider, the placeholders stay in the values as literal text.
  if (model_provider) {
    for (auto& [key, value] : c.env) value = fill_model_provider_placeholders(std::move(value), *model_provider);
  }
  // This is set after the placeholders are filled, so it wins over anything the configuration put
  // under the same name.
  c.env[std::string(kDisableTrafficVar)] = "1";
  c.command = entry->command;
  c.args = entry->args;
  c.context_servers = agent_config::clone_context_servers(config.context_servers);
  co_return c;
}

boost::asio::awaitable<DefaultLaunchConfig> load_default_agent_config(
    bool computer_agent, std::optional<shared_types::ModelProviderConfig> model_provider) {
  // Delegates with the captured process environment and the default installer.
  co_return co_await load_default_agent_config(computer_agent, std::move(model_provider),
                                               platform::Environment::capture());
}

AgentCommand choose_agent_command(const DefaultLaunchConfig& defaults,
                                  const std::optional<shared_types::ChatAgentServerConfig>& agent_server,
                                  const std::optional<shared_types::ModelProviderConfig>& model_provider) {
  AgentCommand a;
  if (agent_server) {
    // A custom command replaces the default only when it is given. Custom args replace the default
    // args whenever they are present, even as an empty list.
    a.command = agent_server->command ? agent_server->command->text() : defaults.command;
    a.args = agent_server->args.value_or(defaults.args);
    // Custom entries override default entries of the same name. The merged map is then filled as a
    // whole, so custom values also get the provider's fields.
    a.env = defaults.env;
    if (agent_server->env) {
      for (auto& [k, v] : *agent_server->env) a.env[k] = v;
    }
    if (model_provider) {
      for (auto& [k, v] : a.env) v = fill_model_provider_placeholders(std::move(v), *model_provider);
      SPDLOG_DEBUG("🔧 [ZURA] 已替换自定义环境变量模板, model={}", platform::escape_for_log(model_provider->default_model));
    }
    // The arguments are masked and the command escaped before logging.
    SPDLOG_INFO("🎯 [ZURA] 使用自定义 Agent: agent_id={}, command={} {}",
                 platform::escape_for_log(shared_types::agent_id_or_default(*agent_server)), platform::escape_for_log(a.command),
                 shared_types::debug_string(shared_types::mask_args(a.args)));
  } else {
    a.command = defaults.command;
    a.args = defaults.args;
    a.env = defaults.env;
    SPDLOG_INFO("📋 [ZURA] 使用默认 Agent: {} {}", platform::escape_for_log(a.command), shared_types::debug_string(a.args));
  }
  return a;
}

// ---- MCP servers ----

std::optional<std::string> parse_dbus_session_env(std::string_view text) {
  // Scans line by line and returns the value of the first line that starts with the exact prefix,
  // so a line beginning with "export " does not match. CRLF endings are accepted.
  constexpr std::string_view kPrefix = "DBUS_SESSION_BUS_ADDRESS=";
  std::size_t pos = 0;
  for (;;) {
    auto nl = text.find('\n', pos);
    auto line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, kPrefix.size()) == kPrefix) {
      // find('=') hits the prefix's own '=', so any '=' inside the value is kept. Spaces are
      // trimmed, then trailing ';', then quotes: "'abc';" becomes "abc".
      auto value = platform::trim(line.substr(line.find('=') + 1));
      while (!value.empty() && value.back() == ';') value.remove_suffix(1);
      value = platform::trim(platform::trim(value, "'"), "\"");  // single quotes, then double ones
      return std::string(value);
    }
    // Empty text, or text with no matching line, gives nullopt.
    if (nl == std::string_view::npos) return std::nullopt;
    pos = nl + 1;
  }
}

std::optional<std::string> dbus_session_address(const platform::Environment& env, const platform::FileSystem& fs) {
  // When the variable is set it wins, and the file is never read.
  if (auto v = unicode_var(env, kDbusVar)) return v;
  // The file lies in the shared temporary folder: an address from a file that another user could
  // have written would let them point our MCP servers at their bus.
  auto text = fs.read_trusted_file(kDbusSessionEnvFile);
  // A read that fails the file checks is logged and treated as having no address, not as an error.
  if (!text) {
    SPDLOG_WARN("[MCP] 忽略 D-Bus 地址文件 {}: {}", kDbusSessionEnvFile, text.error().message);
    return std::nullopt;
  }
  // Missing text gives no address. So does text that is not valid UTF-8, which shows up as lossy
  // decoding changing it.
  if (!*text || platform::decode_utf8_lossy(**text) != **text) return std::nullopt;
  return parse_dbus_session_env(**text);
}

std::vector<std::pair<std::string, std::string>> registry_mirror_env(const platform::Environment& env) {
  // Each target variable keeps its own value when it is set; otherwise it takes the MCP proxy's
  // mirror variable. The PyPI mirror feeds both Python targets.
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"npm_config_registry", "MCP_PROXY_NPM_REGISTRY"},
      {"UV_INDEX_URL", "MCP_PROXY_PYPI_INDEX_URL"},
      {"PIP_INDEX_URL", "MCP_PROXY_PYPI_INDEX_URL"},
  };
  std::vector<std::pair<std::string, std::string>> out;
  for (auto [target, source] : kTable) {
    auto v = unicode_var(env, target);
    if (!v) v = unicode_var(env, source);
    // Only targets that have a value appear, in table order.
    if (v) out.emplace_back(std::string(target), *v);
  }
  return out;
}

namespace {

// A set log filter decides on its own: diagnostics are wanted when it contains "debug" or "trace"
// in any case, so "info" gives false even under a debug logger. The default logger's level decides
// only when the variable is unset.
bool diagnostic_wanted(const platform::Environment& env) {
  if (auto filter = unicode_var(env, agent_config::kLogFilterEnvVar)) {
    const auto lower = platform::ascii_lower(*filter);
    return lower.find("debug") != std::string::npos || lower.find("trace") != std::string::npos;
  }
  return spdlog::default_logger_raw()->should_log(spdlog::level::debug);
}

void apply_mcp_proxy_convert_rule(std::vector<std::string>& args, const platform::Environment& env) {
  if (!diagnostic_wanted(env)) {
    SPDLOG_DEBUG("[MCP] mcp-proxy convert 检测到，但日志级别非 debug，跳过诊断参数注入");
    return;
  }
  // The flag is appended at most once, and a flag the user supplied is left as it is.
  if (std::find(args.begin(), args.end(), "--diagnostic") != args.end()) {
    SPDLOG_DEBUG("[MCP] mcp-proxy convert 已有 --diagnostic 参数，跳过注入");
    return;
  }
  args.emplace_back("--diagnostic");
  SPDLOG_INFO("[MCP] 为 mcp-proxy convert 追加 --diagnostic 参数");
  // Either log switch counts as user-configured logging, whether written as a separate word or in
  // "=" form.
  const bool has_log_switch = std::any_of(args.begin(), args.end(), [](const std::string& a) {
    return a == "--log-dir" || a.starts_with("--log-dir=") || a == "--log-file" || a.starts_with("--log-file=");
  });
  if (has_log_switch) {
    SPDLOG_DEBUG("[MCP] 用户已配置日志参数，跳过 --log-dir 注入");
  } else if (auto dir = unicode_var(env, "MCP_PROXY_LOG_DIR")) {
    args.emplace_back("--log-dir");
    args.push_back(*dir);
    SPDLOG_INFO("[MCP] 为 mcp-proxy convert 追加 --log-dir {} 参数", *dir);
  }
}

// The runtime directories, else the program's own PATH; empty when neither has a value.
std::string server_search_path(const platform::Environment& env) {
  auto dirs = runtime_path_dirs(env);
  if (!dirs.empty()) return platform::join_path_list(dirs);
  return unicode_var(env, "PATH").value_or("");
}

}  // namespace

std::optional<shared_types::acp::McpServer> convert_context_server(const std::string& name,
                                                     const agent_config::ContextServerConfig& config,
                                                     const std::optional<std::string>& address,
                                                     const platform::Environment& env) {
  // Disabled servers and servers without a command give nothing, and build_mcp_servers skips them.
  if (!config.enabled || !config.command) return std::nullopt;
  std::vector<std::string> args = config.args.value_or(std::vector<std::string>{});
  // The diagnostic rule applies only to the exact command "mcp-proxy" with "convert" anywhere
  // among its args.
  if (config.args && *config.command == "mcp-proxy" &&
      std::find(config.args->begin(), config.args->end(), "convert") != config.args->end()) {
    apply_mcp_proxy_convert_rule(args, env);
  }

  // The server's configured variables go in first. Every later addition is skipped when the list
  // already has that name, so configured values always win.
  nlohmann::json env_list = nlohmann::json::array();
  if (config.env) {
    for (auto& [k, v] : *config.env) push_env(env_list, k, v);
  }
  if (address && !contains_name(env_list, kDbusVar)) push_env(env_list, kDbusVar, *address);
  for (auto& [k, v] : registry_mirror_env(env)) {
    if (!contains_name(env_list, k)) push_env(env_list, k, v);
  }
  // PATH is the runtime folders' list or the program's own PATH, and it is left out when both are
  // empty.
  if (auto path = server_search_path(env); !path.empty() && !contains_name(env_list, "PATH")) {
    push_env(env_list, "PATH", path);
  }
  for (std::string_view var : {"USERPROFILE", "PATHEXT"}) {
    if (auto v = unicode_var(env, var); v && !contains_name(env_list, var)) push_env(env_list, var, *v);
  }
  return shared_types::acp::McpServer{{"name", name}, {"command", *config.command}, {"args", args}, {"env", std::move(env_list)}};
}

std::vector<shared_types::acp::McpServer> build_mcp_servers(const agent_config::ContextServers& servers,
                                              const platform::Environment& env, const platform::FileSystem& fs) {
  // The bus address is looked up once and shared by every server.
  auto address = dbus_session_address(env, fs);
  std::vector<shared_types::acp::McpServer> out;
  for (auto& [name, config] : servers) {
    if (auto s = convert_context_server(name, config, address, env)) out.push_back(std::move(*s));
  }
  return out;
}

std::vector<shared_types::acp::McpServer> build_mcp_servers(const agent_config::ContextServers& servers) {
  return build_mcp_servers(servers, platform::Environment::capture(), platform::real_file_system());
}

std::vector<shared_types::acp::McpServer> select_mcp_servers(const std::vector<shared_types::acp::McpServer>& requested,
                                               const agent_config::ContextServers& configured,
                                               const platform::Environment& env, const platform::FileSystem& fs) {
  // A non-empty request list is used exactly as given, without the environment additions of
  // build_mcp_servers. Configured servers that are all disabled give an empty list.
  if (!requested.empty()) {
    SPDLOG_INFO("📦 [ZURA] 使用 AgentStartConfig 中的 MCP 服务器");
    return requested;
  }
  if (!configured.empty()) {
    SPDLOG_INFO("📦 [ZURA] 使用配置文件中的 MCP 服务器");
    return build_mcp_servers(configured, env, fs);
  }
  SPDLOG_INFO("📝 [ZURA] 未配置 MCP 服务器");
  return {};
}

// ---- child environment and launch report ----

void prepare_agent_environment(EnvMap& env, const std::filesystem::path& project_dir, std::string_view project_id,
                               const std::optional<std::string>& service_uuid,
                               const platform::Environment& program_env, const platform::FileSystem& fs) {
  // These two are overwritten whatever the map already held.
  env["AGENT_WORKING_DIR"] = path_text(project_dir);
  env["AGENT_PROJECT_ID"] = std::string(project_id);

  // A PATH already in the map is kept. Otherwise the runtime path variable, once trimmed, is split
  // with trimming and duplicates removed, then joined again.
  if (!env.contains("PATH")) {
    if (auto raw = unicode_var(program_env, kRuntimePathVar)) {
      auto trimmed = platform::trim(*raw);
      if (!trimmed.empty()) {
        auto dirs = platform::split_path_list(trimmed, {.trim = true, .dedupe = true});
        SPDLOG_INFO("[ZURA] 📋 已从 BRELM_APP_RUNTIME_PATH 构建 PATH 环境变量");
        if (!dirs.empty()) env["PATH"] = platform::join_path_list(dirs);
      }
    }
  }
  // The fallback runs only when the runtime variable produced no PATH.
  if (!env.contains("PATH")) {
    if (auto path = fallback_agent_path(program_env, fs)) env["PATH"] = *path;
  }
  if (!env.contains("PATHEXT")) {
    if (auto pathext = unicode_var(program_env, "PATHEXT")) {
      env["PATHEXT"] = *pathext;
      SPDLOG_INFO("[ZURA] 📋 已添加系统 PATHEXT 环境变量");
    }
  }
  // This runs last, so "{SERVICE_UUID}" is replaced in every value, including PATH values added
  // just above.
  if (service_uuid) {
    for (auto& [k, v] : env) replace_all(v, "{SERVICE_UUID}", *service_uuid);
  }
}

std::vector<std::string> agent_given_secrets(const std::optional<shared_types::ModelProviderConfig>& provider,
                                             const AgentCommand& command,
                                             const std::vector<shared_types::acp::McpServer>& mcp_servers) {
  std::vector<std::string> out;
  if (provider) shared_types::add_given_secret(out, provider->api_key);
  for (const auto& [name, value] : command.env) {
    if (shared_types::is_secret_key(name)) shared_types::add_given_secret(out, value);
  }
  shared_types::add_argument_secrets(out, command.args);
  for (const auto& server : mcp_servers) {
    // Servers that are not objects are skipped whole. Entries whose name or value is not a string
    // are skipped too, since get_ptr gives null for any other type.
    if (!server.is_object()) continue;
    for (const char* list : {"env", "headers"}) {
      auto entries = server.find(list);
      if (entries == server.end() || !entries->is_array()) continue;
      for (const auto& entry : *entries) {
        const auto* name = entry.is_object() && entry.contains("name") ? entry["name"].get_ptr<const std::string*>() : nullptr;
        const auto* value = entry.is_object() && entry.contains("value") ? entry["value"].get_ptr<const std::string*>() : nullptr;
        if (!name || !value) continue;
        if (shared_types::is_secret_entry_name(*name)) shared_types::add_given_secret(out, *value);
      }
    }
    // Only string arguments are checked for secret flags.
    if (auto args = server.find("args"); args != server.end() && args->is_array()) {
      std::vector<std::string> texts;
      for (const auto& a : *args) {
        if (a.is_string()) texts.push_back(a.get<std::string>());
      }
      shared_types::add_argument_secrets(out, texts);
    }
  }
  // Sorting and then unique removes duplicates. The stable length sort below then keeps secrets of
  // equal length in alphabetical order.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  // Longer first: a secret that holds another is masked whole before the shorter one is looked for.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return out;
}

std::string mask_env_value(std::string_view value) {
  if (value.size() <= 4) return "***";
  // The cut backs off from byte four while that byte is a UTF-8 continuation byte. For example,
  // "abc" followed by "é" is five bytes whose fifth is a continuation byte, so the cut drops to 3
  // and the result is "abc***".
  std::size_t cut = 4;
  // Back off to a character boundary: never split a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
  return std::string(value.substr(0, cut)) + "***";
}

std::string launch_report_value(std::string_view name, std::string_view value) {
  // A secret name keeps only the value's prefix. Any other value keeps its text, with URL
  // credentials masked.
  if (shared_types::is_secret_key(name)) return mask_env_value(value);
  return shared_types::mask_url_credentials(value);
}

void log_agent_launch(const std::string& command, const std::vector<std::string>& args,
                      const std::filesystem::path& project_dir, const EnvMap& env) {
  SPDLOG_DEBUG("[ZURA] 🔓 非代理模式，使用真实 API Key 和 Base URL");
  SPDLOG_DEBUG("[ZURA] 📋 启动 Agent 命令: {} {}", platform::escape_for_log(command),
               shared_types::debug_string(shared_types::mask_args(args)));
  SPDLOG_DEBUG("[ZURA] 📋 工作目录: {}", platform::escape_for_log(path_text(project_dir)));
  SPDLOG_INFO("[ZURA] 📋 传递给 Agent 的环境变量 ({} 个):", env.size());
  // Names and values may come from the request's agent configuration.
  for (auto& [k, v] : env) {
    // Masking runs before escaping, so the mask sees the raw value.
    SPDLOG_INFO("[ZURA] 📋   {} = {}", platform::escape_for_log(k), platform::escape_for_log(launch_report_value(k, v)));
  }
}

EnvMap child_environment_block(const platform::Environment& inherited, const EnvMap& agent_env) {
  // Agent entries replace inherited entries of the same name. std::map compares keys exactly, so
  // names that differ only in case stay separate entries.
  EnvMap block = inherited.vars();
  for (auto& [k, v] : agent_env) block[k] = v;
  return block;
}

}  // namespace brelm::agent_abstraction
