#pragma once
// Worker threads running posted tasks in the order they were posted. With one worker (the
// default) tasks never overlap: the shell puts every service operation on such a queue, so that
// the window's thread never waits for them.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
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
  // Runs `task` after everything queued before it and waits for it. Never call from the worker.
  template <class F>
  auto run_and_wait(F task) -> decltype(task()) {
    std::packaged_task<decltype(task())()> packaged(std::move(task));
    auto result = packaged.get_future();
    if (!post([&packaged] { packaged(); })) packaged();
    return result.get();
  }
  // Refuses new tasks, runs those already queued, joins the workers. Idempotent.
  void close();
  // Refuses new tasks, drops those not started yet (destroyed unrun, so a reply they hold goes
  // unanswered), joins the workers once the running ones end. For work the program's end must
  // not wait on.
  void abandon();
  // True on one of this queue's workers, that is inside one of its tasks.
  bool on_worker() const;

 private:
  void work();
  void join();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool closed_ = false;
  std::vector<std::thread> workers_;
  std::vector<std::thread::id> worker_ids_;  // set once before any task is posted
};

}  // namespace brelm::desktop_client::shell
