/*
 * Hands chat requests from a bounded channel to per-request tasks. create() makes the runtime,
 * which keeps the sender, and returns the receiver, which the caller passes to start(). start()
 * spawns run_worker_loop on a task owner kept under worker_mu_. begin_stop() and stop() cancel
 * stop_, which makes the loop's next_request return nullopt. The loop builds its notifier chain
 * and dispatcher once, starts a heartbeat task, then spawns one process_chat_request per request
 * onto the caller's request_tasks owner. The state byte and the heartbeat counter are shared
 * pointers that are read without a lock.
 */
#include <agent_runner/agent_runtime.hpp>

#include <agent_abstraction/session_file_watcher.hpp>
#include <agent_runner/agent_registry.hpp>
#include <agent_runner/agent_worker.hpp>
#include <agent_runner/background_tasks.hpp>
#include <agent_runner/chat_processing.hpp>
#include <agent_runner/download_threads.hpp>
#include <agent_runner/notifiers.hpp>
#include <agent_runner/runner_state.hpp>
#include <agent_runner/session_cancel.hpp>
#include <agent_runner/session_manager.hpp>
#include <platform/cancellation.hpp>
#include <platform/text.hpp>
#include <shared_types/debug_form.hpp>

#include <boost/asio/co_spawn.hpp>
#include <stdexcept>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <spdlog/spdlog.h>

