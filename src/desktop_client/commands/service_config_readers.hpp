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

// The settings store as one read sees it; a store that cannot be had fails every read alike.
struct StoreView {
  std::shared_ptr<shell::SettingsStore> store;
  std::string error;

  shell::StorePortResult port(std::string_view key) const;
  shell::StoreStringResult string(std::string_view key) const;
  std::optional<bool> boolean(std::string_view key) const;
};

StoreView open_view(const CommandContext& ctx);

// Where the log lines of one caller go: the restart's "[Services]   - " lines or a service's own tag.
struct Tag {
  std::string_view info;  // prefix of every line
};

std::expected<std::uint16_t, std::string> agent_port(const StoreView& view, const Tag& tag);

std::expected<brelm_agent_core::services::FileServerConfig, std::string> file_server_config(
    const CommandContext& ctx, const StoreView& view, const platform::Environment& env, const Tag& tag);

std::expected<brelm_agent_core::services::LanproxyConfig, std::string> lanproxy_config(
    const CommandContext& ctx, const StoreView& view, const Tag& tag, std::string_view missing_key_text);

// The MCP proxy's port and configuration: the given ones, else the store's, else the defaults.
boost::asio::awaitable<std::expected<brelm_agent_core::services::McpProxyConfig, std::string>> mcp_proxy_config(
    const CommandContext& ctx, const StoreView& view, const platform::Environment& env, const Tag& tag,
    std::optional<std::string> config_json, std::optional<std::uint16_t> port_arg, bool restart_texts,
    const platform::CancellationToken& superseded);

}  // namespace brelm::desktop_client::commands
