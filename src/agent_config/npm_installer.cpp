/*
 * Installs, updates and queries global packages for the agent installer, using npm or, when
 * preferred and present, pnpm. Each operation selects the manager, then install and update check
 * that it is on PATH and that a package name is set. Installs and updates run through run_global,
 * which goes through run_npm_global and so never runs twice at once for one package; listing uses
 * run_manager. A run that never reaches an exit status becomes a command_failed error. A non-zero
 * exit, or an unpack failure found in standard error, becomes installation_failed with masked
 * text. A successful run reports the version parsed from npm's standard output.
 */
#include <agent_config/npm_installer.hpp>

#include <agent_config/npm_process.hpp>
#include <platform/text.hpp>
#include <shared_types/masking.hpp>

#include <spdlog/spdlog.h>

namespace brelm::agent_config {

namespace {

// "brelmcode" always comes from the public registry, whatever registry the machine is set to.
constexpr std::string_view kPublicRegistryPackage = "brelmcode";

std::string registry_argument() { return "--registry=" + std::string(kPublicNpmRegistry); }

// Any name other than "pnpm" runs as npm, which decides whether run_npm sets the npm log level or
// the pnpm-prefixed bounds.
NpmClient client_of(const std::string& pm) { return pm == "pnpm" ? NpmClient::Pnpm : NpmClient::Npm; }

// The spec takes copies of the context's environment and time limit. run_npm adds its settings to
// this copy, and ctx itself is never changed.
platform::CommandSpec spec_of(const CommandContext& ctx, const std::string& pm, std::vector<std::string> args) {
  platform::CommandSpec spec;
  spec.program = pm;
  spec.args = std::move(args);
  spec.env = ctx.env;
  spec.time_limit = ctx.time_limit;
  return spec;
}

// A run that did not come to an exit status, as the installer's own error, the same for either
// package manager.
InstallResult<platform::CommandOutput> installer_result(std::expected<platform::CommandOutput, NpmRunError> out,
                                                        const std::string& pm, const std::vector<std::string>& args) {
  // The error pairs the command line built from pm and args with the run's detail text (the
  // system's message or the time-out).
  if (!out) return std::unexpected(InstallerError::command_failed(platform::command_line(pm, args), out.error().detail));
  return std::move(*out);
}

// Runs the package manager as every npm run of the program runs (its fetches bounded by the run's
// time limit, npm_process.hpp).
boost::asio::awaitable<InstallResult<platform::CommandOutput>> run_manager(const CommandContext& ctx,
                                                                         const std::string& pm,
                                                                         std::vector<std::string> args) {
  // Used only for listing. No package lock is taken here, so a listing can overlap a global
  // install of the same package.
  auto out = co_await run_npm(spec_of(ctx, pm, args), client_of(pm));
  co_return installer_result(std::move(out), pm, args);
}

// `pm <verb> -g <target>` for one package, through the one global path.
boost::asio::awaitable<InstallResult<platform::CommandOutput>> run_global(const CommandContext& ctx,
                                                                        const std::string& pm,
                                                                        std::string_view verb,
                                                                        const std::string& target,
                                                                        const std::string& package) {
  auto args = global_npm_args(verb, target);
  if (package == kPublicRegistryPackage) {
    SPDLOG_INFO("🌐 brelmcode 使用官方源: {}", kPublicNpmRegistry);
    args.push_back(registry_argument());
  }
  // The lock is keyed by package rather than target, so installs of two versions of one package
  // still run one after the other.
  auto out = co_await run_npm_global(spec_of(ctx, pm, args), package, client_of(pm));
  co_return installer_result(std::move(out), pm, args);
}

// npm exits 0 after files it could not write (a full disk), the package short of them: its line,
// led by 磁盘空间不足 for a full disk; empty when the run wrote every file.
std::string unpack_failure_text(const platform::CommandOutput& out) {
  // Only standard error is scanned, because npm reports these write failures there.
  std::string line = npm_unpack_failure(out.stderr_bytes);
  if (line.empty()) return line;
  // ENOSPC, EDQUOT or the phrase in any case mark a full disk or quota and get the prefix. Other
  // TAR_ENTRY_ERROR lines are returned without it.
  const bool full = line.find("ENOSPC") != std::string::npos || line.find("EDQUOT") != std::string::npos ||
                    platform::ascii_lower(line).find("no space left on device") != std::string::npos;
  return full ? "磁盘空间不足：" + line : line;
}

// What an installation or update starts from: a package manager that is there, and a package name.
InstallResult<std::string> checked_start(const CommandContext& ctx, const std::string& pm,
                                         const InstallationConfig& config) {
  // The manager is checked first, so a missing npm is reported even when the package name is also
  // missing.
  if (!is_available(ctx, pm)) return std::unexpected(InstallerError::package_manager_not_available(pm));
  if (!config.package_name) return std::unexpected(InstallerError::config("Package name is required"));
  return *config.package_name;
}

}  // namespace

std::string NpmInstaller::select_package_manager() const {
  // With prefer_pnpm_ false, as InstallerManager constructs it, the answer is always "npm". pnpm's
  // presence is checked on every call.
  if (prefer_pnpm_ && is_available(ctx_, "pnpm")) return "pnpm";
  return "npm";
}

boost::asio::awaitable<InstallResult<InstallOutcome>> NpmInstaller::install_package(
    InstallationConfig config) const {
  const std::string pm = select_package_manager();
  auto started = checked_start(ctx_, pm, config);
  if (!started) co_return std::unexpected(std::move(started.error()));
  const std::string& package = *started;
  const std::string spec = (!config.version || *config.version == "latest")
                               ? package
                               : package + "@" + *config.version;
  SPDLOG_INFO("📦 使用 {} 全局安装: {}", pm, spec);
  auto out = co_await run_global(ctx_, pm, "install", spec, package);
  if (!out) co_return std::unexpected(std::move(out.error()));

  // A non-zero exit fails with npm's shown standard error, masked before it reaches the log or the
  // error.
  if (!out->success()) {
    std::string err = shared_types::mask_text(out->stderr_shown());
    SPDLOG_WARN("❌ 安装失败: {}", err);
    co_return std::unexpected(InstallerError::installation_failed(spec, std::move(err)));
  }
  // Checked only after a zero exit: npm can exit 0 while leaving the package short of files, so
  // this still counts as a failure.
  if (auto err = unpack_failure_text(*out); !err.empty()) {
    SPDLOG_WARN("❌ 安装失败: {}", err);
    co_return std::unexpected(InstallerError::installation_failed(spec, std::move(err)));
  }
  // Standard output is read once here and used for both the debug log and the version.
  const std::string stdout_text = out->stdout_text();
  const std::string stderr_text = out->stderr_shown();
  SPDLOG_DEBUG("npm install stdout: {}", shared_types::mask_text(stdout_text));
  if (!stderr_text.empty()) SPDLOG_DEBUG("npm install stderr: {}", shared_types::mask_text(stderr_text));
  SPDLOG_INFO("✅ 安装成功: {}", spec);
  co_return InstallOutcome{true, "Successfully installed " + spec, version_from_npm_install_output(stdout_text),
                           false};
}

boost::asio::awaitable<InstallResult<InstallOutcome>> NpmInstaller::update_package(
    InstallationConfig config) const {
  const std::string pm = select_package_manager();
  auto started = checked_start(ctx_, pm, config);
  if (!started) co_return std::unexpected(std::move(started.error()));
  const std::string& package = *started;
  SPDLOG_INFO("🔄 更新全局包: {}", package);
  // The target is the bare package name, so an update never pins the version the config asks for.
  auto out = co_await run_global(ctx_, pm, "update", package, package);
  if (!out) co_return std::unexpected(std::move(out.error()));

  if (!out->success()) {
    std::string err = shared_types::mask_text(out->stderr_shown());
    SPDLOG_WARN("❌ 更新失败: {}", err);
    co_return std::unexpected(InstallerError::installation_failed(package, std::move(err)));
  }
  if (auto err = unpack_failure_text(*out); !err.empty()) {
    SPDLOG_WARN("❌ 更新失败: {}", err);
    co_return std::unexpected(InstallerError::installation_failed(package, std::move(err)));
  }
  SPDLOG_INFO("✅ 更新成功: {}", package);
  co_return InstallOutcome{true, "Successfully updated " + package,
                           version_from_npm_install_output(out->stdout_text()), false};
}

boost::asio::awaitable<InstallResult<bool>> NpmInstaller::is_package_installed(
    InstallationConfig config) const {
  const std::string pm = select_package_manager();
  // A missing manager or package name answers false instead of an error, unlike install and
  // update.
  if (!is_available(ctx_, pm)) co_return false;
  if (!config.package_name) co_return false;
  // --depth=0 lists only top-level global packages. The exit status alone decides the answer; the
  // output is not read.
  std::vector<std::string> args{"list", "-g", "--depth=0", *config.package_name};
  auto out = co_await run_manager(ctx_, pm, std::move(args));
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return out->success();
}

}  // namespace brelm::agent_config
