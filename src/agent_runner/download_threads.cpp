#include <agent_runner/download_threads.hpp>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>

namespace brelm::agent_runner {

// Held by a job handed to the pool; gone when the pool is done with the job, run or dropped.
struct DownloadThreads::Handed {
  DownloadThreads* threads;
  std::uintptr_t chat;
  ~Handed() { threads->ended(chat); }
};

DownloadThreads::DownloadThreads(std::size_t max_threads)
    : max_threads_(max_threads == 0 ? 1 : max_threads),
      per_chat_(std::max<std::size_t>(1, max_threads_ / 2)),
      pool_(max_threads_, "附件下载") {}

DownloadThreads::~DownloadThreads() { stop(); }

bool DownloadThreads::submit(std::function<void()> work, platform::CancellationToken token, std::uintptr_t chat) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    auto& queue = queues_[chat];
    if (queue.empty()) turns_.push_back(chat);
    queue.push_back(Job{std::move(work), std::move(token)});
  }
  hand_over();
  // No thread made and none to be made: nothing runs, this download was dropped unrun.
  return pool_.workers() > 0;
}

std::optional<std::pair<std::uintptr_t, DownloadThreads::Job>> DownloadThreads::take_next() {
  for (auto turn = turns_.begin(); turn != turns_.end(); ++turn) {
    const auto chat = *turn;
    if (auto h = handed_per_chat_.find(chat); h != handed_per_chat_.end() && h->second >= per_chat_) continue;
    auto q = queues_.find(chat);
    Job job = std::move(q->second.front());
    q->second.pop_front();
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

void DownloadThreads::hand_over() {
  std::vector<std::pair<std::uintptr_t, Job>> due;
  {
    std::lock_guard lock(mu_);
    while (!stopped_ && handed_ < max_threads_) {
      auto next = take_next();
      if (!next) break;
      ++handed_;
      ++handed_per_chat_[next->first];
      due.push_back(std::move(*next));
    }
  }
  // Outside the lock: a job the pool refuses is destroyed at once, and its end takes the lock.
  for (auto& [chat, job] : due) {
    const std::shared_ptr<Handed> handed(new Handed{this, chat});
    auto run = [work = std::move(job.work), handed]() {
      try {
        work();
      } catch (const std::exception& e) {
        // The work reports its own failures; this is what it could not (memory, most likely).
        SPDLOG_WARN("⚠️ 附件下载失败: {}", e.what());
      }
    };
    // A download whose chat gave up on it (its time ran out, the runner stops) is not begun.
    pool_.post(std::move(run), std::move(job.token));
  }
}

void DownloadThreads::ended(std::uintptr_t chat) {
  {
    std::lock_guard lock(mu_);
    --handed_;
    if (auto h = handed_per_chat_.find(chat); h != handed_per_chat_.end() && --h->second == 0) {
      handed_per_chat_.erase(h);
    }
  }
  // The chat may run another now.
  hand_over();
}

void DownloadThreads::stop() {
  std::map<std::uintptr_t, std::deque<Job>> dropped;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    dropped.swap(queues_);
    turns_.clear();
  }
  for (const auto& [chat, queue] : dropped) {
    for (const auto& job : queue) job.token.cancel();
  }
  dropped.clear();
  // The pool cancels the running downloads' tokens and joins its threads.
  pool_.abandon();
}

std::size_t DownloadThreads::threads() const { return pool_.workers(); }

}  // namespace brelm::agent_runner
