#pragma once
// Running a short command to completion: argument vector only (never a shell string), an explicit
// environment block, a working directory and a time limit. Both output streams are captured whole.
#include <platform/process.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelm::platform {

struct CommandSpec {
  std::string program;                     // absolute path, or a name looked up on env's PATH
  std::vector<std::string> args;           // argv[1..]
  std::map<std::string, std::string> env;  // the child's complete environment
  std::filesystem::path cwd;               // empty: inherit
  // After this the whole process group is killed and the run fails with TimedOut.
  std::chrono::milliseconds time_limit = std::chrono::minutes(10);
  // When set, only the last this many bytes of the stream are kept (its start is dropped as it
  // comes), so that a flood of output never fills the memory, an error text or a log line. What
  // is kept starts at a line start: a line the cut would split is dropped whole, so that masking
  // the kept lines never meets the end of a secret without the words that name it.
  std::size_t keep_stdout_tail = 0;
  std::size_t keep_stderr_tail = 0;
};

// What is kept of one stream: its bytes and how many bytes before them were dropped.
struct OutputTail {
  std::string bytes;
  std::size_t dropped = 0;
  // The bytes as UTF-8 (invalid sequences replaced), led by "…（输出过长，已省略前 N 字节）"
  // when the start was dropped.
  std::string shown() const;
};

struct CommandOutput {
  std::optional<int> exit_code;  // absent when a signal ended the child
  std::optional<int> signal;
  std::string stdout_bytes;      // raw bytes (the last ones, when CommandSpec keeps a tail)
  std::string stderr_bytes;
  std::size_t stdout_dropped = 0;  // bytes dropped before them
  std::size_t stderr_dropped = 0;
  bool success() const { return exit_code && *exit_code == 0; }
  // The streams as UTF-8, each invalid sequence replaced by U+FFFD.
  std::string stdout_text() const;
  std::string stderr_text() const;
  // The same, saying first that the start was dropped when it was (OutputTail::shown).
  std::string stderr_shown() const;
};

struct RunCommandError {
  enum class Kind { SpawnFailed, WaitFailed, TimedOut };
  Kind kind = Kind::SpawnFailed;
  std::string detail;  // the operating system's text, or "timed out after N ms"
  // What the child wrote before it was stopped (TimedOut): often the reason it hung.
  std::string stdout_bytes{};
  std::string stderr_bytes{};
  std::size_t stdout_dropped = 0;
  std::size_t stderr_dropped = 0;
};

// The command line as text: program, one space, then the arguments joined by single spaces.
std::string command_line(std::string_view program, const std::vector<std::string>& args);

// Runs `spec` to its end: waits for the exit and for both streams to close. The exit code is the
// caller's to judge. Cancelling the awaiting coroutine kills the child's group.
boost::asio::awaitable<std::expected<CommandOutput, RunCommandError>> run_command(CommandSpec spec);

namespace detail {
// The race at the heart of run_command: `run` (the child's exit, its streams read to the end)
// against the time limit. A failure of `run` (a pipe error, an exit status that could not be
// learned) ends the race at once as WaitFailed; only the limit gives TimedOut.
boost::asio::awaitable<std::expected<ExitStatus, RunCommandError>> race_time_limit(
    boost::asio::awaitable<ExitStatus> run, std::chrono::milliseconds limit);
}  // namespace detail

}  // namespace brelm::platform