namespace brelm::agent_runner {
namespace asio = boost::asio;

// ---- AtomicState ----

WorkerState AtomicState::load() const {
  // The byte is read once, so the switch and the log line always see the same value.
  const auto v = value_.load();
  switch (v) {
    case 0: return WorkerState::Starting;
    case 1: return WorkerState::Running;
    case 2: return WorkerState::Stopped;
    case 3: return WorkerState::StoppedLike;
    // Any value outside 0..3 reads as Stopped, and the raw byte is logged.
    default:
      SPDLOG_ERROR("❌ [AtomicState] 无效的状态值: {}, 返回 Stopped", v);
      return WorkerState::Stopped;
  }
}

// ---- AgentRuntime ----

AgentRuntime::AgentRuntime(platform::Sender<WorkerChatRequest> sender, std::shared_ptr<ActiveSessions> active_sessions)
    : sender_(std::move(sender)),
      state_(std::make_shared<AtomicState>()),
      last_heartbeat_ms_(std::make_shared<std::atomic<std::int64_t>>(0)),
      active_sessions_(active_sessions ? std::move(active_sessions) : std::make_shared<ActiveSessions>()) {}

// kRequestChannelCapacity bounds how many requests can wait in the channel before the loop takes
// them.
std::pair<std::shared_ptr<AgentRuntime>, platform::Receiver<WorkerChatRequest>> AgentRuntime::create(
    std::shared_ptr<ActiveSessions> active_sessions) {
  auto [tx, rx] = platform::make_channel<WorkerChatRequest>(kRequestChannelCapacity);
  auto runtime = std::make_shared<AgentRuntime>(std::move(tx), std::move(active_sessions));
  // The default byte is already 0 (Starting); this store states it outright before anyone can read
  // the state.
  runtime->state_->store(WorkerState::Starting);
  return {std::move(runtime), std::move(rx)};
}

void AgentRuntime::start(std::shared_ptr<AgentRuntime> runtime, asio::any_io_executor ex,
                         platform::Receiver<WorkerChatRequest> receiver, WorkerOptions options) {
  // The check runs before the lock is taken or anything is spawned, so a refused call leaves
  // worker_started_, worker_tasks_ and the state untouched.
  if (!options.request_tasks || !options.blocking || !options.downloads) {
    throw std::invalid_argument("AgentRuntime::start: the request tasks, blocking pool and download threads are required");
  }
  {
    std::lock_guard lock(runtime->worker_mu_);
    // A worker started earlier keeps running in the same owner; its channel is the one it was given.
    runtime->worker_started_ = true;
    // An existing owner is reused, so a second start() adds a second loop to the same owner, and
    // stop() joins both.
    if (!runtime->worker_tasks_) runtime->worker_tasks_ = std::make_shared<platform::TaskOwner>(ex, "agent_worker");
    // The loop dereferences options.state as soon as it starts, so a missing one is filled in
    // here, before the options are moved.
    if (!options.state) options.state = RunnerState::fresh();
    // The loop receives its own shared pointers to the state, heartbeat, active sessions and
    // owner. After start() it needs nothing from the runtime object itself.
    runtime->worker_tasks_->spawn(run_worker_loop(std::move(receiver), runtime->state_, runtime->last_heartbeat_ms_,
                                                  runtime->active_sessions_, std::move(options),
                                                  runtime->worker_tasks_, runtime->stop_));
  }
  // Running is stored right after the spawn. It can therefore be read before the loop has built
  // its dispatcher; the loop stores Running again when that is done.
  runtime->state_->store(WorkerState::Running);
  SPDLOG_INFO("AgentRuntime: Worker 已启动");
}

// Only cancels; waiting for the loop to end is left to stop().
void AgentRuntime::begin_stop() { stop_.cancel(); }

// The owner is copied under the lock and the lock is released, so worker_mu_ is never held across
// the co_await. If start() was never called, tasks is null and only the cancellation happens.
asio::awaitable<void> AgentRuntime::stop(std::chrono::milliseconds deadline) {
  std::shared_ptr<platform::TaskOwner> tasks;
  {
    std::lock_guard lock(worker_mu_);
    tasks = worker_tasks_;
  }
  stop_.cancel();
  if (tasks) co_await tasks->join(deadline);
}

std::shared_ptr<PromptDispatcher> make_agent_dispatcher(std::shared_ptr<agent_abstraction::SessionEventNotifier> notifier,
                                                        const std::filesystem::path& projects_root,
                                                        std::shared_ptr<platform::BlockingPool> blocking,
                                                        std::shared_ptr<RunnerState> state,
                                                        platform::CancellationToken stop) {
  // The launcher gets the stop token, so agent starts still in progress are given up when
  // begin_stop() cancels it.
  auto manager =
      std::make_shared<SessionManager>(state->registry, std::move(notifier), default_agent_launcher(std::move(stop), blocking));
  // The session files' watcher lives as long as this worker: it ends, its thread joined, with it.
  auto files = std::make_shared<const agent_abstraction::SessionFiles>();
  // The lambda captures files and blocking by shared pointer, so both live as long as the worker
  // that holds the check.
  SessionFileCheck check = [files, blocking](std::string id, std::string path) {
    return agent_abstraction::session_file_exists(files, std::move(id), std::move(path), *blocking);
  };
  // The cache outlives the worker (the state is shared); a turn's stream then replays that turn only.
  TurnAccepted accepted = [state](const std::string& session_id, const std::string& request_id) {
    // The worker calls this before it queues the prompt, so the cache's turn opens before any
    // event of that turn can arrive.
    state->session_cache.begin_turn(session_id, request_id);
  };
  auto worker = std::make_shared<AcpAgentWorker>(std::move(manager), projects_root, std::move(check), std::move(accepted),
                                                 std::move(blocking));
  return std::make_shared<AcpAgentWorkerDispatcher>(std::move(worker));
}

namespace {

// The next queued request; nullopt once the channel is closed and drained or `stop` is cancelled.
asio::awaitable<std::optional<WorkerChatRequest>> next_request(platform::Receiver<WorkerChatRequest>& receiver,
                                                               const platform::CancellationToken& stop) {
  using namespace asio::experimental::awaitable_operators;
  // Checked first: if both sides of the race below were ready, a cancelled stop could otherwise
  // lose to a queued request.
  if (stop.is_cancelled()) co_return std::nullopt;
  // Index 1 means cancellation completed first. Otherwise the receive result is passed on as it
  // is, and a closed, drained channel yields nullopt through it.
  auto next = co_await (receiver.recv() || stop.cancelled());
  if (next.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(next));
}

}  // namespace

asio::awaitable<void> run_worker_loop(platform::Receiver<WorkerChatRequest> receiver, std::shared_ptr<AtomicState> state,
                                      std::shared_ptr<std::atomic<std::int64_t>> last_heartbeat_ms,
                                      std::shared_ptr<ActiveSessions> active_sessions, WorkerOptions options,
                                      std::shared_ptr<platform::TaskOwner> tasks, platform::CancellationToken stop) {
  SPDLOG_INFO("🚀 agent_worker 启动（支持心跳），正在监听请求...");
  // Notifiers wrap inward to outward: session cache, then registry state, then the active-session
  // map, then the current-agent filter with the session claims. Only the outermost is given to the
  // dispatcher.
  auto session_notifier = std::make_shared<SessionNotifier>(options.state->session_cache);
  auto state_aware = std::make_shared<StateAwareNotifier>(session_notifier, options.state->registry);
  auto notifier = std::make_shared<CurrentAgentNotifier>(std::make_shared<ActiveSessionNotifier>(state_aware, active_sessions),
                                                         options.state->registry, options.state->session_claims);
  // A factory, when given, replaces the real agent worker entirely; the same notifier chain is
  // still built for it.
  std::shared_ptr<PromptDispatcher> dispatcher =
      options.factory ? options.factory(notifier)
                      : make_agent_dispatcher(notifier, options.projects_root, options.blocking, options.state, stop);

  state->store(WorkerState::Running);
  SPDLOG_INFO("✅ [Worker] ZURA Worker 初始化完成，状态设置为 Running");

  // A token local to this loop, so the heartbeat ends when the loop ends, whatever ended it.
  platform::CancellationToken heartbeat_stop;
  // An aliasing pointer: it shares ownership of the RunnerState while pointing at its registry, so
  // the registry lives as long as the heartbeat does.
  tasks->spawn(worker_heartbeat(last_heartbeat_ms, std::shared_ptr<const AgentRegistry>(options.state, &options.state->registry),
                                heartbeat_stop));
  auto request_tasks = options.request_tasks;

  for (;;) {
    auto next = co_await next_request(receiver, stop);
    if (!next) break;
    // The ids are copied because *next is moved into the spawned task before the log line could
    // otherwise use them.
    const std::string project_id = next->prompt.project_id;
    const std::string request_id = next->prompt.request_id;
    SPDLOG_INFO("📨 接收到请求，project_id: {}, request_id: {} - ZURA 并发处理", project_id,
                platform::escape_for_log(request_id));
    // The task is spawned and not awaited, so requests run concurrently and the loop goes straight
    // back to the channel.
    request_tasks->spawn(
        process_chat_request(std::move(*next), dispatcher, options.blocking, options.state, options.downloads));
  }

  // Reached on channel close or stop; the state byte is not changed here.
  heartbeat_stop.cancel();
  SPDLOG_INFO("🛑 agent_worker 停止");
}

}  // namespace brelm::agent_runner
