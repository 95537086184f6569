#pragma once
// The threads that download chats' URL attachments: a bounded set of the runner's own, never the
// shared pool of blocking work. Threads are made as downloads need them, up to the bound; a
// download waits its turn when all are busy. A thread that cannot be made (the process is out of
// threads or memory) is no failure of the program: the download runs on a thread made earlier,
// or, when there is none, it is refused and its caller says so.
//
// Downloads are queued by chat and served in turn, one of each chat with downloads waiting before a
// second of any; and one chat runs at most half the threads at once. One chat's slow addresses thus
// never hold every thread while another chat's fast one waits.
#include <platform/cancellation.hpp>
#include <platform/worker_pool.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace brelm::agent_runner {

inline constexpr std::size_t kDownloadThreads = 8;

class DownloadThreads {
 public:
  explicit DownloadThreads(std::size_t max_threads);
  // stop()
  ~DownloadThreads();
  DownloadThreads(const DownloadThreads&) = delete;
  DownloadThreads& operator=(const DownloadThreads&) = delete;

  // Queues `work`, to run on one of the threads unless `token` is cancelled before its turn
  // (then it is dropped unrun). Cancelling `token` is also how a running download is told to stop
  // (the download polls it). False when the threads are stopped, or when no thread exists and
  // none can be made: `work` is then dropped unrun.
  // `chat` names the chat the download belongs to (any value unique among the chats at the time).
  bool submit(std::function<void()> work, platform::CancellationToken token, std::uintptr_t chat = 0);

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
  struct Handed;
  // Under mu_: the next job due, taken from its chat's queue, or none while every chat with jobs
  // waiting already runs as many as it may.
  std::optional<std::pair<std::uintptr_t, Job>> take_next();
  // Hands the jobs now due to the pool, in turn, while fewer than the bound are there.
  void hand_over();
  // A job handed over has ended, run or dropped: its chat may run another.
  void ended(std::uintptr_t chat);

  const std::size_t max_threads_;
  const std::size_t per_chat_;  // threads one chat may run at once
  std::mutex mu_;
  std::map<std::uintptr_t, std::deque<Job>> queues_;  // by chat; no empty queue is kept
  std::deque<std::uintptr_t> turns_;                  // the chats with jobs waiting, next first
  std::map<std::uintptr_t, std::size_t> handed_per_chat_;
  std::size_t handed_ = 0;  // jobs with the pool, queued or running
  bool stopped_ = false;
  // Last: it ends first, while what its jobs' ends touch still exists.
  platform::WorkerPool pool_;
};

}  // namespace brelm::agent_runner
