#pragma once
// npm as a process, the same for every npm run of the program: npm's own fetch retries end well
// inside the run's time limit, so npm gives up with its own error (a silent registry's "network
// timeout", a certificate or DNS failure) before the limit ends it and hides the reason; and when
// the limit ends it all the same, npm's last lines are kept for the error. Kept at the lowest floor
// that runs npm, the agent installer's; the npm runner of the dependencies
// (brelm_agent_core/dependencies/npm_run.hpp) builds on it.
#include <platform/run_command.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <map>
#include <string>
#include <string_view>

namespace brelm::agent_config {

// One retry, 1 to 5 s after the first attempt; each request at most a third of the run's limit.
inline constexpr std::string_view kNpmFetchRetries = "1";
inline constexpr std::string_view kNpmFetchRetryMinTimeoutMs = "1000";
inline constexpr std::string_view kNpmFetchRetryMaxTimeoutMs = "5000";

// Writes those limits into the environment of an npm run that may last at most `limit`. Any
// spelling of the same settings the environment already holds (npm reads them in any case) is
// replaced, so an inherited value cannot lift the bound.
void bound_npm_fetches(std::map<std::string, std::string>& env, std::chrono::milliseconds limit);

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

// Runs npm as `spec` says, its fetches bounded by `spec.time_limit`.
boost::asio::awaitable<std::expected<platform::CommandOutput, NpmRunError>> run_npm(platform::CommandSpec spec);

}  // namespace brelm::agent_config
