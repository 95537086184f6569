#pragma once
// What every npm run of the program shares, kept in one place so that the global tools, the
// private prefix and the registry query cannot drift apart:
// - npm's own fetch retries bounded well inside the run's time limit, so that npm gives up with
//   its own error (a silent registry's "network timeout", a certificate or DNS failure) before
//   the limit ends it and hides the reason;
// - when the limit ends it all the same, the last lines npm wrote;
// - the Chinese lead-in that names the kind of failure npm's text reports.
#include <platform/run_command.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <map>
#include <string>
#include <string_view>

namespace brelm::brelm_agent_core::dependencies {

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
// nothing to standard error, trimmed and joined with " | ".
std::string npm_last_lines(std::string_view stdout_bytes, std::string_view stderr_bytes);

// Runs npm as `spec` says, its fetches bounded by `spec.time_limit`.
boost::asio::awaitable<std::expected<platform::CommandOutput, NpmRunError>> run_npm(platform::CommandSpec spec);

// "{what} 超时({N}s)，请检查 npm registry/网络连通性" and the error's last-output note.
std::string npm_timeout_message(std::string_view what, std::chrono::milliseconds limit, const NpmRunError& e);

// The kinds of npm failure the user is told apart, recognised from npm's output (or from the
// program's own time-out text, "超时(Ns)").
enum class NpmFailureKind { NotInRegistry, Unreachable, TimedOut, Certificate, NoSpace, Permission, Other };
NpmFailureKind npm_failure_kind(std::string_view text);

// The Chinese lead-in of a kind; empty for Other and for TimedOut, whose own text already leads
// with what timed out.
std::string_view npm_failure_lead_in(NpmFailureKind kind);

// "{lead-in}：{text}" (a full-width colon, which npm never writes, so the page can tell the lead-in
// from npm's own text); `text` unchanged when its kind has no lead-in.
std::string explain_npm_failure(std::string_view text);

}  // namespace brelm::brelm_agent_core::dependencies
