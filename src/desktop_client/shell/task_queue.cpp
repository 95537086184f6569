#include <desktop_client/shell/task_queue.hpp>

#include <spdlog/spdlog.h>

#include <exception>

namespace brelm::desktop_client::shell {

TaskQueue::TaskQueue(std::size_t workers) {
  if (workers == 0) workers = 1;
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    workers_.emplace_back([this] { work(); });
    worker_ids_.push_back(workers_.back().get_id());
  }
}

bool TaskQueue::on_worker() const {
  const auto self = std::this_thread::get_id();
  for (const auto& id : worker_ids_) {
    if (id == self) return true;
  }
  return false;
}

TaskQueue::~TaskQueue() { close(); }

bool TaskQueue::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
  return true;
}

void TaskQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  wake_.notify_all();
  join();
}

void TaskQueue::abandon() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(tasks_);
  }
  wake_.notify_all();
  // Destroyed outside the lock: what they hold may post elsewhere as it goes.
  dropped.clear();
  join();
}

void TaskQueue::join() {
  for (auto& worker : workers_) {
    if (worker.joinable() && worker.get_id() != std::this_thread::get_id()) worker.join();
  }
}

void TaskQueue::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return closed_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    try {
      task();
    } catch (const std::exception& e) {
      SPDLOG_ERROR("[Shell] background task failed: {}", e.what());
    }
  }
}

}  // namespace brelm::desktop_client::shell
