#include <desktop_client/shell/log_files.hpp>

#include <platform/own_file.hpp>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace brelm::desktop_client::shell {

namespace fs = std::filesystem;
using std::chrono::system_clock;

std::string log_file_name(std::string_view app_name, system_clock::time_point t) {
  auto day = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd{day};
  return fmt::format("{}.log.{:04}-{:02}-{:02}", app_name, static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

bool is_log_file_name(std::string_view name, std::string_view app_name) {
  const std::string prefix = fmt::format("{}.log.", app_name);
  if (!name.starts_with(prefix)) return false;
  const std::string_view date = name.substr(prefix.size());
  if (date.size() != 10) return false;
  for (std::size_t i = 0; i < date.size(); ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? date[i] != '-' : (date[i] < '0' || date[i] > '9')) return false;
  }
  return true;
}

namespace {

std::size_t line_count(std::string_view text) { return static_cast<std::size_t>(std::ranges::count(text, '\n')); }

// What is held is written once this much has gathered, and at every flush.
constexpr std::size_t kHeldBytes = 64 * 1024;

}  // namespace

DailyFileAppender::DailyFileAppender(fs::path dir, std::string app_name, LogClock clock, std::string target)
    : dir_(std::move(dir)), app_name_(std::move(app_name)), clock_(std::move(clock)), target_(std::move(target)) {
  if (!clock_) clock_ = [] { return system_clock::now(); };
}

DailyFileAppender::~DailyFileAppender() {
  write_held();
}

std::expected<void, std::string> DailyFileAppender::open_today() { return open_for(clock_()); }

std::expected<void, std::string> DailyFileAppender::open_for(system_clock::time_point t) {
  auto name = log_file_name(app_name_, t);
  if (fd_ && name == current_name_) return {};
  write_held();
  fd_.reset();
  auto path = dir_ / name;
  // Opened as every file of our folders is: a FIFO there would hold the start (or, at a day's
  // rollover, the writer and so the program's end) for good, and a link would send our lines
  // elsewhere. Whatever stands there that is not a regular file of ours is moved aside.
  auto try_open = [&] { return platform::open_own_file(path, O_WRONLY | O_APPEND | O_CREAT, UINT64_MAX); };
  auto opened = try_open();
  if (!opened && opened.error().kind == platform::OwnFileError::Kind::System) {
    std::error_code ec;
    fs::create_directories(dir_, ec);
    opened = try_open();
  }
  std::string moved;
  if (!opened && opened.error().unfit()) {
    auto aside = platform::set_aside(path);
    if (!aside) {
      return std::unexpected(fmt::format("{} {}，且无法移开: {}", path.string(), opened.error().reason, aside.error()));
    }
    moved = fmt::format("{} {}，已移到 {}", path.string(), opened.error().reason, aside->string());
    opened = try_open();
  }
  if (!opened) return std::unexpected(fmt::format("{}: {}", path.string(), opened.error().reason));
  fd_ = std::move(**opened);
  torn_ = false;
  current_name_ = std::move(name);
  if (!moved.empty()) write_lines(note_line(fmt::format("[Logger] 日志文件不可用（{}），已另建新文件", moved)));
  return {};
}

void DailyFileAppender::append(system_clock::time_point t, std::string_view line) {
  if (!open_for(t)) {
    lost_ += std::max<std::size_t>(line_count(line), 1);
    return;
  }
  held_.append(line);
  if (held_.size() >= kHeldBytes) write_held();
}

void DailyFileAppender::flush() { write_held(); }

// A warning of the appender's own, in the file's layout.
std::string DailyFileAppender::note_line(std::string_view text) const {
  const auto now = clock_();
  const auto secs = std::chrono::floor<std::chrono::seconds>(now);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z  WARN {}: {}\n", fmt::gmtime(system_clock::to_time_t(secs)), micros,
                     target_, text);
}

void DailyFileAppender::write_held() {
  if (held_.empty() || !fd_) return;
  const std::string text = std::exchange(held_, std::string());
  if (lost_ > 0) {
    // Said first, once writing works again; while it does not, nothing else is tried.
    const std::string note = note_line(fmt::format("[Logger] 日志文件写入失败，有 {} 行日志未能写入", lost_));
    if (write_lines(note) == 0) {
      lost_ += line_count(text);
      return;
    }
    lost_ = 0;
  }
  lost_ += line_count(text) - write_lines(text);
}

std::size_t DailyFileAppender::write_lines(std::string_view text) {
  off_t start = ::lseek(fd_.get(), 0, SEEK_END);
  if (torn_) {
    // The last write left a piece of a line that could not be cut back: it ends here.
    if (::write(fd_.get(), "\n", 1) != 1) return 0;
    torn_ = false;
    if (start >= 0) ++start;
  }
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd_.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done == text.size()) return line_count(text);
  // Cut short: back to the last whole line, so that no line is left cut (nor a character).
  const auto last = done == 0 ? std::string_view::npos : text.substr(0, done).rfind('\n');
  const std::size_t keep = last == std::string_view::npos ? 0 : last + 1;
  if (keep < done && (start < 0 || ::ftruncate(fd_.get(), start + static_cast<off_t>(keep)) != 0)) torn_ = true;
  return line_count(text.substr(0, keep));
}

LineQueueWriter::LineQueueWriter(std::size_t capacity, Write write, std::function<void()> flush,
                                 std::chrono::milliseconds end_limit)
    : state_(std::make_shared<State>()), end_limit_(end_limit) {
  state_->capacity = capacity;
  state_->write = std::move(write);
  state_->flush = std::move(flush);
  thread_ = std::thread([state = state_] { run(state); });
}

LineQueueWriter::~LineQueueWriter() {
  std::unique_lock lock(state_->mu);
  state_->stop = true;
  state_->cv.notify_all();
  const bool ended = state_->idle_cv.wait_for(lock, end_limit_, [&] { return state_->ended; });
  lock.unlock();
  // A write that never returns (a file on a dead network mount) keeps its thread: it holds the
  // state and the file it writes, and the process ends without it.
  if (ended) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

bool LineQueueWriter::push(system_clock::time_point t, std::string line) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->queue.size() >= state_->capacity) {
      ++state_->dropped;
      return false;
    }
    state_->queue.emplace_back(t, std::move(line));
  }
  state_->cv.notify_one();
  return true;
}

std::size_t LineQueueWriter::dropped() const {
  std::lock_guard lock(state_->mu);
  return state_->dropped;
}

bool LineQueueWriter::drain(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mu);
  return state_->idle_cv.wait_for(lock, limit,
                                  [&] { return state_->ended || (state_->queue.empty() && state_->in_flight == 0); });
}

void LineQueueWriter::run(const std::shared_ptr<State>& state) {
  std::vector<std::pair<system_clock::time_point, std::string>> batch;
  std::unique_lock lock(state->mu);
  for (;;) {
    state->cv.wait(lock, [&] { return state->stop || !state->queue.empty(); });
    if (state->queue.empty() && state->stop) break;
    batch.assign(std::make_move_iterator(state->queue.begin()), std::make_move_iterator(state->queue.end()));
    state->queue.clear();
    state->in_flight = batch.size();
    lock.unlock();
    for (auto& [t, line] : batch) state->write(t, line);
    if (state->flush) state->flush();
    batch.clear();
    lock.lock();
    state->in_flight = 0;
    if (state->queue.empty()) state->idle_cv.notify_all();
  }
  state->ended = true;
  state->idle_cv.notify_all();
}

}  // namespace brelm::desktop_client::shell
