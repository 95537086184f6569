#include <desktop_client/commands/service_config_readers.hpp>

#include <desktop_client/commands/mcp_config.hpp>

#include <brelm_agent_core/dependencies/path_env.hpp>
#include <brelm_agent_core/services/executable_lookup.hpp>
#include <brelm_agent_core/services/launch_plan.hpp>
#include <platform/text.hpp>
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

std::string path_text(const fs::path& p) { return platform::decode_utf8_lossy(p.native()); }

// The MCP proxy gets its configuration as one argument, and Linux refuses an argument of 128 KiB
// or more (MAX_ARG_STRLEN, the terminating NUL included) when the process starts.
constexpr std::size_t kMaxMcpProxyConfigBytes = 128 * 1024 - 1;

std::expected<void, std::string> mcp_config_fits(const std::string& text) {
  if (text.size() <= kMaxMcpProxyConfigBytes) return {};
  return std::unexpected(fmt::format("MCP Proxy 配置过大: {} 字节，最多 {} 字节（128 KiB）", text.size(),
                                     kMaxMcpProxyConfigBytes));
}

std::expected<void, std::string> fail_logged(const Tag& tag, std::string text) {
  SPDLOG_ERROR("{}{}", tag.info, text);
  return std::unexpected(std::move(text));
}

}  // namespace

shell::StorePortResult StoreView::port(std::string_view key) const {
  if (!store) return std::unexpected(fmt::format("无法打开 store 文件: {}", error));
  return shell::get_store_port(*store, key);
}

shell::StoreStringResult StoreView::string(std::string_view key) const {
  if (!store) return std::unexpected(fmt::format("无法打开 store 文件: {}", error));
  return shell::get_store_string(*store, key);
}

std::optional<bool> StoreView::boolean(std::string_view key) const {
  if (!store) return std::nullopt;
  return shell::get_store_bool(*store, key);
}

StoreView open_view(const CommandContext& ctx) {
  auto store = ctx.store();
  if (!store) return StoreView{nullptr, store.error()};
  return StoreView{*store, {}};
}

std::expected<std::uint16_t, std::string> agent_port(const StoreView& view, const Tag& tag) {
  auto port = view.port(shell::kAgentPortKey);
  if (!port) return std::unexpected(fail_logged(tag, fmt::format("读取 setup.agent_port 失败: {}", port.error())).error());
  if (!*port) return std::unexpected(fail_logged(tag, "配置缺失: setup.agent_port (Agent 服务端口)").error());
  SPDLOG_INFO("{}找到 agent_port: {}", tag.info, **port);
  return **port;
}

