#include <agent_abstraction/agent_start.hpp>

#include <platform/file_system.hpp>
#include <agent_abstraction/launch/launcher.hpp>
#include <agent_abstraction/lifecycle.hpp>
#include <platform/environment.hpp>
#include <platform/process.hpp>
#include <platform/text.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include <mutex>

namespace brelm::agent_abstraction {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::milliseconds kStopGrace{2000};
// After a start failure other than a time-out, how long the agent gets to finish exiting, so that
// its exit status can be named.
constexpr std::chrono::milliseconds kExitStatusWait{1000};
constexpr const char* kStoppingDetail = "程序正在停止";
constexpr const char* kProjectStoppedDetail = "项目已被停止";

// Either stop ends a start: the program's, or its project's own.
struct StartStop {
  platform::CancellationToken any;
  platform::CancellationToken program;
  platform::CancellationToken::Registration program_to_any;

  explicit StartStop(const AgentStartEnvironment& environment)
      : any(environment.project_stop.child_token()),
        program(environment.stopping),
        program_to_any(environment.stopping.on_cancel([any = any] { any.cancel(); })) {}
  // Who stopped the start, for its log line and error.
  const char* detail() const { return program.is_cancelled() ? kStoppingDetail : kProjectStoppedDetail; }
};

// Ends a child that opened no session, and names its exit when it ended by itself.
asio::awaitable<std::string> end_failed_child(platform::ChildProcess& child, bool wait_for_exit) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<platform::ExitStatus> own_exit = child.try_wait();
  if (!own_exit && wait_for_exit) {
    asio::steady_timer timer(ex);
    auto until = std::chrono::steady_clock::now() + kExitStatusWait;
    while (!own_exit && std::chrono::steady_clock::now() < until) {
      timer.expires_after(std::chrono::milliseconds(50));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      own_exit = child.try_wait();
    }
  }
  if (!own_exit) {
    co_await child.group().async_terminate(kStopGrace);
    co_await child.wait();
    co_return std::string();
  }
  co_await child.wait();  // reaps (a no-op when try_wait did)
  // A clean exit is the agent's answer to the end of its input, not news.
  if (own_exit->success()) co_return std::string();
  co_return fmt::format("（Agent 进程已退出: {}）", platform::describe(*own_exit));
}

// Marks each event with the agent that reports it.
class AgentTaggingNotifier final : public SessionEventNotifier {
 public:
  AgentTaggingNotifier(std::shared_ptr<SessionEventNotifier> inner, std::uint64_t agent_id)
      : inner_(std::move(inner)), agent_id_(agent_id) {}
  boost::asio::awaitable<Result> notify(SessionEvent event) override {
    event.agent_id = agent_id_;
    co_return co_await inner_->notify(std::move(event));
  }
  std::optional<Result> notify_rendered_update(const RenderedUpdateEvent& event) override {
    return inner_->notify_rendered_update({event.project_id, event.update, agent_id_});
  }
  std::optional<std::string> claim_session(std::string_view project_id, std::string_view session_id,
                                           const void* owner) override {
    return inner_->claim_session(project_id, session_id, owner);
  }
  void release_sessions(const void* owner) override { inner_->release_sessions(owner); }

 private:
  std::shared_ptr<SessionEventNotifier> inner_;
  std::uint64_t agent_id_;
};

}  // namespace

std::string AgentStartError::text() const {
  switch (kind) {
    // The detail of these two went to the error log; the caller's text is fixed.
    case Kind::SpawnFailed: return "[ZURA] 无法启动 claude-code-acp-ts 子进程";
    case Kind::InitTimeout: return kAgentInitTimeoutText;
    case Kind::InitFailed: return kAgentInitFailedText;
    case Kind::PipeMissing: return "[ZURA] 无法获取子进程 " + detail;
    case Kind::SessionRefused: return "[ZURA] " + detail;
    case Kind::NoPid: break;
  }
  return "[ZURA] 无法获取子进程 PID";
}

asio::awaitable<std::expected<StartedAgent, AgentStartError>> start_agent(
    AgentStartConfig config, std::shared_ptr<SessionEventNotifier> notifier) {
  // Named and moved in: g++ 12 destroys a braced aggregate temporary in an awaited call twice.
  AgentStartEnvironment environment;
  co_return co_await start_agent(std::move(config), std::move(notifier), std::move(environment));
}

