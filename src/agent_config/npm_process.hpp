#pragma once
// npm as a process, the same for every npm run of the program: npm's own fetch retries end well
// inside the run's time limit, so npm gives up with its own error (a silent registry's "network
// timeout", a certificate or DNS failure) before the limit ends it and hides the reason; npm logs
// its requests (log level http), and when the limit ends it all the same, npm's last lines (its
// last requests) are kept for the error; only the end of its output is kept, so a flood of it
// never fills an error text or a log line. Kept at the lowest floor
// that runs npm, the agent installer's; the npm runner of the dependencies
// (brelm_agent_core/dependencies/npm_run.hpp) builds on it.
#include <platform/run_command.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace brelm::agent_config {

// One retry, 1 to 5 s after the first attempt; each request at most a third of the run's limit.
inline constexpr std::string_view kNpmFetchRetries = "1";
inline constexpr std::string_view kNpmFetchRetryMinTimeoutMs = "1000";
inline constexpr std::string_view kNpmFetchRetryMaxTimeoutMs = "5000";

// Sets one npm setting (npm_config_<name>) in an npm run's environment, replacing any spelling of
// the same setting the environment already holds (npm reads them in any case, "-" for "_"), so
// that an inherited value cannot override it.
void set_npm_setting(std::map<std::string, std::string>& env, std::string_view key, std::string value);

// Writes those limits into the environment of an npm run that may last at most `limit`.
void bound_npm_fetches(std::map<std::string, std::string>& env, std::chrono::milliseconds limit);

// npm's log level in every run: its request lines ("npm http fetch GET 200 <url> 120ms") are
// what tells a slow or silent registry apart.
inline constexpr std::string_view kNpmLogLevel = "http";

// What is kept of npm's output: the end of its standard error (its errors come last) and, for its
// JSON answers, up to 1 MiB of its standard output.
inline constexpr std::size_t kNpmStderrKept = 64 * 1024;
inline constexpr std::size_t kNpmStdoutKept = 1024 * 1024;

// An npm run that did not come to an exit status of its own.
struct NpmRunError {
  platform::RunCommandError::Kind kind = platform::RunCommandError::Kind::SpawnFailed;
  std::string detail;      // the operating system's text, or "timed out after N s"
  std::string last_lines;  // on a time-out: npm's last non-empty lines, joined with " | "

  bool timed_out() const { return kind == platform::RunCommandError::Kind::TimedOut; }
  // "; npm 最后输出: {last_lines}", or nothing when npm wrote nothing.
  std::string last_output_note() const;
};

// The last five non-empty lines of npm's standard error, or of its standard output when it wrote
// nothing to standard error, trimmed, masked and joined with " | ".
std::string npm_last_lines(std::string_view stdout_bytes, std::string_view stderr_bytes);

// The line of npm's output that reports a file it could not write while unpacking a package
// ("npm warn tar TAR_ENTRY_ERROR ENOSPC: no space left on device, write"), trimmed and masked; empty
// when there is none. npm only warns of it and exits 0, leaving the package short of files, so a
// run that reports one failed whatever its exit status.
std::string npm_unpack_failure(std::string_view output);

// The package managers run as npm is (NpmClient). pnpm takes the same fetch bounds, but recent
// pnpm (12) reads them only as pnpm_config_<name>, older pnpm as npm_config_<name>: both are set.
// pnpm knows no "http" log level, so it keeps its own.
enum class NpmClient { Npm, Pnpm };

// Runs npm (or pnpm) as `spec` says, its fetches bounded by `spec.time_limit`, npm at kNpmLogLevel,
// keeping the ends of its output (kNpmStderrKept, kNpmStdoutKept).
boost::asio::awaitable<std::expected<platform::CommandOutput, NpmRunError>> run_npm(
    platform::CommandSpec spec, NpmClient client = NpmClient::Npm);

// `<verb> -g <target>`: the form of every global install, update and removal.
std::vector<std::string> global_npm_args(std::string_view verb, std::string target);

// The one path of global operations, the agent installer's and the dependencies' npm tools':
// run_npm, never twice at once for the same `package` within the process.
boost::asio::awaitable<std::expected<platform::CommandOutput, NpmRunError>> run_npm_global(
    platform::CommandSpec spec, std::string package, NpmClient client = NpmClient::Npm);

}  // namespace brelm::agent_config
