#include <desktop_client/shell/log_files.hpp>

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
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> DailyFileAppender::open_today() { return open_for(clock_()); }

std::expected<void, std::string> DailyFileAppender::open_for(system_clock::time_point t) {
  auto name = log_file_name(app_name_, t);
  if (fd_ >= 0 && name == current_name_) return {};
  write_held();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  auto path = dir_ / name;
  auto try_open = [&] { return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600); };
  int fd = try_open();
  if (fd < 0) {
    std::error_code ec;
    fs::create_directories(dir_, ec);
    fd = try_open();
  }
  if (fd < 0) return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  fd_ = fd;
  torn_ = false;
  current_name_ = std::move(name);
  current_path_ = std::move(path);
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

void DailyFileAppender::write_held() {
  if (held_.empty() || fd_ < 0) return;
  const std::string text = std::exchange(held_, std::string());
  if (lost_ > 0) {
    // Said first, once writing works again; while it does not, nothing else is tried.
    const auto now = clock_();
    const auto secs = std::chrono::floor<std::chrono::seconds>(now);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
    const std::string note =
        fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z  WARN {}: [Logger] 日志文件写入失败，有 {} 行日志未能写入\n",
                    fmt::gmtime(system_clock::to_time_t(secs)), micros, target_, lost_);
    if (write_lines(note) == 0) {
      lost_ += line_count(text);
      return;
    }
    lost_ = 0;
  }
  lost_ += line_count(text) - write_lines(text);
}

std::size_t DailyFileAppender::write_lines(std::string_view text) {
  off_t start = ::lseek(fd_, 0, SEEK_END);
  if (torn_) {
    // The last write left a piece of a line that could not be cut back: it ends here.
    if (::write(fd_, "\n", 1) != 1) return 0;
    torn_ = false;
    if (start >= 0) ++start;
  }
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done == text.size()) return line_count(text);
  // Cut short: back to the last whole line, so that no line is left cut (nor a character).
  const auto last = done == 0 ? std::string_view::npos : text.substr(0, done).rfind('\n');
  const std::size_t keep = last == std::string_view::npos ? 0 : last + 1;
  if (keep < done && (start < 0 || ::ftruncate(fd_, start + static_cast<off_t>(keep)) != 0)) torn_ = true;
  return line_count(text.substr(0, keep));
}

LineQueueWriter::LineQueueWriter(std::size_t capacity, Write write, std::function<void()> flush)
    : capacity_(capacity), write_(std::move(write)), flush_(std::move(flush)) {
  thread_ = std::thread([this] { run(); });
}

LineQueueWriter::~LineQueueWriter() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

bool LineQueueWriter::push(system_clock::time_point t, std::string line) {
  {
    std::lock_guard lock(mu_);
    if (queue_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    queue_.emplace_back(t, std::move(line));
  }
  cv_.notify_one();
  return true;
}

std::size_t LineQueueWriter::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void LineQueueWriter::drain() {
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [&] { return queue_.empty() && in_flight_ == 0; });
}

void LineQueueWriter::run() {
  std::vector<std::pair<system_clock::time_point, std::string>> batch;
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty() && stop_) break;
    batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
    queue_.clear();
    in_flight_ = batch.size();
    lock.unlock();
    for (auto& [t, line] : batch) write_(t, line);
    if (flush_) flush_();
    batch.clear();
    lock.lock();
    in_flight_ = 0;
    if (queue_.empty()) idle_cv_.notify_all();
  }
  idle_cv_.notify_all();
}

}  // namespace brelm::desktop_client::shell
