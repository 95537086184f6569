#pragma once
// Global installs through npm (or pnpm when preferred and present).
#include <agent_config/installer.hpp>

#include <memory>
#include <string>

namespace brelm::agent_config {

// The public registry that "brelmcode" is always installed from.
inline constexpr std::string_view kPublicNpmRegistry = "https://registry.npmjs.org/";

class NpmInstaller final : public PackageInstaller {
 public:
  explicit NpmInstaller(CommandContext ctx, bool prefer_pnpm = false)
      : ctx_(std::move(ctx)), prefer_pnpm_(prefer_pnpm) {}

  std::string name() const override { return "npm"; }
  // "pnpm" when preferred and found, otherwise "npm" (found or not).
  std::string select_package_manager() const;

  // Runs of the package manager for one package never overlap within the process.
  boost::asio::awaitable<InstallResult<InstallOutcome>> install_package(
      InstallationConfig config) const override;
  boost::asio::awaitable<InstallResult<bool>> is_package_installed(
      InstallationConfig config) const override;
  boost::asio::awaitable<InstallResult<InstallOutcome>> update_package(
      InstallationConfig config) const override;

  const CommandContext& context() const { return ctx_; }

 private:
  CommandContext ctx_;
  bool prefer_pnpm_;
};

}  // namespace brelm::agent_config
