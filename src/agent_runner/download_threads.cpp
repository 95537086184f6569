#include <agent_runner/download_threads.hpp>

#include <spdlog/spdlog.h>

#include <exception>
#include <new>
#include <system_error>
#include <utility>

namespace brelm::agent_runner {

DownloadThreads::DownloadThreads(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

DownloadThreads::~DownloadThreads() { stop(); }

bool DownloadThreads::submit(std::function<void()> work, platform::CancellationToken token) {
  std::unique_lock lock(mu_);
  if (stopped_) return false;
  // A new thread only when every thread made so far is busy (or waits to be woken for a job).
  if (idle_ <= queue_.size() && threads_.size() < max_threads_) {
    try {
      threads_.emplace_back([this] { run_thread(); });
    } catch (const std::system_error& e) {
      SPDLOG_WARN("⚠️ 无法创建附件下载线程: {}（已有 {} 个）", e.what(), threads_.size());
    } catch (const std::bad_alloc&) {
      SPDLOG_WARN("⚠️ 无法创建附件下载线程: 内存不足（已有 {} 个）", threads_.size());
    }
    if (threads_.empty()) return false;
  }
  queue_.push_back(Job{std::move(work), std::move(token)});
  lock.unlock();
  wake_.notify_one();
  return true;
}

void DownloadThreads::run_thread() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
    --idle_;
    if (stopped_) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    // A download whose chat gave up on it (its time ran out, the runner stops) is not begun.
    if (job.token.is_cancelled()) continue;
    const auto id = next_job_++;
    running_.emplace(id, job.token);
    lock.unlock();
    try {
      job.work();
    } catch (const std::exception& e) {
      // The work reports its own failures; this is what it could not (memory, most likely).
      SPDLOG_WARN("⚠️ 附件下载失败: {}", e.what());
    }
    job = Job{};  // its captures go before the lock is taken again
    lock.lock();
    running_.erase(id);
  }
}

void DownloadThreads::stop() {
  std::deque<Job> dropped;
  std::vector<platform::CancellationToken> running;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    dropped.swap(queue_);
    for (auto& [id, token] : running_) running.push_back(token);
  }
  wake_.notify_all();
  for (auto& job : dropped) job.token.cancel();
  for (auto& token : running) token.cancel();
  dropped.clear();
  std::call_once(joined_, [this] {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  });
}

std::size_t DownloadThreads::threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

}  // namespace brelm::agent_runner
