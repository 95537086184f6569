/*
 * Decides whether an agent's command is usable and, when it is not, installs the agent's package
 * through the installer registered for its package manager. ensure_installed holds a process-wide
 * lock for the package while it works. It checks PATH, then verify_installation, and calls
 * install_agent only when either check fails. install_agent looks up the installer by the
 * package-manager name in the map built by the constructor. Command failures come back as
 * InstallResult errors, and an unsuccessful outcome from the installer comes back as a value.
 */
#include <agent_config/installer_manager.hpp>

#include <agent_config/npm_installer.hpp>
#include <agent_config/package_lock.hpp>
#include <shared_types/debug_form.hpp>

#include <spdlog/spdlog.h>

namespace brelm::agent_config {

namespace {

// "[\"a\", \"b\"]", as lists are written in log lines.
std::string debug_list(const std::vector<std::string>& items) {
  // For {"x", "y"} the loop writes the separator before every item except the first, giving [
  // quoted x, quoted y ]. An empty list gives "[]".
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += shared_types::debug_quote(items[i]);
  }
  return out + "]";
}

}  // namespace

InstallerManager::InstallerManager(CommandContext ctx) : ctx_(std::move(ctx)) {
  // The map is keyed by the installer's own name(), which is "npm". install_agent finds this
  // installer only when the config's package_manager.to_string() is exactly that.
  auto npm = std::make_shared<const NpmInstaller>(ctx_, false);
  installers_.emplace(npm->name(), npm);
}

bool InstallerManager::is_command_in_path(std::string_view command) const {
  return is_available(ctx_, command);
}

boost::asio::awaitable<InstallResult<InstallOutcome>> InstallerManager::ensure_installed(
    InstallationConfig installation, std::string command) const {
  SPDLOG_INFO("🔍 检查 Agent 安装状态: {}", command);
  // One check per package at a time: a second caller waits, then finds what the first installed.
  auto guard = co_await lock_package("ensure:" + installation.package_name.value_or(command));

  if (is_command_in_path(command)) {
    // A verification error returns at once, without attempting an install. Only a false answer
    // goes on to reinstall.
    auto verified = co_await verify_installation(installation, command);
    if (!verified) co_return std::unexpected(std::move(verified.error()));
    if (*verified) {
      SPDLOG_INFO("✅ Agent 已安装且验证通过: {}", command);
      // The last field is true here. The outcomes NpmInstaller returns from an install set it
      // false.
      co_return InstallOutcome{true, "Already installed", std::nullopt, true};
    }
    SPDLOG_WARN("⚠️ Agent 命令存在但验证失败，尝试重新安装: {}", command);
  }

  SPDLOG_INFO("📦 尝试安装 Agent: {}", command);
  // Reached when the command is missing from PATH or its verification answered false.
  auto result = co_await install_agent(std::move(installation));
  if (result && result->success) {
    SPDLOG_INFO("✅ Agent 安装成功: {} - {}", command, result->message);
  } else if (result) {
    SPDLOG_WARN("⚠️ Agent 安装失败: {} - {}", command, result->message);
  } else {
    SPDLOG_WARN("❌ Agent 安装过程出错: {} - {}", command, result.error().message());
  }
  // Every result is only logged here and returned unchanged, so the caller sees the installer's
  // own error or unsuccessful outcome.
  co_return result;
}

boost::asio::awaitable<InstallResult<InstallOutcome>> InstallerManager::install_agent(
    InstallationConfig installation) const {
  // An unknown package manager is reported before a missing package name, because the lookup comes
  // first.
  const std::string key = installation.package_manager.to_string();
  auto it = installers_.find(key);
  if (it == installers_.end()) {
    co_return std::unexpected(InstallerError::unsupported_package_manager(key));
  }
  if (!installation.package_name) {
    co_return std::unexpected(InstallerError::config("Package name is required"));
  }
  SPDLOG_INFO("📦 开始安装 Agent: {} via {}", *installation.package_name, it->second->name());
  co_return co_await it->second->install_package(std::move(installation));
}

boost::asio::awaitable<InstallResult<bool>> InstallerManager::verify_installation(
    InstallationConfig installation, std::string command) const {
  SPDLOG_DEBUG("🔍 验证 Agent 安装: {}", command);
  // A non-empty validation command replaces the PATH check. For example, {"agent", "--version"}
  // runs "agent" with {"--version"}, and its exit status is the answer. An empty vector falls
  // through to the PATH check.
  if (installation.validate_command && !installation.validate_command->empty()) {
    std::vector<std::string> args(installation.validate_command->begin() + 1,
                                  installation.validate_command->end());
    const std::string program = installation.validate_command->front();
    SPDLOG_DEBUG("运行验证命令: {} {}", program, debug_list(args));
    auto out = co_await run_command(ctx_, program, std::move(args));
    // A spawn failure or time-out becomes an error, not false, so ensure_installed stops instead
    // of reinstalling.
    if (!out) co_return std::unexpected(std::move(out.error()));
    co_return out->success();
  }
  if (is_command_in_path(command)) {
    SPDLOG_DEBUG("✅ 命令存在于 PATH 中: {}", command);
    co_return true;
  }
  SPDLOG_DEBUG("❌ 命令不在 PATH 中: {}", command);
  co_return false;
}

}  // namespace brelm::agent_config
