#include <agent_runner/download_threads.hpp>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>
#include <new>
#include <system_error>
#include <utility>

namespace brelm::agent_runner {

DownloadThreads::DownloadThreads(std::size_t max_threads)
    : max_threads_(max_threads == 0 ? 1 : max_threads), per_chat_(std::max<std::size_t>(1, max_threads_ / 2)) {}

DownloadThreads::~DownloadThreads() { stop(); }

bool DownloadThreads::submit(std::function<void()> work, platform::CancellationToken token, std::uintptr_t chat) {
  std::unique_lock lock(mu_);
  if (stopped_) return false;
  // A new thread only when every thread made so far is busy (or waits to be woken for a job).
  if (idle_ <= queued_ && threads_.size() < max_threads_) {
    try {
      threads_.emplace_back([this] { run_thread(); });
    } catch (const std::system_error& e) {
      SPDLOG_WARN("⚠️ 无法创建附件下载线程: {}（已有 {} 个）", e.what(), threads_.size());
    } catch (const std::bad_alloc&) {
      SPDLOG_WARN("⚠️ 无法创建附件下载线程: 内存不足（已有 {} 个）", threads_.size());
    }
    if (threads_.empty()) return false;
  }
  auto& queue = queues_[chat];
  if (queue.empty()) turns_.push_back(chat);
  queue.push_back(Job{std::move(work), std::move(token)});
  ++queued_;
  lock.unlock();
  wake_.notify_one();
  return true;
}

std::optional<std::pair<std::uintptr_t, DownloadThreads::Job>> DownloadThreads::take_next() {
  for (auto turn = turns_.begin(); turn != turns_.end(); ++turn) {
    const auto chat = *turn;
    if (auto r = running_per_chat_.find(chat); r != running_per_chat_.end() && r->second >= per_chat_) continue;
    auto q = queues_.find(chat);
    Job job = std::move(q->second.front());
    q->second.pop_front();
    --queued_;
    turns_.erase(turn);
    if (q->second.empty()) {
      queues_.erase(q);
    } else {
      turns_.push_back(chat);  // its next waits for every other chat's turn
    }
    return std::pair{chat, std::move(job)};
  }
  return std::nullopt;
}

void DownloadThreads::run_thread() {
  std::unique_lock lock(mu_);
  for (;;) {
    std::optional<std::pair<std::uintptr_t, Job>> next;
    ++idle_;
    wake_.wait(lock, [&] { return stopped_ || (next = take_next()).has_value(); });
    --idle_;
    if (stopped_) return;
    auto [chat, job] = std::move(*next);
    next.reset();
    // A download whose chat gave up on it (its time ran out, the runner stops) is not begun.
    if (job.token.is_cancelled()) continue;
    const auto id = next_job_++;
    running_.emplace(id, job.token);
    ++running_per_chat_[chat];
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
    if (auto r = running_per_chat_.find(chat); r != running_per_chat_.end() && --r->second == 0) running_per_chat_.erase(r);
    // The chat may run another now: a thread that waits for it is woken.
    if (queues_.contains(chat)) wake_.notify_all();
  }
}

void DownloadThreads::stop() {
  std::deque<Job> dropped;
  std::vector<platform::CancellationToken> running;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    for (auto& [chat, queue] : queues_) {
      for (auto& job : queue) dropped.push_back(std::move(job));
    }
    queues_.clear();
    turns_.clear();
    queued_ = 0;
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
