// The global npm and installer-script commands. Neither installs globally nor runs a script: a
// tool's command name is mapped to its npm package and the private prefix does the work.
#include <desktop_client/commands/npm_prefix.hpp>
#include <desktop_client/commands/package_handlers.hpp>

#include <brelm_agent_core/services/executable_lookup.hpp>

#include <platform/text.hpp>

#include <spdlog/spdlog.h>

namespace brelm::desktop_client::commands::handlers {

using nlohmann::json;

namespace {

// The page's names are logged only once they are known to be package names: a name with a
// newline in it would otherwise write a line of its own into the log.
std::expected<void, std::string> valid_package(const std::string& package) {
  if (auto spec = brelm_agent_core::dependencies::parse_package_spec(package); !spec) return std::unexpected(spec.error());
  return {};
}

}  // namespace

Task dependency_npm_global_check(PackageSlice ctx, Call& call) {
  const auto bin = call.args.string("binName");
  const auto package = brelm_agent_core::services::npm_package_for_bin(bin);
  if (auto ok = valid_package(package); !ok) co_return std::unexpected(ok.error());
  SPDLOG_INFO("[Dependency] global-check 代理到应用内检测: bin={} package={}", bin, package);
  auto r = co_await check_local_package(ctx, package);
  if (!r) co_return std::unexpected(r.error());
  co_return to_json(*r);
}

Task dependency_npm_global_install(PackageSlice ctx, Call& call) {
  const auto package = call.args.string("packageName");
  const auto bin = call.args.string("binName");
  if (auto ok = valid_package(package); !ok) co_return std::unexpected(ok.error());
  SPDLOG_INFO("[Dependency] global-install 代理到应用内安装: bin={} package={}", platform::escape_for_log(bin), package);
  auto r = co_await install_local_package(ctx, package, progress_events(ctx.events, package));
  if (!r) co_return std::unexpected(r.error());
  co_return to_json(*r);
}

Task dependency_shell_installer_check(PackageSlice ctx, Call& call) {
  const auto bin = call.args.string("binName");
  const auto package = brelm_agent_core::services::npm_package_for_bin(bin);
  if (auto ok = valid_package(package); !ok) co_return std::unexpected(ok.error());
  SPDLOG_INFO("[Dependency] shell-check 代理到应用内检测: bin={} package={}", bin, package);
  auto r = co_await check_local_package(ctx, package);
  if (!r) co_return std::unexpected(r.error());
  // Whether a companion executable stands in is not part of this answer.
  json out = to_json(*r);
  out.erase("bundled");
  co_return out;
}

Task dependency_shell_installer_install(PackageSlice ctx, Call& call) {
  // The installer address is required by the page's call but never fetched.
  (void)call.args.string("installerUrl");
  const auto bin = call.args.string("binName");
  const auto package = brelm_agent_core::services::npm_package_for_bin(bin);
  if (auto ok = valid_package(package); !ok) co_return std::unexpected(ok.error());
  SPDLOG_INFO("[Dependency] shell-install 代理到应用内安装: bin={} package={}", bin, package);
  auto r = co_await install_local_package(ctx, package, progress_events(ctx.events, package));
  if (!r) co_return std::unexpected(r.error());
  co_return to_json(*r);
}

}  // namespace brelm::desktop_client::commands::handlers
