#pragma once
// Worker threads running posted tasks in the order they were posted. With one worker (the
// default) tasks never overlap: the shell puts every service operation on such a queue, so that
// the window's thread never waits for them.
#include <platform/worker_pool.hpp>

#include <chrono>
#include <cstddef>
#include <functional>

namespace brelm::desktop_client::shell {

class TaskQueue {
 public:
  // `workers` tasks run at once at most; they start in the order they were posted.
  explicit TaskQueue(std::size_t workers = 1);
  ~TaskQueue();
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // False once the queue is closed; the task is then dropped.
  bool post(std::function<void()> task);
  // Refuses new tasks, runs those already queued, joins the workers. Idempotent.
  void close();
  // The same within `limit`: false when a task is still running then (blocked in a system call
  // that never returns, say). Its worker is let go of, unjoined; it touches nothing of the queue's
  // that goes with it, but its task may still use what it refers to, so whoever gets false ends
  // the process rather than tear down what the task could reach.
  bool close(std::chrono::milliseconds limit);
  // Refuses new tasks, drops those not started yet (destroyed unrun, so a reply they hold goes
  // unanswered), joins the workers once the running ones end. For work the program's end must
  // not wait on.
  void abandon();
  // The same within `limit`, as close(limit).
  bool abandon(std::chrono::milliseconds limit);
  // True on one of this queue's workers, that is inside one of its tasks.
  bool on_worker() const;

 private:
  platform::WorkerPool pool_;
};

}  // namespace brelm::desktop_client::shell
