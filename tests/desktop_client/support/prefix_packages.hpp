#pragma once
// A stand-in for the commands' local packages: a package counts as installed when
// <app data>/node_modules/<package>/package.json is there, and installing answers an error text,
// so a test sees what the commands do with a package present or absent without running npm.
#include <desktop_client/commands/context.hpp>
#include <desktop_client/shell/store_readers.hpp>
#include <platform/environment.hpp>
#include <platform/text.hpp>

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace brelm::test {

class PrefixPackages final : public desktop_client::commands::LocalPackages {
 public:
  explicit PrefixPackages(std::function<platform::Environment()> env) : env_(std::move(env)) {}
  boost::asio::awaitable<std::expected<bool, std::string>> check(std::string package) override {
    auto dir = desktop_client::shell::private_app_data_dir(env_());
    if (!dir) co_return std::unexpected(dir.error());
    std::error_code ec;
    co_return std::filesystem::is_regular_file(*dir / "node_modules" / package / "package.json", ec);
  }
  boost::asio::awaitable<std::expected<InstallOutcome, std::string>> install(std::string package) override {
    co_return std::unexpected(fmt::format("应用内 npm 安装尚未提供，无法安装 {}", platform::quote_for_error(package, 64, false)));
  }

 private:
  std::function<platform::Environment()> env_;
};

inline std::shared_ptr<desktop_client::commands::LocalPackages> prefix_packages(
    std::function<platform::Environment()> environment) {
  return std::make_shared<PrefixPackages>(std::move(environment));
}

}  // namespace brelm::test
