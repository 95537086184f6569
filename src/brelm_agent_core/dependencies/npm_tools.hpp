#pragma once
// Globally installed npm packages: query, install, update, uninstall. Every npm run has a time
// limit and its whole process group ends when it expires; npm's own retries end well inside it
// (NpmRunner). A failure tells its kind in a Chinese lead-in before npm's text.
#include <brelm_agent_core/dependencies/model.hpp>
#include <brelm_agent_core/dependencies/npm_run.hpp>
#include <platform/environment.hpp>
#include <platform/run_command.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelm::brelm_agent_core::dependencies {

struct NpmToolStatus {
  std::string name;
  std::optional<std::string> version;
  bool installed = false;
  friend bool operator==(const NpmToolStatus&, const NpmToolStatus&) = default;
};

struct NpmToolOptions {
  // The environment block of every npm run; its PATH is where npm is looked up.
  platform::Environment env;
  // When set, npm is the "npm" beside this node executable rather than the one on PATH.
  std::optional<std::filesystem::path> node_path;
  // The registry passed to install and update.
  std::string registry{kGlobalToolsNpmRegistry};
  std::chrono::milliseconds query_time_limit = std::chrono::seconds(60);
  std::chrono::milliseconds install_time_limit = std::chrono::minutes(10);
};

// The installed version of `name` in the output of `npm list -g --depth=0 --json`: the entry of
// that exact name under "dependencies". Absent when the output names no such package.
std::optional<NpmToolStatus> parse_npm_list_json(std::string_view name, std::string_view json);

// The commands a package declares (package.json "bin") that are not in place: the file inside
// `package_dir`, or its link in `bin_dir` when one is given. Names, in the manifest's order; empty
// for a package that declares none. An installation killed half-way leaves its package.json
// without the files or links it declares: such a package is no installed one.
std::vector<std::string> missing_bin_entries(const std::filesystem::path& package_dir,
                                             const std::optional<std::filesystem::path>& bin_dir);

// A registry package name: "name" or "@scope/name", at most 214 characters of letters, digits
// and "-._~", not starting with "." or "_" (and so never taken for an npm option).
bool is_valid_npm_package_name(std::string_view name);

// Every operation refuses an invalid package name with NotFound before running npm.
class NpmToolManager {
 public:
  explicit NpmToolManager(NpmToolOptions options) : options_(std::move(options)) {}

  // The runner every npm command of these tools goes through.
  NpmRunner runner() const;
  const NpmToolOptions& options() const { return options_; }

  // CommandFailed when npm cannot be started or overruns its limit ("npm list 超时(60s)，..." with
  // npm's last lines). A package npm does not list is reported as not installed, and so is one
  // whose declared commands are missing (missing_bin_entries), so that it can be installed again.
  boost::asio::awaitable<std::expected<NpmToolStatus, ToolInstallError>> npm_tool_version(
      std::string name) const;
  boost::asio::awaitable<std::expected<NpmToolStatus, ToolInstallError>> install_npm_tool(
      std::string name) const;
  boost::asio::awaitable<std::expected<void, ToolInstallError>> uninstall_npm_tool(std::string name) const;

 private:
  // `npm <args>`; a global operation on `package` (install, update, removal) goes through the one
  // global path, which the agent installer takes too.
  boost::asio::awaitable<std::expected<platform::CommandOutput, ToolInstallError>> run(
      std::vector<std::string> args, std::chrono::milliseconds limit,
      std::optional<std::string> package = std::nullopt) const;
  NpmToolOptions options_;
};

}  // namespace brelm::brelm_agent_core::dependencies
