#pragma once
// Decides before an agent starts whether its command is usable, and installs its package if not.
#include <agent_config/installer.hpp>

#include <map>
#include <memory>
#include <string>

namespace brelm::agent_config {

class InstallerManager {
 public:
  // One installer: "npm" -> NpmInstaller without pnpm. `ctx` gives the environment block of every
  // command (its PATH is the one searched) and their time limit.
  explicit InstallerManager(CommandContext ctx);

  // Checks `command` (and the validation command), installs when needed. Two calls for the same
  // package in one process run one after the other, so the package manager never runs twice at
  // once for it.
  boost::asio::awaitable<InstallResult<InstallOutcome>> ensure_installed(
      InstallationConfig installation, std::string command) const;
  boost::asio::awaitable<InstallResult<InstallOutcome>> install_agent(
      InstallationConfig installation) const;
  boost::asio::awaitable<InstallResult<bool>> verify_installation(
      InstallationConfig installation, std::string command) const;
  bool is_command_in_path(std::string_view command) const;

  const std::map<std::string, std::shared_ptr<const PackageInstaller>>& installers() const {
    return installers_;
  }

 private:
  CommandContext ctx_;
  std::map<std::string, std::shared_ptr<const PackageInstaller>> installers_;
};

}  // namespace brelm::agent_config
