#include <desktop_client/shell/task_queue.hpp>

#include <spdlog/spdlog.h>

#include <exception>

namespace brelm::desktop_client::shell {

TaskQueue::TaskQueue() : worker_([this] { work(); }) {}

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
  wake_.notify_one();
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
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
