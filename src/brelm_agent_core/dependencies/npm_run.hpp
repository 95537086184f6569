#pragma once
// What every npm run of the program shares, kept in one place so that the global tools, the
// private prefix and the registry query cannot drift apart:
// - npm's own fetch retries bounded well inside the run's time limit (agent_config/npm_bounds.hpp,
//   which the agent installer below uses too);
// - when the limit ends it all the same, the last lines npm wrote;
// - the Chinese lead-in that names the kind of failure npm's text reports.
#include <agent_config/npm_bounds.hpp>
#include <platform/run_command.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <map>
#include <string>
#include <string_view>

namespace brelm::brelm_agent_core::dependencies {

// npm's fetch limits for a run that may last at most a given time; see agent_config/npm_bounds.hpp.
using agent_config::bound_npm_fetches;
using agent_config::kNpmFetchRetries;
using agent_config::kNpmFetchRetryMaxTimeoutMs;
using agent_config::kNpmFetchRetryMinTimeoutMs;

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
