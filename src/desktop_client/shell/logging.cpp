/*
 * Sets up the process-wide spdlog outputs: a coloured console sink and a file sink that formats
 * each line on the logging thread, then queues it for a LineQueueWriter that writes through a
 * shared DailyFileAppender. init_logging opens the file log first, builds the sinks, records the
 * file sink and any reason the file log is off in globals once installation is claimed, and then
 * passes the sinks and a per-target level function built from LogFilter to
 * platform::install_log_outputs. start_logging adds the user-facing report, and flush_log_files
 * drains the queue through the recorded sink.
 */
#include <desktop_client/shell/logging.hpp>

#include <desktop_client/shell/repair_advice.hpp>

#include <brelm_agent_core/dependencies/path_env.hpp>
#include <platform/log_target.hpp>
#include <platform/text.hpp>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

namespace brelm::desktop_client::shell {

namespace fs = std::filesystem;
using spdlog::level::level_enum;

namespace {

// Matching ignores ASCII case, so "WARN" and "Warn" both give warn; "error" maps to spdlog's err,
// and "critical" is not accepted.
std::optional<level_enum> parse_level(std::string_view text) {
  const std::string lower = platform::ascii_lower(text);
  if (lower == "trace") return spdlog::level::trace;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "info") return spdlog::level::info;
  if (lower == "warn") return spdlog::level::warn;
  if (lower == "error") return spdlog::level::err;
  if (lower == "off") return spdlog::level::off;
  return std::nullopt;
}

// A target is non-empty and made only of ASCII letters, digits and "_:-.", so a piece holding a
// space, "=" or any non-ASCII byte is rejected.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// "TRACE", "DEBUG", " INFO", " WARN", "ERROR".
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    // Indexed by spdlog's level value (trace 0 up to off 6), so the order must follow that enum;
    // the five common names are padded to five columns so messages line up.
    static constexpr std::string_view kNames[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR", "CRITICAL", "OFF"};
    auto name = kNames[static_cast<int>(msg.level)];
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

// The thread id with at least two digits.
class ThreadFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    // Pads to two digits only: thread 7 prints as "07", thread 1234 as "1234".
    fmt::format_to(std::back_inserter(dest), "{:02}", msg.thread_id);
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<ThreadFlag>(); }
};

// "file:line: " when the line carries its source location, else nothing.
class LocationFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    // Lines logged without a source location get no prefix at all, not an empty "file:line".
    if (msg.source.empty()) return;
    std::string_view file(msg.source.filename);
    if (auto slash = file.find_last_of('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
    fmt::format_to(std::back_inserter(dest), "{}:{}: ", file, msg.source.line);
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LocationFlag>(); }
};

// Both formatters run in UTC, so the trailing "Z" is literal text; %f is the microsecond part.
constexpr const char* kTime = "%Y-%m-%dT%H:%M:%S.%fZ";

std::unique_ptr<spdlog::formatter> console_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  f->add_flag<LevelFlag>('q').add_flag<ThreadFlag>('w').add_flag<LocationFlag>('k');
  // %^ and %$ bound the coloured range to the level name; %n is the target (logger name).
  f->set_pattern(fmt::format("{} %^%q%$ %w %n: %k%v", kTime));
  return f;
}

std::unique_ptr<spdlog::formatter> file_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  f->add_flag<LevelFlag>('q');
  // File lines carry no colour, thread id or source location.
  f->set_pattern(fmt::format("{} %q %n: %v", kTime));
  return f;
}

// Formats on the thread that logs, then hands the line to the writer thread's queue.
class QueuedFileSink final : public spdlog::sinks::sink {
 public:
  // The writer's functions own the appender with it: a writer thread left behind at the end (stuck
  // in a write) never uses an appender that is gone.
  QueuedFileSink(std::shared_ptr<DailyFileAppender> appender)
      : formatter_(file_formatter()),
        writer_(kLogQueueLines,
                [appender](std::chrono::system_clock::time_point t, std::string_view line) { appender->append(t, line); },
                [appender] { appender->flush(); }) {}

