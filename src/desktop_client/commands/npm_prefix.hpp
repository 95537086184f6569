#pragma once
// The program's private npm prefix: npm packages of the services live in the application data
// folder, installed with the program's own Node.js and npm (never globally). An installation
// packs the package into a local tarball cache and installs from there, falling back to the
// registry when the tarball install fails. Every npm run has a time limit, and one lock per
// prefix keeps two installations from running npm in the same tree at once.
#include <desktop_client/commands/context.hpp>
#include <platform/async_mutex.hpp>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brelm::desktop_client::commands {

struct InstallResult {
  bool success = false;
  std::optional<std::string> version;
  std::optional<std::string> bin_path;
  std::optional<std::string> error;
};

struct NpmPackageResult {
  bool installed = false;
  std::optional<std::string> version;
  std::optional<std::string> bin_path;
  bool bundled = false;
};

// {success, version, binPath, error} and {installed, version, binPath, bundled}; nulls written.
nlohmann::json to_json(const InstallResult& r);
nlohmann::json to_json(const NpmPackageResult& r);

// A package as npm is asked for it: a registry name ("tool", "@scope/tool") and an optional
// version or tag after "@". Anything else never reaches an npm argument or a path.
struct PackageSpec {
  std::string name;
  std::optional<std::string> version;
  std::string text() const { return version ? name + "@" + *version : name; }
};
// Error: "无效的 npm 包名: {}".
std::expected<PackageSpec, std::string> parse_package_spec(std::string_view text);

// The finished npm process: exit code (none when a signal ended it) and both outputs, whole.
struct NpmRun {
  std::optional<int> exit_code;
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool success() const { return exit_code && *exit_code == 0; }
};

// Steps of an installation as the page hears of them: the event "dependency_install_progress"
// with {packageName, stage, message}. Stages of an npm install: "waiting" (only while another
// install holds the prefix), "resolve", "pack", "install", "fallback", then "done" or "failed"
// (every way it can end short of success). The Node.js download adds "download" with
// {received, total} in bytes (total null when the server names no length).
inline constexpr std::string_view kInstallProgressEvent = "dependency_install_progress";
using InstallProgress = std::function<void(std::string_view stage, std::string_view message)>;
// Sends the steps of `package` through the context's event sink (nothing when it has none).
InstallProgress progress_events(const CommandContext& ctx, std::string package);

// The lock of one npm prefix (a folder, or "global" for npm's global tree), shared by everything
// in the process that runs npm there. Held for a whole installation.
using PrefixGuard = platform::AsyncMutex::Guard;
boost::asio::awaitable<PrefixGuard> lock_npm_prefix(std::string prefix);
// The same, telling `progress` "waiting" first when someone else holds the lock.
boost::asio::awaitable<PrefixGuard> lock_npm_prefix(std::string prefix, const InstallProgress& progress);
inline constexpr std::string_view kGlobalNpmPrefix = "global";

// Writes the prefix's package.json when missing (never rewrites it), then env_sync.
std::expected<bool, std::string> ensure_local_package_json(const CommandContext& ctx);

// Whether the package is in the prefix, or a companion executable of the program stands in for it.
boost::asio::awaitable<std::expected<NpmPackageResult, std::string>> check_local_package(const CommandContext& ctx,
                                                                                       std::string package);

// Installs the registry's current version of the package (or the version asked for) into the
// prefix. An error text means the installation stopped before npm gave a final answer; an npm
// install that ran and failed, or left another version than the one asked for, is success false.
// Either text leads with the kind of npm failure in Chinese when npm's output names one.
boost::asio::awaitable<std::expected<InstallResult, std::string>> install_local_package(
    const CommandContext& ctx, std::string package, InstallProgress progress = {});

// The version the registry offers for the package, none when it does not know it. Error:
// "执行 npm view 失败: {}" when npm cannot run or overruns its limit (then "超时({}s)" and npm's
// last lines after "; npm 最后输出: ").
boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> latest_package_version(
    const CommandContext& ctx, std::string package);

// One npm run of the program's runtime with its cache and log folders, the analytics, fund and
// audit switches off, npm's retries bounded (dependencies::run_npm), PATH = `path_value`, and a
// time limit. Errors:
// "{label} 启动失败: {}", "{label} 超时({}s)，请检查 npm registry/网络连通性" (followed by
// "; npm 最后输出: " and npm's last lines when it wrote any), "{label} 执行失败: {}", the folder
// errors.
boost::asio::awaitable<std::expected<NpmRun, std::string>> run_npm_command(const CommandContext& ctx,
                                                                          std::string npm_path,
                                                                          std::vector<std::string> args,
                                                                          std::string path_value, std::string label,
                                                                          std::chrono::seconds limit);

// The private packages as the MCP configuration preparation uses them.
std::shared_ptr<LocalPackages> private_prefix_packages(std::shared_ptr<const CommandContext> ctx);

}  // namespace brelm::desktop_client::commands
