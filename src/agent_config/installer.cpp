/*
 * Builds and formats the installer's errors and provides the helpers that installers share. Each
 * factory fills the first carried value, and for two kinds a second, and message() turns the kind
 * and its values into text. run_command wraps the platform runner as a coroutine. It turns a
 * start, wait or time-limit failure into CommandFailed, carrying the rebuilt command line. Version
 * parsing scans npm-style install output line by line.
 */
#include <agent_config/installer.hpp>

#include <platform/environment.hpp>
#include <platform/exec_lookup.hpp>

#include <fmt/format.h>

namespace brelm::agent_config {

// Kinds with one value leave second_ empty, so equality still compares it.
InstallerError InstallerError::package_manager_not_available(std::string name) {
  return {Kind::PackageManagerNotAvailable, std::move(name)};
}
InstallerError InstallerError::installation_failed(std::string package, std::string detail) {
  return {Kind::InstallationFailed, std::move(package), std::move(detail)};
}
InstallerError InstallerError::command_failed(std::string command_line, std::string detail) {
  return {Kind::CommandFailed, std::move(command_line), std::move(detail)};
}
InstallerError InstallerError::io(std::string detail) { return {Kind::Io, std::move(detail)}; }
InstallerError InstallerError::config(std::string detail) {
  return {Kind::Config, std::move(detail)};
}
InstallerError InstallerError::unsupported_package_manager(std::string name) {
  return {Kind::UnsupportedPackageManager, std::move(name)};
}

std::string InstallerError::message() const {
  switch (kind_) {
    case Kind::PackageManagerNotAvailable:
      return fmt::format("Package manager '{}' is not available", first_);
    case Kind::InstallationFailed:
      return fmt::format("Installation failed for '{}': {}", first_, second_);
    case Kind::CommandFailed: return fmt::format("Command failed: {} - {}", first_, second_);
    case Kind::Io: return fmt::format("IO error: {}", first_);
    case Kind::Config: return fmt::format("Configuration error: {}", first_);
    case Kind::UnsupportedPackageManager:
      return fmt::format("Unsupported package manager: {}", first_);
  }
  // Reached only for a kind_ outside the listed enumerators.
  return {};
}

bool is_available(const CommandContext& ctx, std::string_view program) {
  // Only the context's PATH is consulted; without one an empty search text is passed.
  auto path = ctx.env.find("PATH");
  return platform::find_executable(program, path == ctx.env.end() ? std::string_view{} : path->second)
      .has_value();
}

boost::asio::awaitable<InstallResult<platform::CommandOutput>> run_command(
    const CommandContext& ctx, std::string program, std::vector<std::string> args) {
  platform::CommandSpec spec;
  // Copied, not moved: program and args are needed again to rebuild the command line if the run
  // fails.
  spec.program = program;
  spec.args = args;
  spec.env = ctx.env;
  spec.time_limit = ctx.time_limit;
  auto out = co_await platform::run_command(std::move(spec));
  if (!out) {
    co_return std::unexpected(
        InstallerError::command_failed(platform::command_line(program, args), out.error().detail));
  }
  co_return std::move(*out);
}

std::optional<std::string> version_from_npm_install_output(std::string_view text) {
  for (;;) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto at = line.rfind('@'); at != std::string_view::npos) {
      std::string_view v = line.substr(at + 1);
      constexpr std::string_view kSpace = " \t\r\n\v\f";
      auto first = v.find_first_not_of(kSpace);
      // An '@' followed only by whitespace yields an empty version rather than none, and later
      // lines are not examined.
      if (first == std::string_view::npos) return std::string();
      auto last = v.find_last_not_of(kSpace);
      return std::string(v.substr(first, last - first + 1));
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

}  // namespace brelm::agent_config