std::expected<svc::FileServerConfig, std::string> file_server_config(const CommandContext& ctx, const StoreView& view,
                                                                     const platform::Environment& env, const Tag& tag) {
  auto data = shell::app_data_dir(env);
  if (!data) return std::unexpected(fmt::format("获取应用数据目录失败: {}", data.error()));
  auto bin = svc::file_server_binary_path(ctx.runtime, *data);
  if (!bin) return std::unexpected(fail_logged(tag, fmt::format("获取 brelm-file-server 路径失败: {}", bin.error())).error());
  SPDLOG_DEBUG("{}file_server 可执行文件路径: {}", tag.info, *bin);

  std::uint16_t port = kDefaultFileServerPort;
  if (auto p = view.port(shell::kFileServerPortKey); !p) {
    SPDLOG_WARN("{}读取 file_server_port 失败: {}，使用默认值 {}", tag.info, p.error(), kDefaultFileServerPort);
  } else if (!*p) {
    SPDLOG_INFO("{}未找到 file_server_port，使用默认值: {}", tag.info, kDefaultFileServerPort);
  } else {
    port = **p;
    SPDLOG_INFO("{}找到 file_server_port: {}", tag.info, port);
  }

  if (!view.store) return std::unexpected(fmt::format("无法打开 store 文件: {}", view.error));
  auto workspace = shell::resolve_workspace_dir(*view.store, env);
  if (!workspace) return std::unexpected(workspace.error());
  const fs::path projects = *workspace / shell::kProjectsDirName;
  std::error_code ec;
  if (!fs::exists(projects, ec)) {
    fs::create_directories(projects, ec);
    if (ec) return std::unexpected(fmt::format("创建 computer-project-workspace 目录失败: {}", ec.message()));
    SPDLOG_INFO("{}已创建 computer-project-workspace 目录", tag.info);
  }
  const bool capture = view.boolean(shell::kFileServerCaptureOutputKey).value_or(shell::kDefaultFileServerCaptureOutput);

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
  SPDLOG_INFO("{}file_server_config:", tag.info);
  SPDLOG_INFO("{}  env: {}", tag.info, c.env);
  SPDLOG_INFO("{}  init_project_dir: {}", tag.info, c.init_project_dir);
  SPDLOG_INFO("{}  upload_project_dir: {}", tag.info, c.upload_project_dir);
  SPDLOG_INFO("{}  project_source_dir: {}", tag.info, c.project_source_dir);
  SPDLOG_INFO("{}  dist_target_dir: {}", tag.info, c.dist_target_dir);
  SPDLOG_INFO("{}  log_base_dir: {}", tag.info, c.log_base_dir);
  SPDLOG_INFO("{}  computer_workspace_dir: {}", tag.info, c.computer_workspace_dir);
  SPDLOG_INFO("{}  computer_log_dir: {}", tag.info, c.computer_log_dir);
  SPDLOG_INFO("{}  capture_output_to_log: {}", tag.info, c.capture_output_to_log);
  return c;
}

std::expected<svc::LanproxyConfig, std::string> lanproxy_config(const CommandContext& ctx, const StoreView& view,
                                                                const Tag& tag, std::string_view missing_key_text) {
  auto host = view.string(shell::kLanProxyServerHostKey);
  if (!host) return std::unexpected(fail_logged(tag, fmt::format("读取 lanproxy.server_host 失败: {}", host.error())).error());
  if (!*host) {
    return std::unexpected(
        fail_logged(tag, "配置缺失: lanproxy.server_host (lanproxy服务器地址) - 请先登录以获取服务器配置").error());
  }
  SPDLOG_INFO("{}找到 lanproxy.server_host: {}", tag.info, **host);
  const std::string server_host = shell::strip_http_scheme(**host);
  SPDLOG_INFO("{}处理后的服务器地址: {}", tag.info, server_host);

  auto port = view.port(shell::kLanProxyServerPortKey);
  if (!port) return std::unexpected(fail_logged(tag, fmt::format("读取 lanproxy.server_port 失败: {}", port.error())).error());
  if (!*port) {
    return std::unexpected(
        fail_logged(tag, "配置缺失: lanproxy.server_port (lanproxy服务器端口) - 请先登录以获取服务器配置").error());
  }
  SPDLOG_INFO("{}找到 lanproxy.server_port: {}", tag.info, **port);

  auto key = view.string(shell::kAuthSavedKeyKey);
  if (!key) return std::unexpected(fail_logged(tag, fmt::format("读取 auth.saved_key 失败: {}", key.error())).error());
  if (!*key) return std::unexpected(fail_logged(tag, std::string(missing_key_text)).error());
  SPDLOG_INFO("{}找到 client_key: {}", tag.info, shared_types::mask_secret(**key));

  auto bin = svc::lanproxy_binary_path(ctx.runtime);
  if (!bin) {
    return std::unexpected(fail_logged(tag, fmt::format("获取 lanproxy 可执行文件路径失败: {}", bin.error())).error());
  }
  SPDLOG_DEBUG("{}lanproxy 可执行文件路径: {}", tag.info, *bin);
  SPDLOG_INFO("{}服务器地址: {}:{}", tag.info, server_host, **port);

  svc::LanproxyConfig c;
  c.bin_path = *bin;
  c.server_host = server_host;
  c.server_port = **port;
  c.client_key = **key;
  return c;
}

