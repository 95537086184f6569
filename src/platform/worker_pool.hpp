#pragma once
// Worker threads that take posted jobs in the order they were posted. Workers are made as jobs
// need them, up to a bound, and live until the pool ends. A job may carry a cancellation token:
// cancelled before a worker takes it, the job is dropped unrun (destroyed); while it runs, the
// token is how the pool tells it to give up when it ends the pool early (the job polls it).
//
// The pool is the one machine of threads, lock and queue under the program's blocking work, its
// service and page queues and its downloads; what each needs on top (awaiting a result, turns
// between chats) is built over it.
#include <platform/cancellation.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brelm::platform {

class WorkerPool {
 public:
  // At most `max_workers` (0 counts as 1); `name` names the workers in the log line said when
  // one cannot be made ("无法创建{name}线程").
  WorkerPool(std::size_t max_workers, std::string name);
  // close()
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job`. False when the pool is closed, or when no worker exists and none can be made
  // (the process is out of threads or memory): `job` is then destroyed unrun. A worker that cannot
  // be made beside others is no failure: the job waits for one of them.
  bool post(std::function<void()> job, std::optional<CancellationToken> token = std::nullopt);

  // How an end with a time limit went: whether every worker was joined, and how many queued
  // jobs were dropped unrun.
  struct Ended {
    bool joined = true;
    std::size_t dropped = 0;
  };

  // Refuses new jobs, runs those queued, joins the workers. Idempotent.
  void close();
  // The same within `limit`. Past it, a worker whose job still runs (blocked in a system call that
  // never returns, say) is let go of, unjoined, with the jobs still queued behind it: it touches
  // nothing of the pool's that goes with it, but its jobs may still use what they refer to, so
  // whoever gets `joined == false` ends the process rather than tear down what they could reach.
  Ended close(std::chrono::milliseconds limit);
  // Refuses new jobs, drops those queued (destroyed unrun, so a reply they hold goes unanswered),
  // cancels the tokens of the dropped and the running ones, and joins the workers once the
  // running jobs end. For work the program's end must not wait on.
  void abandon();
  // The same within `limit`, as close(limit).
  Ended abandon(std::chrono::milliseconds limit);

  // True on one of this pool's workers, that is inside one of its jobs.
  bool on_worker() const;
  // Workers made so far.
  std::size_t workers() const;

 private:
  struct State;
  static void work(const std::shared_ptr<State>& state);
  Ended end(std::optional<std::chrono::milliseconds> limit, bool drop_queued);
  // Drops what is queued and cancels the tokens of the dropped and running jobs; the count dropped.
  std::size_t drop_and_cancel();

  const std::size_t max_workers_;
  // What the workers use; shared with them, so that a worker let go of outlives the pool safely.
  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;  // under the state's lock; none added once closed
  std::mutex joining_;                // one end joins at a time
};

}  // namespace brelm::platform
