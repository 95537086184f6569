#pragma once
// The embedded runner's configuration built from the settings store.
#include <agent_runner/runner_config.hpp>
#include <desktop_client/shell/settings_store.hpp>
#include <platform/environment.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace brelm::desktop_client::shell {

inline constexpr std::string_view kProjectsDirName = "computer-project-workspace";

// The workspace folder: setup.workspace_dir when it is set, not blank and absolute; the default
// <app data>/workspace when it is absent, blank or unreadable. A relative one is refused.
std::expected<std::filesystem::path, std::string> resolve_workspace_dir(const SettingsStore& store,
                                                                        const platform::Environment& env);

// Why the projects folder could not be made, for the page: its path and the system's error in
// words.
std::string workspace_creation_failure(const std::filesystem::path& projects, const std::error_code& ec);

// The default record with projects_dir = <workspace>/computer-project-workspace (created when
// missing), private_app_data_dir, and backend_port = setup.agent_port. Errors: the store's own text for
// the port, "配置缺失: setup.agent_port (Agent 服务端口)", "获取应用数据目录失败: {}",
// "创建 computer-project-workspace 目录失败: {}", and the refused relative workspace.
std::expected<agent_runner::VeltraAgentRunnerConfig, std::string> build_veltra_runner_config(
    const SettingsStore& store, const platform::Environment& env);

}  // namespace brelm::desktop_client::shell