asio::awaitable<std::expected<svc::McpProxyConfig, std::string>> mcp_proxy_config(
    const CommandContext& ctx, const StoreView& view, const platform::Environment& env, const Tag& tag,
    std::optional<std::string> config_json, std::optional<std::uint16_t> port_arg, bool restart_texts,
    const platform::CancellationToken& superseded) {
  std::uint16_t port = kDefaultMcpProxyPort;
  if (port_arg) {
    port = *port_arg;
  } else if (auto p = view.port(shell::kMcpProxyPortKey); !p) {
    SPDLOG_WARN("{}读取 mcp_proxy_port 失败: {}，使用默认值 {}", tag.info, p.error(), kDefaultMcpProxyPort);
  } else if (!*p) {
    SPDLOG_INFO("{}未找到 mcp_proxy_port，使用默认值: {}", tag.info, kDefaultMcpProxyPort);
  } else {
    port = **p;
    SPDLOG_INFO("{}找到 mcp_proxy_port: {}", tag.info, port);
  }

  std::string text;
  if (config_json) {
    if (restart_texts) SPDLOG_INFO("{}使用传入的 MCP Proxy 配置", tag.info);
    text = *config_json;
  } else if (auto s = view.string(shell::kMcpProxyConfigKey); !s) {
    SPDLOG_WARN("{}读取 MCP Proxy 配置失败: {}，使用默认配置", tag.info, s.error());
    text = std::string(kDefaultMcpProxyConfig);
  } else if (!*s) {
    SPDLOG_INFO("{}Store 中无 MCP Proxy 配置，使用默认配置", tag.info);
    text = std::string(kDefaultMcpProxyConfig);
  } else {
    SPDLOG_INFO("{}从 Store 读取 MCP Proxy 配置", tag.info);
    text = **s;
  }

  // Refused before anything runs (no npm preparation either), and again once prepared: the
  // preparation may write longer paths in.
  if (auto fits = mcp_config_fits(text); !fits) co_return std::unexpected(fail_logged(tag, fits.error()).error());

  // The preparation may install npm packages for minutes and holds no lock of the services; a stop
  // of all services requested meanwhile ends it at once (its npm runs are killed).
  auto prepared = co_await (prepare_mcp_proxy_config(ctx, std::move(text)) || superseded.cancelled());
  if (prepared.index() == 1) {
    SPDLOG_INFO("{}MCP 依赖准备已中止: 收到停止所有服务的请求", tag.info);
    co_return std::unexpected(std::string(restart_texts ? kRestartCancelled : kStartCancelled));
  }
  text = std::get<0>(std::move(prepared));
  if (auto fits = mcp_config_fits(text); !fits) co_return std::unexpected(fail_logged(tag, fits.error()).error());

  auto data = shell::app_data_dir(env);
  if (!data) co_return std::unexpected(fmt::format("获取应用数据目录失败: {}", data.error()));
  auto bin = svc::mcp_proxy_binary_path(ctx.runtime, *data);
  if (!bin) {
    co_return std::unexpected(
        fail_logged(tag, restart_texts ? fmt::format("获取 mcp-proxy 路径失败: {}", bin.error()) : bin.error()).error());
  }
  SPDLOG_DEBUG("{}mcp-proxy 可执行文件: {}", tag.info, *bin);

  svc::McpProxyConfig c;
  c.bin_path = *bin;
  c.port = port;
  c.host = "127.0.0.1";
  c.config_json = std::move(text);
  c.node_bin_path = svc::resolve_node_exe(svc::LaunchContext{env, nullptr, ctx.runtime.exe_dir});
  c.log_dir = path_text(brelm_agent_core::dependencies::app_logs_dir(env));
  co_return c;
}

}  // namespace brelm::desktop_client::commands
