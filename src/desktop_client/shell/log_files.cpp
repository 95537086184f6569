#include <desktop_client/shell/log_files.hpp>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <system_error>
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

DailyFileAppender::DailyFileAppender(fs::path dir, std::string app_name, LogClock clock)
    : dir_(std::move(dir)), app_name_(std::move(app_name)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return system_clock::now(); };
}

DailyFileAppender::~DailyFileAppender() {
  if (file_) std::fclose(file_);
}

std::expected<void, std::string> DailyFileAppender::open_today() { return open_for(clock_()); }

std::expected<void, std::string> DailyFileAppender::open_for(system_clock::time_point t) {
  auto name = log_file_name(app_name_, t);
  if (file_ && name == current_name_) return {};
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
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
  file_ = ::fdopen(fd, "a");
  if (!file_) {
    ::close(fd);
    return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  }
  current_name_ = std::move(name);
  current_path_ = std::move(path);
  return {};
}

void DailyFileAppender::append(system_clock::time_point t, std::string_view line) {
  if (!open_for(t)) return;
  std::fwrite(line.data(), 1, line.size(), file_);
}

void DailyFileAppender::flush() {
  if (file_) std::fflush(file_);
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
