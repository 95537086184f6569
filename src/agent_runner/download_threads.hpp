#pragma once
// The threads that download chats' URL attachments: a bounded set of the runner's own, never the
// shared pool of blocking work. Threads are made as downloads need them, up to the bound; a
// download waits its turn when all are busy. A thread that cannot be made (the process is out of
// threads or memory) is no failure of the program: the download runs on a thread made earlier,
// or, when there is none, it is refused and its caller says so.
#include <platform/cancellation.hpp>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace brelm::agent_runner {

inline constexpr std::size_t kDownloadThreads = 8;

class DownloadThreads {
 public:
  explicit DownloadThreads(std::size_t max_threads = kDownloadThreads);
  // stop()
  ~DownloadThreads();
  DownloadThreads(const DownloadThreads&) = delete;
  DownloadThreads& operator=(const DownloadThreads&) = delete;

  // Queues `work`, to run on one of the threads unless `token` is cancelled before its turn
  // (then it is dropped unrun). Cancelling `token` is also how a running download is told to stop
  // (the download polls it). False when the threads are stopped, or when no thread exists and
  // none can be made: `work` is then dropped unrun.
  bool submit(std::function<void()> work, platform::CancellationToken token);

  // Cancels every queued and running download's token, drops the queued ones and joins the
  // threads. Idempotent.
  void stop();

  // Threads made so far (tests).
  std::size_t threads() const;

 private:
  struct Job {
    std::function<void()> work;
    platform::CancellationToken token;
  };
  void run_thread();

  const std::size_t max_threads_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  std::map<std::uint64_t, platform::CancellationToken> running_;  // by job
  std::uint64_t next_job_ = 0;
  std::size_t idle_ = 0;
  bool stopped_ = false;
  std::vector<std::thread> threads_;
  std::once_flag joined_;
};

}  // namespace brelm::agent_runner