namespace {

// What the launch of one agent is made of: the command, its MCP servers and the secrets given to
// it (masked in its stderr).
struct AgentLaunch {
  AgentCommand command;
  std::vector<shared_types::acp::McpServer> mcp_servers;
  std::vector<std::string> given_secrets;
};

// The child's three pipes.
struct AgentPipes {
  asio::posix::stream_descriptor stdin_pipe;
  asio::posix::stream_descriptor stdout_pipe;
  asio::posix::stream_descriptor stderr_pipe;
};

// The two tasks that speak to the child, and what they share with the guard.
struct AgentTasks {
  std::uint64_t agent_id = 0;
  platform::CancellationToken token;
  std::shared_ptr<std::atomic<bool>> abnormal_exit;
  platform::TaskHandle stderr_task;
};

// The default configuration, then the agent (the request's override over the default),
// its MCP servers, environment and the launch report. The launch starts npm bins directly
// (node-shebang scripts on the child's PATH): the Windows shim conversion has no part here.
asio::awaitable<AgentLaunch> prepare_launch(const AgentStartConfig& config, EnsureInstalled ensure_installed,
                                            const platform::Environment& program_env) {
  const bool computer_agent = (static_cast<std::uint8_t>(config.options.service_type) & 1u) != 0;
  auto defaults =
      co_await load_default_agent_config(computer_agent, config.model_provider, program_env, std::move(ensure_installed));
  AgentLaunch launch;
  launch.command = choose_agent_command(defaults, config.options.agent_server_override, config.model_provider);

  SPDLOG_INFO("[ZURA] 项目工作目录: {}", platform::escape_for_log(config.project_path.string()));

  const auto& fs = platform::real_file_system();
  launch.mcp_servers = select_mcp_servers(config.options.mcp_servers, defaults.context_servers, program_env, fs);
  prepare_agent_environment(launch.command.env, config.project_path, config.project_id, config.service_uuid,
                            program_env, fs);
  log_agent_launch(launch.command.command, launch.command.args, config.project_path, launch.command.env);
  launch.given_secrets = agent_given_secrets(config.model_provider, launch.command, launch.mcp_servers);
  co_return launch;
}

// Spawns under the process guard: the parent-death signal alone would leave the children
// of a wrapper (sh -c, npx) running when this program is killed.
std::expected<platform::ChildProcess, AgentStartError> spawn_agent(
    asio::any_io_executor ex, const AgentCommand& command, const std::filesystem::path& project_path,
    const std::optional<std::filesystem::path>& process_guard, const platform::Environment& program_env) {
  platform::SpawnOptions spawn_options;
  if (process_guard) {
    spawn_options.group_guard = *process_guard;
  } else if (auto guard = platform::find_process_guard()) {
    spawn_options.group_guard = *guard;
  } else {
    static std::once_flag warned;
    std::call_once(warned, [] {
      SPDLOG_WARN("[ZURA] 未找到进程守护程序 {}，本程序被强制结束时 Agent 的子进程可能残留",
                   platform::kProcessGuardName);
    });
  }
  spawn_options.program = command.command;
  spawn_options.args = command.args;
  spawn_options.cwd = project_path;
  spawn_options.env = child_environment_block(program_env, command.env);
  auto spawned = platform::spawn(ex, std::move(spawn_options));
  if (!spawned) {
    // The caller's text is fixed; the reason is for the log.
    SPDLOG_ERROR("[ZURA] 无法启动 claude-code-acp-ts 子进程: {}", platform::escape_for_log(spawned.error().message));
    return std::unexpected(AgentStartError{AgentStartError::Kind::SpawnFailed, spawned.error().message});
  }
  SPDLOG_INFO("[ZURA] Claude Code ACP 子进程已启动，PID: {}", spawned->pid());
  return std::move(*spawned);
}

// spawn_agent on `pool` (null: here). Everything the start needs is copied in, so the frame of a
// start abandoned meanwhile is never touched; a stopped pool reads as the program stopping.
asio::awaitable<std::expected<platform::ChildProcess, AgentStartError>> spawn_agent_on(
    std::shared_ptr<platform::BlockingPool> pool, asio::any_io_executor ex, AgentCommand command,
    std::filesystem::path project_path, std::optional<std::filesystem::path> process_guard,
    platform::Environment program_env, std::string_view project_id) {
  if (!pool) co_return spawn_agent(ex, command, project_path, process_guard, program_env);
  // Named, not a temporary of the awaited call (g++ 12 destroys those twice); the result is in an
  // optional because what crosses the pool must have an empty state.
  auto work = [ex, command = std::move(command), project_path = std::move(project_path),
               process_guard = std::move(process_guard), program_env = std::move(program_env)] {
    return std::optional(spawn_agent(ex, command, project_path, process_guard, program_env));
  };
  std::optional<std::expected<platform::ChildProcess, AgentStartError>> spawned;
  bool stopped = false;
  try {
    spawned = co_await pool->run(std::move(work));
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
    stopped = true;
  }
  if (!stopped) co_return std::move(*spawned);
  SPDLOG_WARN("[ZURA] 程序正在停止，不再启动 Agent: project_id={}", project_id);
  co_return std::unexpected(AgentStartError{AgentStartError::Kind::InitFailed, kStoppingDetail});
}

// The child's pipes; a child missing one is ended.
asio::awaitable<std::expected<AgentPipes, AgentStartError>> take_agent_pipes(platform::ChildProcess& child) {
  auto child_stdin = child.take_stdin();
  auto child_stdout = child.take_stdout();
  auto child_stderr = child.take_stderr();
  for (auto [missing, name] : {std::pair{!child_stdin, "stdin"}, std::pair{!child_stdout, "stdout"},
                               std::pair{!child_stderr, "stderr"}}) {
    if (missing) {
      co_await child.group().async_terminate(kStopGrace);
      co_await child.wait();
      co_return std::unexpected(AgentStartError{AgentStartError::Kind::PipeMissing, name});
    }
  }
  co_return AgentPipes{std::move(*child_stdin), std::move(*child_stdout), std::move(*child_stderr)};
}

// The connection task (detached: it ends with its loop) and the stderr reader. The reader
// starts now, not once the session is open: an agent that writes much to stderr while it starts
// would otherwise block on a full pipe and never open its session.
AgentTasks start_agent_tasks(asio::any_io_executor ex, const AgentStartConfig& config, AgentLaunch launch,
                             AgentPipes pipes, platform::ProcessGroup process_group,
                             std::shared_ptr<SessionEventNotifier> notifier,
                             platform::Receiver<shared_types::acp::PromptRequest> prompt_rx,
                             platform::Receiver<SessionCancelRequest> cancel_rx,
                             SessionIdSender session_id_tx, const AcpClientTiming& timing) {
  AgentTasks tasks;
  tasks.abnormal_exit = std::make_shared<std::atomic<bool>>(false);
  // Every event of this agent names it: a replacement may resume the same session id, and only
  // the agent tells the two apart.
  static std::atomic<std::uint64_t> next_agent_id{1};
  tasks.agent_id = next_agent_id.fetch_add(1);
  if (notifier) notifier = std::make_shared<AgentTaggingNotifier>(std::move(notifier), tasks.agent_id);
  platform::spawn_task(ex, run_acp_connection(AcpConnectionInputs{
                     std::move(pipes.stdout_pipe), std::move(pipes.stdin_pipe), config.options, config.project_path,
                     std::move(launch.mcp_servers), config.project_id, tasks.token, std::move(prompt_rx),
                     std::move(cancel_rx), tasks.abnormal_exit, std::move(notifier), std::move(session_id_tx),
                     timing, std::move(process_group)}));
  tasks.stderr_task = platform::spawn_task(
      ex, read_agent_stderr(std::move(pipes.stderr_pipe), tasks.token, std::move(launch.given_secrets)));
  return tasks;
}

// The session id; the time limits are the connection's, and the program's stop ends the
// wait at once. On a failure the child, the reader and the connection are ended before returning.
asio::awaitable<std::expected<std::shared_ptr<const std::string>, AgentStartError>> await_session_id(
    platform::OneshotReceiver<SessionIdResult>& session_id_rx, platform::ChildProcess& child, AgentTasks& tasks,
    const StartStop& stop, const std::string& project_id) {
  const int pid = child.pid();
  std::optional<SessionIdResult> received;
  {
    using namespace asio::experimental::awaitable_operators;
    auto first = co_await (session_id_rx.recv() || stop.any.cancelled());
    if (first.index() == 0) {
      received = std::move(std::get<0>(first));
    } else {
      co_await end_failed_child(child, false);
      tasks.token.cancel();
      co_await tasks.stderr_task.join();
      SPDLOG_WARN("[ZURA] {}，已结束启动中的 Agent: project_id={}, PID: {}", stop.detail(), project_id, pid);
      co_return std::unexpected(AgentStartError{AgentStartError::Kind::InitFailed, stop.detail()});
    }
  }
  if (!received || !*received) {
    const bool timed_out = !received || received->error().code == kErrSessionNewTimeout;
    std::string reason = !received ? std::string("会话 ID 未送达（连接任务已结束）")
                                   : jsonrpc::describe(received->error());
    auto exit_note = co_await end_failed_child(child, !timed_out);
    tasks.token.cancel();
    co_await tasks.stderr_task.join();
    // A session the program refused (another project's) says so to the caller.
    if (received && received->error().code == kErrSessionRefused) {
      SPDLOG_ERROR("[ZURA] Agent 会话被拒绝: {}{}", reason, exit_note);
      co_return std::unexpected(AgentStartError{AgentStartError::Kind::SessionRefused, received->error().message});
    }
    // Every other failure to open a session reads the same to the caller; the failed step and the
    // agent's exit status go to the log only.
    if (timed_out) {
      SPDLOG_ERROR("[ZURA] 智能体初始化超时: {}{}", reason, exit_note);
    } else {
      SPDLOG_ERROR("[ZURA] 智能体初始化失败: {}{}", reason, exit_note);
    }
    co_return std::unexpected(
        AgentStartError{timed_out ? AgentStartError::Kind::InitTimeout : AgentStartError::Kind::InitFailed,
                        reason + exit_note});
  }
  auto session_id = std::make_shared<const std::string>(std::move(**received));
  SPDLOG_INFO("[ZURA] Claude Code ACP Agent 服务启动完成，会话 ID: {}", *session_id);
  co_return session_id;
}

// The reaper owns the child from here on, and the guard is shared by everyone who keeps
// the agent alive.
AgentHandle hand_to_guard(asio::any_io_executor ex, const std::string& project_id, platform::ChildProcess child,
                          int pid, AgentTasks tasks, std::shared_ptr<const std::string> session_id,
                          platform::ProcessGroup process_group) {
  const auto upid = static_cast<std::uint32_t>(pid);
  auto reaper_task = spawn_process_reaper(
      ex, ProcessReaper{project_id, std::move(child), tasks.token, tasks.abnormal_exit, upid, upid});
  auto state = std::make_shared<GuardState>();
  state->agent_id = tasks.agent_id;
  state->project_id = project_id;
  state->session_id = std::move(session_id);
  state->cancel_token = tasks.token;
  {
    std::lock_guard lock(state->stderr_task->mu);
    state->stderr_task->task = tasks.stderr_task;
  }
  state->reaper_task = reaper_task;
  state->pgid = upid;
  state->process_group = std::move(process_group);
  state->stop_grace = kStopGrace;
  return std::make_shared<AgentLifecycleGuard>(std::move(state));
}

}  // namespace

