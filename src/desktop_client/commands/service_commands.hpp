#pragma once
// Restart and stop of all services, the status reads, the single-service commands, and the
// shell's view of the same supervisor (window close, tray, exit).
#include <desktop_client/commands/context.hpp>
#include <desktop_client/shell/service_control.hpp>

#include <nlohmann/json.hpp>

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brelm::desktop_client::commands {

using brelm_agent_core::services::ServiceResult;

// The page's view of the services: [{service_type, state, pid}] in the supervisor's order.
shell::PageJson service_info_list(const std::vector<brelm_agent_core::services::ServiceInfo>& list);

// Stops everything, then starts the agent runner, file server, LAN proxy client and MCP proxy from
// the settings store; the first failing step ends it with its text. It runs in `turn`; a stop of
// all services sent after it wins at once: the restart gives up between its steps, in every wait
// of a start (a port, the MCP proxy's health check, a daemon's hand-over; what that start ran is
// ended) and in its MCP package preparation, which is ended.
boost::asio::awaitable<ServiceResult> restart_all_services(ServiceSlice ctx, ServiceOperations& state,
                                                           std::optional<std::string> mcp_proxy_config,
                                                           OperationTurn turn);
// Stops the four services in `turn` (taken with enter(true)); each failing stop is logged and the
// rest go on.
boost::asio::awaitable<ServiceResult> stop_all_services(ServiceSlice ctx, ServiceOperations& state,
                                                        OperationTurn turn);
// The same with a place taken now.
boost::asio::awaitable<ServiceResult> restart_all_services(ServiceSlice ctx, ServiceOperations& state,
                                                           std::optional<std::string> mcp_proxy_config);
boost::asio::awaitable<ServiceResult> stop_all_services(ServiceSlice ctx, ServiceOperations& state);
// Both send "service_status_change" with the states afterwards, also after a failure.

// The shell's window close, tray entries and exit paths, on the same supervisor and the same
// operation lock as the page's commands.
class ServiceSupervisor final : public shell::ServiceControl {
 public:
  explicit ServiceSupervisor(std::shared_ptr<const CommandContext> ctx) : ctx_(std::move(ctx)) {}
  std::expected<void, std::string> stop_all_services() override;
  std::expected<void, std::string> restart_all_services(std::stop_token stop) override;
  std::optional<bool> any_service_running(std::chrono::milliseconds limit) override;

 private:
  std::shared_ptr<const CommandContext> ctx_;
};

}  // namespace brelm::desktop_client::commands
