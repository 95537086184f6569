/*
 * Runs each posted task on a platform::WorkerPool inside a catch of std::exception. A task that
 * throws is logged, and its worker goes on to the next task; close and abandon pass straight
 * through to the pool.
 */
#include <desktop_client/shell/task_queue.hpp>

#include <spdlog/spdlog.h>

#include <exception>
#include <utility>

namespace brelm::desktop_client::shell {

TaskQueue::TaskQueue(std::size_t workers) : pool_(workers, "后台任务") {}

TaskQueue::~TaskQueue() { close(); }

bool TaskQueue::post(std::function<void()> task) {
  // The task is moved into the wrapper. Only std::exception is caught here; other throws are not
  // handled by this wrapper.
  return pool_.post([task = std::move(task)] {
    try {
      task();
    } catch (const std::exception& e) {
      SPDLOG_ERROR("[Shell] background task failed: {}", e.what());
    }
  });
}

void TaskQueue::close() { pool_.close(); }

// The limited forms pass on only whether the pool joined its workers within the limit.
bool TaskQueue::close(std::chrono::milliseconds limit) { return pool_.close(limit).joined; }

void TaskQueue::abandon() { pool_.abandon(); }

bool TaskQueue::abandon(std::chrono::milliseconds limit) { return pool_.abandon(limit).joined; }

bool TaskQueue::on_worker() const { return pool_.on_worker(); }

}  // namespace brelm::desktop_client::shell
