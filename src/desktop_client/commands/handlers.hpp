#pragma once
// The bodies of the commands, as the dispatcher's table names them.
#include <desktop_client/commands/dispatcher.hpp>

#include <boost/asio/awaitable.hpp>

namespace brelm::desktop_client::commands::handlers {

using Task = boost::asio::awaitable<shell::CommandResult>;

// firewall_guide_get's answer on Linux, where firewalls (ufw, firewalld) open ports, not programs.
inline constexpr std::string_view kFirewallGuide =
    "Linux: 若启用了防火墙（ufw 或 firewalld），请放行本应用使用的端口，例如 sudo ufw allow 60001/tcp，"
    "或 sudo firewall-cmd --permanent --add-port=60001/tcp 后执行 sudo firewall-cmd --reload。";

// Answered at once.
shell::CommandResult system_greet(Call& call);
shell::CommandResult app_data_dir_get(InlineSlice ctx, Call& call);
shell::CommandResult cache_dir_get(InlineSlice ctx, Call& call);
shell::CommandResult config_dir_get(InlineSlice ctx, Call& call);
shell::CommandResult network_port_check(Call& call);
shell::CommandResult firewall_guide_get(Call& call);
shell::CommandResult log_dir_get(InlineSlice ctx, Call& call);
shell::CommandResult tray_status(InlineSlice ctx, Call& call);
shell::CommandResult activity_list(InlineSlice ctx, Call& call);

// All services.
Task services_restart_all(ServiceSlice ctx, Call& call);
Task services_stop_all(ServiceSlice ctx, Call& call);
Task services_status_all(Call& call);
Task service_health(ServiceSlice ctx, Call& call);
Task mcp_proxy_status(ServiceSlice ctx, Call& call);

// One service: the start, stop and restart commands of the four services, three per service in
// the order lanproxy, file_server, veltra, mcp_proxy.
std::vector<CommandSpec> single_service_commands();

// Start at login.
Task autolaunch_set(DesktopSlice ctx, Call& call);
Task autolaunch_get(DesktopSlice ctx, Call& call);
Task autolaunch_diagnose(DesktopSlice ctx, Call& call);

// Desktop utilities.
Task dialog_select_directory(DesktopSlice ctx, Call& call);
Task open_log_directory(DesktopSlice ctx, Call& call);
Task read_logs(DesktopSlice ctx, Call& call);
Task check_network_cn(DesktopSlice ctx, Call& call);

// Operating-system permissions and their monitor.
Task check_disk_access(Call& call);
Task permission_check(PermissionSlice ctx, Call& call);
Task permission_request(PermissionSlice ctx, Call& call);
Task permission_open_settings(PermissionSlice ctx, Call& call);
Task permission_list(PermissionSlice ctx, Call& call);
Task permission_requirements(PermissionSlice ctx, Call& call);
Task permission_monitor_start(PermissionSlice ctx, Call& call);
Task permission_monitor_stop(PermissionSlice ctx, Call& call);

}  // namespace brelm::desktop_client::commands::handlers