  void log(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    {
      // The lock keeps set_pattern and set_formatter from swapping the formatter while another
      // logging thread uses it.
      std::lock_guard lock(format_mu_);
      formatter_->format(msg, buf);
    }
    // The text is copied out of the local buffer because the line outlives this call in the queue;
    // when the queue is full push drops it and the writer counts it.
    writer_.push(msg.time, std::string(buf.data(), buf.size()));
  }
  void flush() override {}  // the writer flushes after every batch
  void set_pattern(const std::string& pattern) override {
    std::lock_guard lock(format_mu_);
    formatter_ = std::make_unique<spdlog::pattern_formatter>(pattern, spdlog::pattern_time_type::utc);
  }
  void set_formatter(std::unique_ptr<spdlog::formatter> f) override {
    std::lock_guard lock(format_mu_);
    formatter_ = std::move(f);
  }

  LineQueueWriter& writer() { return writer_; }

 private:
  std::mutex format_mu_;
  std::unique_ptr<spdlog::formatter> formatter_;
  LineQueueWriter writer_;
};

// Claimed by exchange in init_logging, so only one call ever installs the outputs.
std::atomic<bool> g_installed{false};
std::shared_ptr<QueuedFileSink> g_file_sink;  // set once, before other threads exist
std::optional<std::string> g_file_log_off;    // likewise

// Today's file in `dir`, ready for the writer; why not, with the user's remedy when there is one.
std::expected<std::shared_ptr<DailyFileAppender>, std::string> open_file_log(const fs::path& dir,
                                                                            const LoggerConfig& config) {
  // The folder the program keeps its logs in: what a sudo run may have left to root.
  const fs::path own = dir.has_parent_path() ? dir.parent_path() : dir;
  // Appends the repair advice for the log folder, when repair_advice has any, to the operating
  // system's reason.
  const auto with_advice = [&](std::string reason) {
    if (auto advice = repair_advice(dir, true, own)) {
      reason += fmt::format("；{}，可在终端运行: {}", advice->what, advice->command);
    }
    return reason;
  };
  std::error_code ec;
  // The error_code form never throws; a folder that already exists is not an error.
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(with_advice(fmt::format("{}: {}", dir.string(), ec.message())));
  // The appender's own notes (moved-aside files, lost lines) are written under the program's
  // target.
  auto appender = std::make_shared<DailyFileAppender>(dir, config.app_name, config.clock, std::string(kAppLogTarget));
  if (auto opened = appender->open_today(); !opened) return std::unexpected(with_advice(opened.error()));
  return appender;
}

}  // namespace

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  // Only blanks surround a directive: any other white space makes the filter invalid.
  const auto trim = [](std::string_view s) { return platform::trim(s, " \t"); };
  std::vector<Directive> out;
  std::size_t start = 0;
  // Using <= lets the piece after the last comma be visited; "a," ends with one empty piece, and
  // the empty text yields one empty piece and no directives.
  while (start <= text.size()) {
    auto end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    auto piece = trim(text.substr(start, end - start));
    start = end + 1;
    if (piece.empty()) continue;
    // Both sides are trimmed, so "net = debug" is read as target "net" at debug.
    if (auto eq = piece.find('='); eq != std::string_view::npos) {
      auto target = trim(piece.substr(0, eq));
      auto level = parse_level(trim(piece.substr(eq + 1)));
      if (!valid_target(target) || !level) return std::nullopt;
      out.push_back({std::string(target), *level});
    } else if (auto level = parse_level(piece)) {
      out.push_back({"", *level});
    } else if (valid_target(piece)) {
      out.push_back({std::string(piece), spdlog::level::trace});
    } else {
      return std::nullopt;
    }
  }
  return LogFilter(std::move(out));
}

LogFilter LogFilter::from_env(const platform::Environment& env, level_enum fallback) {
  // LOG_FILTER that is not valid UTF-8 or fails to parse falls back to `fallback`; a set but empty
  // LOG_FILTER parses to no directives, which leaves every target off.
  if (auto raw = env.get(kLogFilterVar); raw && platform::is_valid_utf8(*raw)) {
    if (auto parsed = parse(*raw)) return *parsed;
  }
  return LogFilter({Directive{"", fallback}});
}

