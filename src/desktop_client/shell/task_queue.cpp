#include <desktop_client/shell/task_queue.hpp>

#include <spdlog/spdlog.h>

#include <exception>

namespace brelm::desktop_client::shell {

TaskQueue::TaskQueue(std::size_t workers) {
  if (workers == 0) workers = 1;
  workers_.reserve(workers);
  state_->running_workers = workers;
  for (std::size_t i = 0; i < workers; ++i) {
    workers_.emplace_back([state = state_] { work(state); });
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
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return false;
    state_->tasks.push_back(std::move(task));
  }
  state_->wake.notify_one();
  return true;
}

void TaskQueue::close() { close_within(std::nullopt); }

bool TaskQueue::close(std::chrono::milliseconds limit) { return close_within(limit); }

bool TaskQueue::close_within(std::optional<std::chrono::milliseconds> limit) {
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  state_->wake.notify_all();
  return join(limit);
}

void TaskQueue::abandon() { abandon_within(std::nullopt); }

bool TaskQueue::abandon(std::chrono::milliseconds limit) { return abandon_within(limit); }

bool TaskQueue::abandon_within(std::optional<std::chrono::milliseconds> limit) {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    dropped.swap(state_->tasks);
  }
  state_->wake.notify_all();
  // Destroyed outside the lock: what they hold may post elsewhere as it goes.
  dropped.clear();
  return join(limit);
}

bool TaskQueue::join(std::optional<std::chrono::milliseconds> limit) {
  // A task that closes its own queue cannot wait for itself.
  const bool inside = on_worker();
  if (limit && !inside) {
    std::unique_lock lock(state_->mutex);
    if (!state_->ended.wait_for(lock, *limit, [&] { return state_->running_workers == 0; })) {
      lock.unlock();
      for (auto& worker : workers_) {
        if (worker.joinable()) worker.detach();
      }
      return false;
    }
  }
  for (auto& worker : workers_) {
    if (worker.joinable() && worker.get_id() != std::this_thread::get_id()) worker.join();
  }
  return true;
}

void TaskQueue::work(const std::shared_ptr<State>& state) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(state->mutex);
      state->wake.wait(lock, [&] { return state->closed || !state->tasks.empty(); });
      if (state->tasks.empty()) {
        --state->running_workers;
        state->ended.notify_all();
        return;
      }
      task = std::move(state->tasks.front());
      state->tasks.pop_front();
    }
    try {
      task();
    } catch (const std::exception& e) {
      SPDLOG_ERROR("[Shell] background task failed: {}", e.what());
    }
  }
}

}  // namespace brelm::desktop_client::shell
