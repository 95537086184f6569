#pragma once
// Process-wide logging: console lines on standard output and daily files in the log folder,
// filtered by LOG_FILTER (else the configured level).
#include <desktop_client/shell/log_files.hpp>
#include <platform/environment.hpp>

#include <spdlog/common.h>
#include <spdlog/sinks/sink.h>

#include <cstddef>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelm::desktop_client::shell {

inline constexpr std::string_view kLogFilterVar = "LOG_FILTER";
// Target of the desktop program's own lines (the default logger's name).
inline constexpr std::string_view kAppLogTarget = "brelm_agent";
inline constexpr std::size_t kLogQueueLines = 128'000;

struct LoggerConfig {
  std::string app_name = "brelm-agent";
  std::optional<std::filesystem::path> log_dir;  // none: app_logs_dir
  bool log_to_file = true;
  bool log_to_console = true;
  spdlog::level::level_enum level = spdlog::level::info;
  LogClock clock;  // opens the first day's file; empty: the system clock
};

// Filter directives: "level" for every target, or "target=level" for a target and the targets
// below it ("a::b" covers "a::b::c"); the most specific one wins. A bare target means trace.
// Levels: trace, debug, info, warn, error, off (any case). Unmatched targets are off.
class LogFilter {
 public:
  struct Directive {
    std::string target;  // empty: every target
    spdlog::level::level_enum level;
  };
  LogFilter() = default;  // no directives: nothing passes
  explicit LogFilter(std::vector<Directive> directives) : directives_(std::move(directives)) {}

  // Nothing when any piece fails to parse. Empty pieces are skipped; the empty text gives a
  // filter with no directives.
  static std::optional<LogFilter> parse(std::string_view text);
  // LOG_FILTER when set to valid text and well-formed, else `fallback` alone.
  static LogFilter from_env(const platform::Environment& env, spdlog::level::level_enum fallback);

  spdlog::level::level_enum level_for(std::string_view target) const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

// The console output on `target`: time, level (coloured unless NO_COLOR is set to non-empty
// valid text), thread id, target, source location when known, message.
spdlog::sink_ptr make_console_sink(const platform::Environment& env, std::FILE* target);

// What init_logging installed: the console whenever asked for; the file log unless `file_log_off`
// says why not (with what the user can do about it, when there is something).
struct LoggingStarted {
  std::optional<std::string> file_log_off;
};

// Installs the outputs. Nothing turns logging off: when the log folder cannot be made or used, or
// today's file cannot be opened (an unfit one is set aside first, DailyFileAppender), the file log
// is left out and the console still logs. Fails only when logging is already installed.
std::expected<LoggingStarted, std::string> init_logging(const LoggerConfig& config, const platform::Environment& env);

// init_logging, and when the file log is left out, one line saying why: a warning on the
// console ("[Logger] 无法写入日志文件，本次运行的日志只输出到控制台: <reason>"), or on standard
// error without one. False only when logging was installed already.
bool start_logging(const LoggerConfig& config, const platform::Environment& env);

// Why this run writes no log file; nothing while it does (or before logging started).
std::optional<std::string> file_log_off();

// Waits until the file writer has written every line queued so far (tests, orderly exit).
void flush_log_files();

}  // namespace brelm::desktop_client::shell
