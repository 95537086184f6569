#pragma once
// The agent runtime: the hand-over point between the chat core and the per-request work. It owns
// the bounded request channel, the worker state the chat core checks, and the worker loop that
// starts one request task per queued chat request.
#include <agent_abstraction/session_types.hpp>
#include <agent_runner/chat_records.hpp>
#include <platform/blocking_pool.hpp>
#include <platform/cancellation.hpp>
#include <platform/channel.hpp>
#include <platform/oneshot.hpp>
#include <platform/task_owner.hpp>
#include <shared_types/model_provider.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brelm::agent_runner {

// Availability of the worker, as the chat core reads it before queueing.
enum class WorkerState : std::uint8_t { Starting = 0, Running = 1, Stopped = 2, StoppedLike = 3 };

// One byte shared by the runtime and its worker loop; read without a lock.
class AtomicState {
 public:
  // 0..2 map to their state, 3 reads as StoppedLike (refused like Stopped, no log); any other byte
  // logs "❌ [AtomicState] 无效的状态值: {}, 返回 Stopped" and reads as Stopped.
  WorkerState load() const;
  void store(WorkerState s) { value_.store(static_cast<std::uint8_t>(s)); }
  std::uint8_t raw() const { return value_.load(); }

 private:
  std::atomic<std::uint8_t> value_{0};
};

class ActiveSessions;     // session_cancel.hpp
class DownloadThreads;    // download_threads.hpp
class PromptDispatcher;   // chat_processing.hpp
struct RunnerState;       // runner_state.hpp

// Builds the dispatcher (the agent worker) the worker loop hands to every request task. The
// argument is the notifier every launched agent reports to.
using DispatcherFactory = std::function<std::shared_ptr<PromptDispatcher>(
    std::shared_ptr<agent_abstraction::SessionEventNotifier>)>;

// The real agent worker: agents launched for the chats, every accepted chat beginning a new turn
// of its session's progress (`state`'s session cache).
std::shared_ptr<PromptDispatcher> make_agent_dispatcher(std::shared_ptr<agent_abstraction::SessionEventNotifier> notifier,
                                                        const std::filesystem::path& projects_root,
                                                        std::shared_ptr<platform::BlockingPool> blocking,
                                                        std::shared_ptr<RunnerState> state,
                                                        platform::CancellationToken stop = {});

struct WorkerOptions {
  // Every project directory lies below it (the agent worker checks again).
  std::filesystem::path projects_root;
  // Replaces the agent worker of this runner (tests); null: the real one.
  DispatcherFactory factory;
  // The thread owners below are the caller's, required: start() refuses null ones.
  // Owns the request tasks. A request task of a new session lives as long as its agent, so the
  // runner hands in an owner that outlives a restart.
  std::shared_ptr<platform::TaskOwner> request_tasks;
  // Runs the requests' blocking work (attachment reads, session-file scans).
  std::shared_ptr<platform::BlockingPool> blocking;
  // The registry, session cache and request context the requests work on; null: a fresh one.
  std::shared_ptr<RunnerState> state;
  // Downloads the requests' URL attachments, a bounded set of threads for all of them.
  std::shared_ptr<DownloadThreads> downloads;
};

class AgentRuntime {
 public:
  // The runtime (state Starting, heartbeat 0) and the receiving side of its request channel.
  // `active_sessions` is the runner's map of sessions whose prompt is running; the worker loop
  // keeps it current (a fresh one is made when none is given).
  static std::pair<std::shared_ptr<AgentRuntime>, platform::Receiver<WorkerChatRequest>> create(
      std::shared_ptr<ActiveSessions> active_sessions = nullptr);

  // Spawns the worker loop on `ex`, stores Running and logs "AgentRuntime: Worker 已启动".
  // Throws std::invalid_argument when `options` lacks a thread owner.
  static void start(std::shared_ptr<AgentRuntime> runtime, boost::asio::any_io_executor ex,
                    platform::Receiver<WorkerChatRequest> receiver, WorkerOptions options);

  // The stop's first step, at once: agent starts in progress are given up (their agents ended,
  // their chats answered) and no queued request is taken any more.
  void begin_stop();
  // Ends the worker loop and its heartbeat (queued requests are not taken any more), waiting at
  // most `deadline` before they are cancelled. Request tasks already running stay with their owner.
  boost::asio::awaitable<void> stop(std::chrono::milliseconds deadline);

  const platform::Sender<WorkerChatRequest>& sender() const { return sender_; }
  AtomicState& state() { return *state_; }
  const std::shared_ptr<AtomicState>& shared_state() const { return state_; }
  std::int64_t last_heartbeat_ms() const { return last_heartbeat_ms_->load(); }
  const std::shared_ptr<std::atomic<std::int64_t>>& shared_last_heartbeat() const {
    return last_heartbeat_ms_;
  }
  const std::shared_ptr<ActiveSessions>& active_sessions() const { return active_sessions_; }

  AgentRuntime(platform::Sender<WorkerChatRequest> sender,
               std::shared_ptr<ActiveSessions> active_sessions);

 private:
  platform::Sender<WorkerChatRequest> sender_;
  std::shared_ptr<AtomicState> state_;
  std::shared_ptr<std::atomic<std::int64_t>> last_heartbeat_ms_;
  std::shared_ptr<ActiveSessions> active_sessions_;
  std::mutex worker_mu_;
  bool worker_started_ = false;
  std::shared_ptr<platform::TaskOwner> worker_tasks_;   // the worker loop and its heartbeat
  platform::CancellationToken stop_;
};

// The worker loop: one request task per queued request (owned by options.request_tasks),
// heartbeat every five seconds (owned by `tasks`). Returns when the channel is closed and drained
// or `stop` is cancelled; `state` is left as it is.
boost::asio::awaitable<void> run_worker_loop(platform::Receiver<WorkerChatRequest> receiver,
                                             std::shared_ptr<AtomicState> state,
                                             std::shared_ptr<std::atomic<std::int64_t>> last_heartbeat_ms,
                                             std::shared_ptr<ActiveSessions> active_sessions,
                                             WorkerOptions options, std::shared_ptr<platform::TaskOwner> tasks,
                                             platform::CancellationToken stop);

}  // namespace brelm::agent_runner
