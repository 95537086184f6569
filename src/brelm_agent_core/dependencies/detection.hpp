#pragma once
// Finding Git, Node.js, Docker and Python: version probes (child processes with a time limit whose
// whole process group ends when it expires), fixed install locations, and minimum versions.
#include <brelm_agent_core/dependencies/model.hpp>
#include <brelm_agent_core/dependencies/version.hpp>
#include <platform/environment.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelm::brelm_agent_core::dependencies {

// What detection reads. Nothing here comes from the process environment behind the caller's back.
struct ProbeContext {
  // The environment block of every probe; its PATH is where programs are looked up.
  platform::Environment env;
  // The user's home folder (base of the private Node.js install and of pyenv/conda defaults).
  std::filesystem::path home = ".";
  // The conventional system install prefixes tried after the search path, in order.
  std::vector<std::filesystem::path> system_prefixes = {"/usr/local", "/usr"};
  // Docker Desktop's install folder: its presence makes a found Docker "docker-desktop".
  std::filesystem::path docker_desktop_dir = "/opt/docker-desktop";
  // Each probe ends (with its process group) after this.
  std::chrono::milliseconds probe_time_limit = std::chrono::seconds(15);

  // A context for this user: `env` as given, home from it.
  static ProbeContext for_user(platform::Environment env);
};

// One probe: whether the program was started (a probe ended by the time limit was), ran to its
// end or was ended by the time limit, and ended with status 0; what it printed (lossy UTF-8).
// `error` is the start or wait failure, or the time-limit text.
struct ProbeOutcome {
  bool started = false;
  bool finished = false;
  bool timed_out = false;
  bool success = false;
  std::string text;         // standard output
  std::string error_text;   // standard error
  std::string error;
};

boost::asio::awaitable<ProbeOutcome> run_probe(const ProbeContext& ctx, std::string program,
                                               std::vector<std::string> args);

// Argument vectors built outside coroutine expressions (g++ 12 cannot keep a braced list alive
// across a suspension point).
std::vector<std::string> probe_args(const char* a);
std::vector<std::string> probe_args(const char* a, const char* b);

// The in-process lookup of `name` on the context's PATH (stands in for `which` and `where`).
std::optional<std::filesystem::path> which_path(const ProbeContext& ctx, std::string_view name);

// The private Node.js install: <home>/.local, with the executable at bin/node below it.
std::filesystem::path local_node_dir(const ProbeContext& ctx);
std::filesystem::path local_node_path(const ProbeContext& ctx);

// Runs `path` --version: the version with leading 'v's removed, or CommandFailed ("node --version
// failed" for a non-zero exit).
boost::asio::awaitable<std::expected<std::string, DependencyError>> node_version_at(
    const ProbeContext& ctx, std::filesystem::path path);

struct DetectedNode {
  std::string version;
  std::filesystem::path path;
  friend bool operator==(const DetectedNode&, const DetectedNode&) = default;
};
// NodeNotFound when nothing is at local_node_path, when the npm beside it does not answer, or while
// an installation's merge into local_node_dir has not ended; else node_version_at's answer.
boost::asio::awaitable<std::expected<DetectedNode, DependencyError>> detect_local_node(
    const ProbeContext& ctx);

// Parsers of version outputs.
std::expected<std::string, DependencyError> parse_git_version(std::string_view text);
std::expected<std::string, DependencyError> parse_docker_version(std::string_view text);
std::expected<std::string, DependencyError> parse_python_version(std::string_view text);

// Minimum checks: true, false (after a warning line), or VersionParse.
std::expected<bool, DependencyError> git_meets_minimum(std::string_view minimum, std::string_view version);
std::expected<bool, DependencyError> node_meets_minimum(const ReleaseVersion& minimum,
                                                         std::string_view version);
std::expected<bool, DependencyError> python_meets_minimum(const ReleaseVersion& minimum,
                                                           std::string_view version);

// Location label of a Git found on the search path.
std::string git_location(std::string_view path);

boost::asio::awaitable<CheckOutcome> detect_git(const ProbeContext& ctx, std::string minimum);
boost::asio::awaitable<CheckOutcome> detect_node(const ProbeContext& ctx, ReleaseVersion minimum);
boost::asio::awaitable<CheckOutcome> detect_docker(const ProbeContext& ctx);
boost::asio::awaitable<CheckOutcome> detect_python(const ProbeContext& ctx, ReleaseVersion minimum);

inline constexpr std::string_view kNodeMinVersion = "22.0.0";
inline constexpr std::string_view kGitMinVersion = "2.20.0";
inline constexpr std::string_view kPythonMinVersion = "3.8.0";

}  // namespace brelm::brelm_agent_core::dependencies
