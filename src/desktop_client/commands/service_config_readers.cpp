/*
 * Turns the settings store into the start configurations of the agent runner, file server, LAN
 * proxy client and MCP proxy. Each reader takes a Reading whose StoreView holds either the opened
 * store or the text of why it could not be opened. Port and string reads then fail with that text,
 * and boolean reads give nothing. A missing required value ends the reader with a logged error,
 * while ports with defaults fall back and log which value they used. The MCP reader is a coroutine
 * that races package preparation against a cancellation token and checks the configuration's size
 * both before and after.
 */
#include <desktop_client/commands/service_config_readers.hpp>

#include <desktop_client/commands/mcp_config.hpp>
#include <desktop_client/shell/runner_settings.hpp>

#include <brelm_agent_core/dependencies/path_env.hpp>
#include <brelm_agent_core/services/executable_lookup.hpp>
#include <brelm_agent_core/services/launch_plan.hpp>
#include <platform/paths.hpp>
#include <shared_types/masking.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <filesystem>

namespace brelm::desktop_client::commands {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace svc = brelm_agent_core::services;
using namespace asio::experimental::awaitable_operators;

namespace {

using shell::kDefaultFileServerPort;
using shell::kDefaultMcpProxyConfig;
using shell::kDefaultMcpProxyPort;

using platform::path_text;

// The MCP proxy gets its configuration as one argument, and Linux refuses an argument of 128 KiB
// or more (MAX_ARG_STRLEN, the terminating NUL included) when the process starts.
constexpr std::size_t kMaxMcpProxyConfigBytes = 128 * 1024 - 1;

// The size is counted in bytes, not characters: 131071 bytes passes, while 131072 bytes fails with
// a text naming both counts.
std::expected<void, std::string> mcp_config_fits(const std::string& text) {
  if (text.size() <= kMaxMcpProxyConfigBytes) return {};
  return std::unexpected(fmt::format("MCP Proxy 配置过大: {} 字节，最多 {} 字节（128 KiB）", text.size(),
                                     kMaxMcpProxyConfigBytes));
}

// The line is logged with the caller's prefix, but the returned text has none. The std::unexpected
// converts into whichever expected type the caller returns.
std::unexpected<std::string> fail_logged(const Reading& r, std::string text) {
  SPDLOG_ERROR("{}{}", r.prefix, text);
  return std::unexpected(std::move(text));
}

// A setting without a default: its value, or why there is none (logged). `key` names it in the text.
template <class T>
std::expected<T, std::string> required(const std::expected<std::optional<T>, std::string>& read, const Reading& r,
                                       std::string_view key, std::string_view missing) {
  // There are three outcomes. A failed read gives a text naming `key` and the store's error. A
  // successful read with no value gives `missing` word for word. Otherwise the value is returned.
  // Both failures are logged.
  if (!read) return fail_logged(r, fmt::format("读取 {} 失败: {}", key, read.error()));
  if (!*read) return fail_logged(r, std::string(missing));
  return **read;
}

// A port with a default: the stored one, else the default, saying which. `name` names it in the lines.
std::uint16_t port_or_default(const Reading& r, std::string_view key, std::string_view name, std::uint16_t fallback) {
  // Unlike required(), a read error here is only a warning and never ends the start. A missing
  // store also takes this path, since port() fails without one.
  auto port = r.view.port(key);
  if (!port) {
    SPDLOG_WARN("{}读取 {} 失败: {}，使用默认值 {}", r.prefix, name, port.error(), fallback);
    return fallback;
  }
  if (!*port) {
    SPDLOG_INFO("{}未找到 {}，使用默认值: {}", r.prefix, name, fallback);
    return fallback;
  }
  SPDLOG_INFO("{}找到 {}: {}", r.prefix, name, **port);
  return **port;
}

// Only the port's presence matters to callers; its value is logged but not passed on.
std::expected<std::uint16_t, std::string> agent_port(const Reading& r) {
  auto port = required(r.view.port(shell::kAgentPortKey), r, "setup.agent_port",
                       "配置缺失: setup.agent_port (Agent 服务端口)");
  if (port) SPDLOG_INFO("{}找到 agent_port: {}", r.prefix, *port);
  return port;
}

}  // namespace

// Each read checks the store itself, so a view from a failed open can still be handed around.
// Every port and string read on it reports the same open error.
shell::StorePortResult StoreView::port(std::string_view key) const {
  if (!store) return std::unexpected(fmt::format("无法打开 store 文件: {}", error));
  return shell::get_store_port(*store, key);
}

shell::StoreStringResult StoreView::string(std::string_view key) const {
  if (!store) return std::unexpected(fmt::format("无法打开 store 文件: {}", error));
  return shell::get_store_string(*store, key);
}

// There is no error channel here: a missing store gives nullopt, and callers fall back with
// value_or.
std::optional<bool> StoreView::boolean(std::string_view key) const {
  if (!store) return std::nullopt;
  return shell::get_store_bool(*store, key);
}

// The open happens once per Reading. Its failure is stored in the view rather than returned, so
// each reader reports it only when it needs the store.
StoreView open_view(const StoreSource& source) {
  auto store = source();
  if (!store) return StoreView{nullptr, store.error()};
  return StoreView{*store, {}};
}

// The port check runs first and also guarantees the store is open, because port() fails without
// one. That is what makes dereferencing r.view.store on the next line valid.
std::expected<agent_runner::VeltraAgentRunnerConfig, std::string> agent_runner_config(const Reading& r) {
  if (auto port = agent_port(r); !port) return std::unexpected(port.error());
  auto config = shell::build_veltra_runner_config(*r.view.store, r.env);
  if (config && r.restart_all) SPDLOG_INFO("{}创建 VeltraAgentRunner 配置: {}", r.prefix, *config);
  return config;
}

// Steps run in order: data directory, binary path, port, store, workspace, projects directory. The
// first failure ends the reader.
std::expected<svc::FileServerConfig, std::string> file_server_config(const brelm_agent_core::dependencies::RuntimeLocations& runtime, const Reading& r) {
  auto data = shell::private_app_data_dir(r.env);
  if (!data) return std::unexpected(fmt::format("获取应用数据目录失败: {}", data.error()));
  auto bin = svc::file_server_binary_path(runtime, *data);
  if (!bin) return fail_logged(r, fmt::format("获取 brelm-file-server 路径失败: {}", bin.error()));
  SPDLOG_DEBUG("{}file_server 可执行文件路径: {}", r.prefix, *bin);

  const auto port = port_or_default(r, shell::kFileServerPortKey, "file_server_port", kDefaultFileServerPort);

  // This check is needed before the dereference, because port_or_default above falls back on a
  // missing store instead of failing.
  if (!r.view.store) return std::unexpected(fmt::format("无法打开 store 文件: {}", r.view.error));
  auto workspace = shell::resolve_workspace_dir(*r.view.store, r.env);
  if (!workspace) return std::unexpected(workspace.error());
  const fs::path projects = *workspace / shell::kProjectsDirName;
  std::error_code ec;
  // The projects directory is created only when absent, and a creation failure ends the start with
  // the workspace's failure text.
  if (!fs::exists(projects, ec)) {
    fs::create_directories(projects, ec);
    if (ec) return std::unexpected(shell::workspace_creation_failure(projects, ec));
    SPDLOG_INFO("{}已创建 computer-project-workspace 目录", r.prefix);
  }
  // An absent or unreadable setting, or a missing store, takes the default.
  const bool capture = r.view.boolean(shell::kFileServerCaptureOutputKey).value_or(shell::kDefaultFileServerCaptureOutput);

  // Every directory hangs off the workspace or the app data directory. For example, workspace W
  // gives W/project_init, W/project_zips, W/project_workspace and W/project_nginx.
  svc::FileServerConfig c;
  c.bin_path = *bin;
  c.port = port;
  c.env = "production";
  c.project_name = "brelm-template";
  c.init_project_dir = path_text(*workspace / "project_init");
  c.upload_project_dir = path_text(*workspace / "project_zips");
  c.project_source_dir = path_text(*workspace / "project_workspace");
  c.dist_target_dir = path_text(*workspace / "project_nginx");
  c.log_base_dir = path_text(*data / "logs" / "project_logs");
  c.computer_workspace_dir = path_text(projects);
  c.computer_log_dir = path_text(*data / "logs" / "computer_logs");
  c.capture_output_to_log = capture;
  SPDLOG_INFO("{}file_server_config:", r.prefix);
  SPDLOG_INFO("{}  env: {}", r.prefix, c.env);
  SPDLOG_INFO("{}  init_project_dir: {}", r.prefix, c.init_project_dir);
  SPDLOG_INFO("{}  upload_project_dir: {}", r.prefix, c.upload_project_dir);
  SPDLOG_INFO("{}  project_source_dir: {}", r.prefix, c.project_source_dir);
  SPDLOG_INFO("{}  dist_target_dir: {}", r.prefix, c.dist_target_dir);
  SPDLOG_INFO("{}  log_base_dir: {}", r.prefix, c.log_base_dir);
  SPDLOG_INFO("{}  computer_workspace_dir: {}", r.prefix, c.computer_workspace_dir);
  SPDLOG_INFO("{}  computer_log_dir: {}", r.prefix, c.computer_log_dir);
  SPDLOG_INFO("{}  capture_output_to_log: {}", r.prefix, c.capture_output_to_log);
  return c;
}

// The host, port and key are each required in that order, and the binary path is looked up only
// after all three are found.
std::expected<svc::LanproxyConfig, std::string> lanproxy_config(const brelm_agent_core::dependencies::RuntimeLocations& runtime, const Reading& r) {
  auto host = required(r.view.string(shell::kLanProxyServerHostKey), r, "lanproxy.server_host",
                       "配置缺失: lanproxy.server_host (lanproxy服务器地址) - 请先登录以获取服务器配置");
  if (!host) return std::unexpected(host.error());
  SPDLOG_INFO("{}找到 lanproxy.server_host: {}", r.prefix, *host);
  // The host is logged both as stored and after its scheme is stripped, and only the stripped form
  // is used.
  const std::string server_host = shell::strip_http_scheme(*host);
  SPDLOG_INFO("{}处理后的服务器地址: {}", r.prefix, server_host);

  auto port = required(r.view.port(shell::kLanProxyServerPortKey), r, "lanproxy.server_port",
                       "配置缺失: lanproxy.server_port (lanproxy服务器端口) - 请先登录以获取服务器配置");
  if (!port) return std::unexpected(port.error());
  SPDLOG_INFO("{}找到 lanproxy.server_port: {}", r.prefix, *port);

  // The restart of all services does not point to the sign-in.
  auto key = required(r.view.string(shell::kAuthSavedKeyKey), r, "auth.saved_key",
                      r.restart_all ? "配置缺失: auth.saved_key (客户端密钥)"
                                    : "配置缺失: auth.saved_key (客户端密钥) - 请先登录/注册以获取客户端密钥");
  if (!key) return std::unexpected(key.error());
  // The key goes into the config in full but is masked in the log.
  SPDLOG_INFO("{}找到 client_key: {}", r.prefix, shared_types::mask_secret(*key));

  auto bin = svc::lanproxy_binary_path(runtime);
  if (!bin) return fail_logged(r, fmt::format("获取 lanproxy 可执行文件路径失败: {}", bin.error()));
  SPDLOG_DEBUG("{}lanproxy 可执行文件路径: {}", r.prefix, *bin);
  SPDLOG_INFO("{}服务器地址: {}:{}", r.prefix, server_host, *port);

  svc::LanproxyConfig c;
  c.bin_path = *bin;
  c.server_host = server_host;
  c.server_port = *port;
  c.client_key = *key;
  return c;
}

asio::awaitable<std::expected<svc::McpProxyConfig, std::string>> mcp_proxy_config(
    McpSlice ctx, const Reading& r, std::optional<std::string> config_json,
    std::optional<std::uint16_t> port_arg, const platform::CancellationToken& superseded) {
  // A port passed by the caller wins; otherwise the store's value or the default is used.
  const auto port =
      port_arg ? *port_arg : port_or_default(r, shell::kMcpProxyPortKey, "mcp_proxy_port", kDefaultMcpProxyPort);

  std::string text;
  // Precedence is the passed text, then the store's text, then the default. A read error falls
  // back like a missing value, but with a warning.
  if (config_json) {
    if (r.restart_all) SPDLOG_INFO("{}使用传入的 MCP Proxy 配置", r.prefix);
    text = *config_json;
  } else if (auto s = r.view.string(shell::kMcpProxyConfigKey); !s) {
    SPDLOG_WARN("{}读取 MCP Proxy 配置失败: {}，使用默认配置", r.prefix, s.error());
    text = std::string(kDefaultMcpProxyConfig);
  } else if (!*s) {
    SPDLOG_INFO("{}Store 中无 MCP Proxy 配置，使用默认配置", r.prefix);
    text = std::string(kDefaultMcpProxyConfig);
  } else {
    SPDLOG_INFO("{}从 Store 读取 MCP Proxy 配置", r.prefix);
    text = **s;
  }

  // Refused before anything runs (no npm preparation either), and again once prepared: the
  // preparation may write longer paths in.
  if (auto fits = mcp_config_fits(text); !fits) co_return fail_logged(r, fits.error());

  // The preparation may install npm packages for minutes and holds no lock of the services; a stop
  // of all services requested meanwhile ends it at once (its npm runs are killed).
  auto prepared = co_await (prepare_mcp_proxy_config(ctx, std::move(text)) || superseded.cancelled());
  // Index 1 means the cancellation finished first. The answer text depends on whether this is the
  // restart of all services or a single start.
  if (prepared.index() == 1) {
    SPDLOG_INFO("{}MCP 依赖准备已中止: 收到停止所有服务的请求", r.prefix);
    co_return std::unexpected(std::string(r.restart_all ? kRestartCancelled : kStartCancelled));
  }
  // The prepared text replaces the input and is size-checked again before use.
  text = std::get<0>(std::move(prepared));
  if (auto fits = mcp_config_fits(text); !fits) co_return fail_logged(r, fits.error());

  auto data = shell::private_app_data_dir(r.env);
  if (!data) co_return std::unexpected(fmt::format("获取应用数据目录失败: {}", data.error()));
  auto bin = svc::mcp_proxy_binary_path(ctx.runtime, *data);
  if (!bin) {
    // The restart of all services adds context to the lookup error, while a single start passes
    // the bare error on.
    co_return fail_logged(r, r.restart_all ? fmt::format("获取 mcp-proxy 路径失败: {}", bin.error()) : bin.error());
  }
  SPDLOG_DEBUG("{}mcp-proxy 可执行文件: {}", r.prefix, *bin);

  svc::McpProxyConfig c;
  c.bin_path = *bin;
  c.port = port;
  // The proxy is bound to loopback only, whatever port is chosen.
  c.host = "127.0.0.1";
  c.config_json = std::move(text);
  c.node_bin_path = svc::resolve_node_exe(svc::LaunchContext{r.env, nullptr, ctx.runtime.exe_dir});
  c.log_dir = path_text(brelm_agent_core::dependencies::app_logs_dir(r.env));
  co_return c;
}

}  // namespace brelm::desktop_client::commands
