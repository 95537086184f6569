#pragma once
// Worker threads running posted tasks in the order they were posted. With one worker (the
// default) tasks never overlap: the shell puts every service operation on such a queue, so that
// the window's thread never waits for them.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
  // What the workers use; shared with them, so that a worker let go of by a timed close outlives
  // the queue safely.
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable ended;  // a worker has returned
    std::deque<std::function<void()>> tasks;
    bool closed = false;
    std::size_t running_workers = 0;
  };
  static void work(const std::shared_ptr<State>& state);
  bool close_within(std::optional<std::chrono::milliseconds> limit);
  bool abandon_within(std::optional<std::chrono::milliseconds> limit);
  // Waits up to `limit` (none: for good) for every worker to return, then joins them; on time-out
  // lets them go.
  bool join(std::optional<std::chrono::milliseconds> limit);
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::vector<std::thread> workers_;
  std::vector<std::thread::id> worker_ids_;  // set once before any task is posted
};

}  // namespace brelm::desktop_client::shell