// With "info,a::b=debug", "a::b::c" is covered by both and the longer target gives debug; "a::bc"
// starts with "a::b" but is not followed by "::", so it gets info.
level_enum LogFilter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    bool covers = d.target.empty() || target == d.target ||
                  (target.starts_with(d.target) && target.substr(d.target.size()).starts_with("::"));
    if (!covers) continue;
    // Later directives of the same specificity win, as with repeated settings.
    if (!best || d.target.size() >= best->target.size()) best = &d;
  }
  // No covering directive means the target is off.
  return best ? best->level : spdlog::level::off;
}

spdlog::sink_ptr make_console_sink(const platform::Environment& env, std::FILE* target) {
  auto no_color = env.get("NO_COLOR");
  // Colour is dropped only for a non-empty, valid UTF-8 NO_COLOR; otherwise colour is forced even
  // when the output is not a terminal.
  bool plain = no_color && !no_color->empty() && platform::is_valid_utf8(*no_color);
  auto console = std::make_shared<spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>>(
      target, plain ? spdlog::color_mode::never : spdlog::color_mode::always);
  console->set_formatter(console_formatter());
  return console;
}

std::expected<LoggingStarted, std::string> init_logging(const LoggerConfig& config, const platform::Environment& env) {
  // An early exit so a repeated call opens no files; the exchange below is what decides.
  if (g_installed.load()) return std::unexpected(std::string("logging is already installed"));
  // The configured folder when given, else the program's logs folder found from the environment.
  const fs::path dir = config.log_dir ? *config.log_dir : brelm_agent_core::dependencies::app_logs_dir(env);

  LoggingStarted started;
  std::vector<spdlog::sink_ptr> sinks;
  std::shared_ptr<QueuedFileSink> file_sink;
  if (config.log_to_file) {
    // One unusable file or folder never silences the run: the file log is left out, not the rest.
    if (auto appender = open_file_log(dir, config)) {
      file_sink = std::make_shared<QueuedFileSink>(std::move(*appender));
      sinks.push_back(file_sink);
    } else {
      // The reason is kept and returned so the caller can report it; the console is still set up.
      started.file_log_off = std::move(appender.error());
    }
  }
  if (config.log_to_console) sinks.push_back(make_console_sink(env, stdout));
  // Only the caller that flips the flag goes on; another that got this far returns the error and
  // its sinks are discarded.
  if (g_installed.exchange(true)) return std::unexpected(std::string("logging is already installed"));
  // Written after the claim and before the outputs are installed, so readers on other threads see
  // them set.
  g_file_sink = file_sink;
  g_file_log_off = started.file_log_off;
  auto filter = LogFilter::from_env(env, config.level);
  // The filter is copied into the level function and read once here, so a later change to
  // LOG_FILTER has no effect.
  platform::install_log_outputs(
      std::move(sinks), [filter](std::string_view target) { return static_cast<int>(filter.level_for(target)); },
      std::string(kAppLogTarget));
  return started;
}

bool start_logging(const LoggerConfig& config, const platform::Environment& env) {
  auto r = init_logging(config, env);
  if (!r) {
    // The error is escaped so it stays on one line of standard error.
    std::fprintf(stderr, "[Logger] Failed to initialize logger: %s\n", platform::escape_for_log(r.error()).c_str());
    return false;
  }
  if (r->file_log_off) {
    // The reason names folders of the user's, whose names may hold anything: one line all the same.
    const std::string line = fmt::format("[Logger] 无法写入日志文件，本次运行的日志只输出到控制台: {}",
                                         platform::escape_for_log(*r->file_log_off));
    // With a console the warning goes through the installed outputs; without one it goes straight
    // to standard error, as nothing else would show it.
    if (config.log_to_console) {
      SPDLOG_WARN("{}", line);
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  }
  return true;
}

// Returns a copy of the reason recorded at installation; empty before init_logging or when the
// file log is on.
std::optional<std::string> file_log_off() { return g_file_log_off; }

void flush_log_files() {
  // Does nothing without a file sink; otherwise waits up to drain's default limit and ignores
  // whether it was met.
  if (g_file_sink) g_file_sink->writer().drain();
}


}  // namespace brelm::desktop_client::shell
