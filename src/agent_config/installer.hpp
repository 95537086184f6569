#pragma once
// The package-installer interface, its error enumeration and the shared command helpers.
#include <agent_config/config.hpp>
#include <platform/run_command.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelm::agent_config {

class InstallerError {
 public:
  enum class Kind {
    PackageManagerNotAvailable,  // (package-manager name)
    InstallationFailed,          // (package, detail)
    CommandFailed,               // (command line, detail)
    Io,                          // (the I/O error's text)
    Config,                      // (detail)
    UnsupportedPackageManager,   // (package-manager name)
  };

  static InstallerError package_manager_not_available(std::string name);
  static InstallerError installation_failed(std::string package, std::string detail);
  static InstallerError command_failed(std::string command_line, std::string detail);
  static InstallerError io(std::string detail);
  static InstallerError config(std::string detail);
  static InstallerError unsupported_package_manager(std::string name);

  Kind kind() const { return kind_; }
  // The carried values, left to right.
  const std::string& first() const { return first_; }
  const std::string& second() const { return second_; }
  // The fixed message with the carried values filled in, e.g. "Package manager 'npm' is not
  // available".
  std::string message() const;

  friend bool operator==(const InstallerError&, const InstallerError&) = default;

 private:
  InstallerError(Kind k, std::string a, std::string b = {})
      : kind_(k), first_(std::move(a)), second_(std::move(b)) {}
  Kind kind_;
  std::string first_;
  std::string second_;
};

struct InstallOutcome {
  bool success = true;
  std::string message;  // "Successfully installed <spec>", "Successfully updated <pkg>", "Already installed"
  std::optional<std::string> version;
  bool already_installed = false;
  friend bool operator==(const InstallOutcome&, const InstallOutcome&) = default;
};

template <class T>
using InstallResult = std::expected<T, InstallerError>;

// Where installer commands run: the environment block every child gets (its PATH is also the one
// searched for programs) and the time limit of each command.
struct CommandContext {
  std::map<std::string, std::string> env;
  std::chrono::milliseconds time_limit = std::chrono::minutes(10);
};

// Whether the executable lookup finds `program` on the context's PATH. Logs nothing.
bool is_available(const CommandContext& ctx, std::string_view program);

// Runs `program` with `args` (no shell) to its end and returns its output whatever the exit code.
// Fails with CommandFailed(command line, detail) when it cannot be started, waited for, or ends
// past the time limit. Logs nothing.
boost::asio::awaitable<InstallResult<platform::CommandOutput>> run_command(
    const CommandContext& ctx, std::string program, std::vector<std::string> args);

// The version in npm's (or pnpm's) install output ("+ name@1.2.3"): the text after the last '@'
// of the first line holding one, trimmed; absent when no line holds '@'.
std::optional<std::string> version_from_npm_install_output(std::string_view text);

class PackageInstaller {
 public:
  virtual ~PackageInstaller() = default;
  virtual boost::asio::awaitable<InstallResult<InstallOutcome>> install_package(
      InstallationConfig config) const = 0;
  virtual boost::asio::awaitable<InstallResult<bool>> is_package_installed(
      InstallationConfig config) const = 0;
  virtual boost::asio::awaitable<InstallResult<InstallOutcome>> update_package(
      InstallationConfig config) const = 0;
  virtual std::string name() const = 0;
};

}  // namespace brelm::agent_config
