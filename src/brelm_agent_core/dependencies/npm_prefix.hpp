#pragma once
// The program's private npm prefix: npm packages of the services live in the application data
// folder, installed with the program's own Node.js and npm (never globally). An installation
// packs the package into a local tarball cache and installs from there, falling back to the
// registry when the tarball install fails. Every npm run goes through the npm runner (npm_run.hpp):
// a time limit, npm's bounded retries, one lock per prefix.
#include <brelm_agent_core/dependencies/npm_registry.hpp>
#include <brelm_agent_core/dependencies/npm_run.hpp>
#include <brelm_agent_core/dependencies/npm_tree.hpp>
#include <brelm_agent_core/dependencies/runtime_locations.hpp>
#include <platform/environment.hpp>
#include <platform/run_command.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelm::brelm_agent_core::dependencies {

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

// A package as npm is asked for it: a registry name ("tool", "@scope/tool") and an optional
// version or tag after "@". Anything else never reaches an npm argument or a path.
struct PackageSpec {
  std::string name;
  std::optional<std::string> version;
  std::string text() const { return version ? name + "@" + *version : name; }
};
// Error: "无效的 npm 包名: {}".
std::expected<PackageSpec, std::string> parse_package_spec(std::string_view text);

// The finished npm process: exit code (none when a signal ended it) and both outputs (their ends,
// as agent_config::run_npm keeps them).
struct NpmRun {
  std::optional<int> exit_code;
  std::string stdout_bytes;
  std::string stderr_bytes;
  std::size_t stdout_dropped = 0;
  std::size_t stderr_dropped = 0;
  bool success() const { return exit_code && *exit_code == 0; }
  // The outputs as text, saying first when their start was dropped.
  std::string stdout_shown() const { return platform::OutputTail{stdout_bytes, stdout_dropped}.shown(); }
  std::string stderr_shown() const { return platform::OutputTail{stderr_bytes, stderr_dropped}.shown(); }
};

struct PrivatePrefixOptions {
  RuntimeLocations runtime;
  platform::Environment env;
  // The prefix (the application data folder), created when missing, or its error text.
  std::function<std::expected<std::filesystem::path, std::string>()> app_dir;
  // Where the registry is configured (resolve_npm_registry); may be empty.
  StoreStringReader store;
  // The program's own executable that stands in for a package (given the prefix and the package
  // name), which no npm installation then replaces; may be empty.
  std::function<std::optional<std::string>(const std::filesystem::path& app_dir, std::string_view package)>
      native_binary;
  // Keeps the environment of later children pointed at the program's own runtimes; may be empty.
  std::function<std::expected<void, std::string>()> env_sync;
  std::chrono::seconds pack_limit{60};
  std::chrono::seconds install_limit{120};
  std::chrono::seconds view_limit{60};
};

// The operations on the prefix. An object lives for one operation (it holds a copy of the
// environment as it was then) and must outlive the awaitables it hands out.
class PrivateNpmPrefix {
 public:
  explicit PrivateNpmPrefix(PrivatePrefixOptions options) : o_(std::move(options)) {}

  // Writes the prefix's package.json when missing (never rewrites it), then env_sync.
  std::expected<bool, std::string> ensure_manifest() const;

  // Whether the package is in the prefix, or a companion executable of the program stands in for it.
  boost::asio::awaitable<std::expected<NpmPackageResult, std::string>> check(std::string package) const;

  // Installs the registry's current version of the package (or the version asked for). An error
  // text means the installation stopped before npm gave a final answer; an npm install that ran
  // and failed, or left another version than the one asked for, is success false. Either text
  // leads with the kind of npm failure in Chinese when npm's output names one, and `progress`
  // hears "failed" with it; otherwise it hears the stages up to "done".
  boost::asio::awaitable<std::expected<InstallResult, std::string>> install(std::string package,
                                                                           NpmProgress progress = {}) const;

  // The version the registry offers for the package, none when it does not know it. Error:
  // "执行 npm view 失败: {}" when npm cannot run or overruns its limit (then "超时({}s)" and npm's
  // last lines after "; npm 最后输出: ").
  boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> latest_version(
      std::string package) const;

  // One npm run of the program's runtime (NpmRunner::runtime_cli) with PATH = `path_value` and a
  // time limit, logged with its label. Errors: npm_run_failure_text, the runtime's and folders'.
  boost::asio::awaitable<std::expected<NpmRun, std::string>> run_npm_command(std::string npm_path,
                                                                            std::vector<std::string> args,
                                                                            std::string path_value, std::string label,
                                                                            std::chrono::seconds limit) const;

 private:
  // What a check and an install first find out: the package's name and version, the prefix folder
  // and, when the program ships the package as a binary of its own, that binary and its version.
  struct Found {
    PackageSpec spec;
    std::filesystem::path dir;
    std::optional<std::string> sidecar;
    std::optional<std::string> sidecar_version;
  };
  boost::asio::awaitable<std::expected<Found, std::string>> find(const std::string& package,
                                                                 std::string_view begin_line,
                                                                 std::string_view sidecar_line) const;
  boost::asio::awaitable<std::expected<InstallResult, std::string>> install_steps(std::string package,
                                                                                 const NpmProgress& progress) const;
  // The npm install runs of one installation (the tarball, then the registry) into the staged copy
  // of the prefix's tree, the check of what they left, and the swap that puts it in place.
  boost::asio::awaitable<std::expected<InstallResult, std::string>> install_from(
      const PackageSpec& spec, StagedTree& staged, const std::string& wanted,
      const std::filesystem::path& tarball_path, const std::string& npm_path, const std::string& path_value,
      const std::string& registry, const std::optional<std::string>& target, const NpmProgress& report) const;
  PrivatePrefixOptions o_;
};

}  // namespace brelm::brelm_agent_core::dependencies
