#pragma once
// One worker thread running posted tasks in order. The shell puts every service operation here so
// that the window's thread never waits for them, and so that they never overlap.
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

namespace brelm::desktop_client::shell {

class TaskQueue {
 public:
  TaskQueue();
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
  // Refuses new tasks, runs those already queued, joins the worker. Idempotent.
  void close();

 private:
  void work();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool closed_ = false;
  std::thread worker_;
};

}  // namespace brelm::desktop_client::shell