asio::awaitable<std::expected<StartedAgent, AgentStartError>> start_agent(
    AgentStartConfig config, std::shared_ptr<SessionEventNotifier> notifier, AgentStartEnvironment environment) {
  auto ex = co_await asio::this_coro::executor;
  auto program_env = environment.program_env ? std::move(*environment.program_env) : platform::Environment::capture();
  const StartStop stop(environment);
  AgentLaunch launch = co_await prepare_launch(config, std::move(environment.ensure_installed), program_env);
  if (stop.any.is_cancelled()) {
    SPDLOG_WARN("[ZURA] {}，不再启动 Agent: project_id={}", stop.detail(), config.project_id);
    co_return std::unexpected(AgentStartError{AgentStartError::Kind::InitFailed, stop.detail()});
  }

  auto spawned = co_await spawn_agent_on(environment.blocking, ex, launch.command, config.project_path,
                                         environment.process_guard, program_env, config.project_id);
  if (!spawned) co_return std::unexpected(std::move(spawned.error()));
  platform::ChildProcess child = std::move(*spawned);
  const int pid = child.pid();
  auto pipes = co_await take_agent_pipes(child);
  if (!pipes) co_return std::unexpected(std::move(pipes.error()));

  auto [cancel_tx, cancel_rx] = new_agent_channel_1000<SessionCancelRequest>();
  auto [prompt_tx, prompt_rx] = new_agent_channel_1000<shared_types::acp::PromptRequest>();
  auto [session_id_tx, session_id_rx] = platform::make_oneshot<SessionIdResult>();
  auto process_group = child.group();
  AgentTasks tasks = start_agent_tasks(ex, config, std::move(launch), std::move(*pipes), process_group,
                                       std::move(notifier), std::move(prompt_rx), std::move(cancel_rx),
                                       std::move(session_id_tx), environment.timing);

  auto session_id = co_await await_session_id(session_id_rx, child, tasks, stop, config.project_id);
  if (!session_id) co_return std::unexpected(std::move(session_id.error()));
  if (pid <= 0) {
    SPDLOG_ERROR("[LifecycleGuard] 子进程 PID 无效（None），进程可能已终止: project_id={}", config.project_id);
    co_await child.group().async_terminate(kStopGrace);
    co_await child.wait();
    tasks.token.cancel();
    co_return std::unexpected(AgentStartError{AgentStartError::Kind::NoPid, {}});
  }
  auto guard = hand_to_guard(ex, config.project_id, std::move(child), pid, std::move(tasks), *session_id,
                             std::move(process_group));
  co_return StartedAgent{std::move(*session_id), std::move(prompt_tx), std::move(cancel_tx), std::move(guard)};
}

}  // namespace brelm::agent_abstraction
