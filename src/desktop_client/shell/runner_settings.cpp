/*
 * Reads the runner's settings from the store and turns them into the runner's configuration. The
 * workspace comes from setup.workspace_dir or falls back to <app data>/workspace.
 * build_veltra_runner_config requires the port, resolves the workspace, creates the projects
 * folder beneath it and fills in the default record.
 */
#include <desktop_client/shell/runner_settings.hpp>

#include <desktop_client/shell/store_readers.hpp>

#include <platform/text.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace brelm::desktop_client::shell {

namespace fs = std::filesystem;

namespace {

// An empty text also counts as blank, since find_first_not_of then returns npos.
bool is_blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

std::expected<fs::path, std::string> default_workspace(const platform::Environment& env) {
  auto dir = shell::private_app_data_dir(env);
  if (!dir) return std::unexpected(fmt::format("获取应用数据目录失败: {}", dir.error()));
  return *dir / "workspace";
}

}  // namespace

std::string workspace_creation_failure(const fs::path& projects, const std::error_code& ec) {
  return fmt::format("创建 computer-project-workspace 目录失败: {}（{}）", projects.string(), platform::error_words(ec));
}

std::expected<fs::path, std::string> resolve_workspace_dir(const SettingsStore& store,
                                                           const platform::Environment& env) {
  // The store answers with an error, nothing, or a text; only a read error logs a warning before
  // falling back to the default.
  auto stored = get_store_string(store, kWorkspaceDirKey);
  if (!stored) {
    SPDLOG_WARN("[Veltra] 读取 workspace_dir 失败: {}，使用默认值", stored.error());
    return default_workspace(env);
  }
  // A blank text names no folder: taken as is, it would put projects under the working directory.
  if (*stored && !is_blank(**stored)) {
    fs::path dir(**stored);
    // A relative folder is an error rather than a fallback to the default.
    if (!dir.is_absolute()) {
      return std::unexpected(fmt::format("工作目录必须是绝对路径: {}", **stored));
    }
    SPDLOG_INFO("[Veltra] 找到 workspace_dir: {}", **stored);
    return dir;
  }
  auto dir = default_workspace(env);
  if (dir) SPDLOG_INFO("[Veltra] 未找到 workspace_dir，使用默认值: {}", dir->string());
  return dir;
}

std::expected<agent_runner::VeltraAgentRunnerConfig, std::string> build_veltra_runner_config(
    const SettingsStore& store, const platform::Environment& env) {
  // A store error passes through with the store's own text; a port that is simply absent gets the
  // "配置缺失" text instead.
  auto port = get_store_port(store, kAgentPortKey);
  if (!port) return std::unexpected(port.error());
  if (!*port) return std::unexpected(std::string("配置缺失: setup.agent_port (Agent 服务端口)"));
  SPDLOG_INFO("[Veltra] 找到 agent_port: {}", **port);

  auto workspace = resolve_workspace_dir(store, env);
  if (!workspace) return std::unexpected(workspace.error());

  const fs::path projects = *workspace / kProjectsDirName;
  std::error_code ec;
  // The folder is created only when it is not already one; the error is reported together with the
  // path.
  if (!fs::is_directory(projects, ec)) {
    fs::create_directories(projects, ec);
    if (ec) return std::unexpected(workspace_creation_failure(projects, ec));
    SPDLOG_INFO("[Veltra] 已创建目录: {}", projects.string());
  }

  // Resolved again, apart from the workspace: even a stored workspace_dir needs the app data
  // folder to resolve.
  auto data_dir = shell::private_app_data_dir(env);
  if (!data_dir) return std::unexpected(fmt::format("获取应用数据目录失败: {}", data_dir.error()));

  auto config = agent_runner::VeltraAgentRunnerConfig::default_config();
  config.projects_dir = projects;
  config.app_data_dir = *data_dir;
  config.backend_port = **port;
  // Left unset, whatever the default record holds.
  config.mcp_proxy_log_dir.reset();
  SPDLOG_INFO("[Veltra] 创建 VeltraAgentRunner 配置: {}", config);
  return config;
}

}  // namespace brelm::desktop_client::shell
