#pragma once
// The log files: one per UTC day, appended to, never deleted; and the writer thread in front of
// them, whose bounded queue drops new lines rather than slow down the thread that logs.
#include <platform/own_fd.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <expected>

namespace brelm::desktop_client::shell {

using LogClock = std::function<std::chrono::system_clock::time_point()>;

// "<app_name>.log.YYYY-MM-DD" with the UTC date of `t`.
std::string log_file_name(std::string_view app_name, std::chrono::system_clock::time_point t);
// True for a name of that form: one of the logger's own day files.
bool is_log_file_name(std::string_view name, std::string_view app_name);

// Writes lines to the file of their UTC day in `dir`. The first line of a new day closes the old
// file and opens the new one. Files are created 0600 and appended to; when opening fails, the
// missing folders are created and the open is tried once more. A file is opened without following
// a link and without waiting; anything but a regular file of ours under its name (a FIFO, a link)
// is moved aside ("<name>.unreadable-<UTC time>Z"), a fresh file made, and its first line says so
// ("[Logger] 日志文件不可用（…），已另建新文件"). Only whole lines reach a file: a
// write cut short (a full disk) is cut back to its last whole line, and the lines that could not
// be written are counted; the first write that works again begins with a line saying how many
// ("[Logger] 日志文件写入失败，有 N 行日志未能写入", at warn level under `target`). Not
// thread-safe (one writer).
class DailyFileAppender {
 public:
  DailyFileAppender(std::filesystem::path dir, std::string app_name, LogClock clock = {},
                    std::string target = "brelm_agent");
  ~DailyFileAppender();
  DailyFileAppender(const DailyFileAppender&) = delete;
  DailyFileAppender& operator=(const DailyFileAppender&) = delete;

  // Opens the file of the clock's current day. The error carries the operating system's text.
  std::expected<void, std::string> open_today();
  // Appends `line` (with its line break) to the file of `t`'s day; held until flush() or until
  // enough has gathered.
  void append(std::chrono::system_clock::time_point t, std::string_view line);
  // Writes what is held.
  void flush();
  // Lines lost since the last write that worked (not yet told in the file).
  std::size_t lost_lines() const { return lost_; }

 private:
  std::expected<void, std::string> open_for(std::chrono::system_clock::time_point t);
  void write_held();
  std::string note_line(std::string_view text) const;
  // Writes `text` (whole lines) at the file's end; how many of its lines are in the file after.
  std::size_t write_lines(std::string_view text);

  std::filesystem::path dir_;
  std::string app_name_;
  LogClock clock_;
  std::string target_;
  std::string current_name_;
  platform::OwnFd fd_;
  std::string held_;       // whole lines for the current file, not written yet
  std::size_t lost_ = 0;   // lines that could not be written
  bool torn_ = false;      // the file ends inside a line that could not be cut back
};

// One thread that writes queued lines in order through `write`. push() never waits: when
// `capacity` lines are queued, the new line is dropped and counted. Destruction writes what is
// queued and joins the thread, waiting at most `end_limit`: a thread stuck in a write past it is
// left behind with what it uses (kept alive by it), so the program's end is never held.
class LineQueueWriter {
 public:
  using Write = std::function<void(std::chrono::system_clock::time_point, std::string_view)>;
  LineQueueWriter(std::size_t capacity, Write write, std::function<void()> flush,
                  std::chrono::milliseconds end_limit = std::chrono::seconds(5));
  ~LineQueueWriter();
  LineQueueWriter(const LineQueueWriter&) = delete;
  LineQueueWriter& operator=(const LineQueueWriter&) = delete;

  bool push(std::chrono::system_clock::time_point t, std::string line);
  std::size_t dropped() const;
  // Returns once every line queued before the call has been written and flushed (true), or when
  // `limit` has passed first (false).
  bool drain(std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  struct State {
    std::size_t capacity;
    Write write;
    std::function<void()> flush;
    std::mutex mu;
    std::condition_variable cv;
    std::condition_variable idle_cv;
    std::deque<std::pair<std::chrono::system_clock::time_point, std::string>> queue;
    std::size_t dropped = 0;
    std::size_t in_flight = 0;
    bool stop = false;
    bool ended = false;
  };
  static void run(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  std::chrono::milliseconds end_limit_;
  std::thread thread_;
};

}  // namespace brelm::desktop_client::shell
