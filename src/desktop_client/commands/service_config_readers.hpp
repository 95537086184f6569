#pragma once
// The services' configurations as the settings store gives them: what each start reads of its
// service's settings, logged under its caller's prefix, with the defaults that apply.
#include <desktop_client/commands/context.hpp>
#include <desktop_client/shell/store_readers.hpp>

#include <brelm_agent_core/services/service_manager.hpp>
#include <platform/cancellation.hpp>
#include <platform/environment.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brelm::desktop_client::commands {

// What a start answers when a stop of all services sent after it wins.
inline constexpr std::string_view kRestartCancelled = "服务重启已取消: 收到停止所有服务的请求";
inline constexpr std::string_view kStartCancelled = "服务启动已取消: 收到停止所有服务的请求";
inline constexpr std::string_view kStopCancelled = "服务停止已取消: 收到停止所有服务的请求";
// A single start or restart that a stop of the same service, sent after it, cut short.
inline constexpr std::string_view kStartCancelledByStop = "服务启动已取消: 收到停止该服务的请求";
inline constexpr std::string_view kRestartCancelledByStop = "服务重启已取消: 收到停止该服务的请求";

// The settings store as one read sees it; a store that cannot be had fails every read alike.
struct StoreView {
  std::shared_ptr<shell::SettingsStore> store;
  std::string error;

  shell::StorePortResult port(std::string_view key) const;
  shell::StoreStringResult string(std::string_view key) const;
  std::optional<bool> boolean(std::string_view key) const;
};

StoreView open_view(const StoreSource& store);

// One reading of the settings for a start. The restart of all services reads once for all its
// starts, logs under "[Services]   - " and has texts of its own; a single service's start reads
// under its service's tag.
struct Reading {
  StoreView view;
  platform::Environment env;
  std::string_view prefix;  // of every line
  bool restart_all = false;
};

// The agent port is required, and so is what the runner's configuration reads.
std::expected<agent_runner::VeltraAgentRunnerConfig, std::string> agent_runner_config(const Reading& r);

std::expected<brelm_agent_core::services::FileServerConfig, std::string> file_server_config(
    const brelm_agent_core::dependencies::RuntimeLocations& runtime,
                                                                                           const Reading& r);

// The LAN proxy client has no defaults: each missing value is an error of its own.
std::expected<brelm_agent_core::services::LanproxyConfig, std::string> lanproxy_config(
    const brelm_agent_core::dependencies::RuntimeLocations& runtime,
                                                                                       const Reading& r);

// The MCP proxy's port and configuration: the given ones, else the store's, else the defaults. Its
// package preparation gives up at once when `superseded` is cancelled.
boost::asio::awaitable<std::expected<brelm_agent_core::services::McpProxyConfig, std::string>> mcp_proxy_config(
    McpSlice ctx, const Reading& r, std::optional<std::string> config_json,
    std::optional<std::uint16_t> port_arg, const platform::CancellationToken& superseded);

}  // namespace brelm::desktop_client::commands
