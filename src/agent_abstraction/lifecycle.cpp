/*
 * Stops an agent through a shared GuardState: stop() and the last guard's destructor cancel the
 * token, start ending the child's process group and set is_stopped, while cancel() touches only
 * the token. The reaper coroutine owns the child, waits for it to end, logs how, and cancels the
 * same token unless that was done already. Whoever waits on the token therefore learns the agent
 * is gone, whichever side ended first.
 */
#include <agent_abstraction/lifecycle.hpp>

#include <shared_types/debug_form.hpp>

#include <boost/asio/co_spawn.hpp>
#include <spdlog/spdlog.h>

#include <exception>

namespace asio = boost::asio;

namespace brelm::agent_abstraction {

// ---- AgentLifecycleGuard ----

AgentLifecycleGuard::AgentLifecycleGuard(std::shared_ptr<GuardState> state) : state_(std::move(state)) {
  // Dereferences session_id, so the state must hold a non-null pointer; GuardState's default
  // supplies an empty string.
  SPDLOG_INFO("[LifecycleGuard] 创建 Claude Agent 守卫: project_id={}, pgid={}, session_id={}",
               state_->project_id, state_->pgid, *state_->session_id);
}

void AgentLifecycleGuard::end_process_group(const char* log_tag) const {
  // The group ends whole: a child that ignores end-of-input, and whatever it started, is gone
  // after the grace.
  SPDLOG_DEBUG("{}终止进程组: pgid={}", log_tag, state_->pgid);
  // start_terminate only begins the ending, with the grace period (2000 ms by default), so the
  // caller goes on without waiting for the group.
  state_->process_group.start_terminate(state_->stop_grace);
}

void AgentLifecycleGuard::stop() {
  if (state_->is_stopped.load()) {
    SPDLOG_DEBUG("Agent already stopped, skipping graceful stop");
    return;
  }
  SPDLOG_INFO("Gracefully stopping Claude agent for project: {}, pgid={}", state_->project_id, state_->pgid);
  state_->cancel_token.cancel();
  end_process_group("");
  // The flag is set after the group is told to end, so is_stopped() true means both steps were
  // taken.
  state_->is_stopped.exchange(true);
}

void AgentLifecycleGuard::cancel() {
  SPDLOG_DEBUG("Sending cancel signal to agent: {}", state_->project_id);
  state_->cancel_token.cancel();
}

bool AgentLifecycleGuard::is_stopped() const { return state_->is_stopped.load(); }

const platform::CancellationToken& AgentLifecycleGuard::cancel_token() const { return state_->cancel_token; }

AgentLifecycleGuard::~AgentLifecycleGuard() {
  try {
    const auto strong = state_.use_count();
    const bool stopped = state_->is_stopped.load();
    SPDLOG_DEBUG("[Claude] AgentLifecycleGuard::drop 开始: project_id={}, pgid={}, strong_count={}, is_stopped={}",
                  state_->project_id, state_->pgid, strong, stopped);
    // Only the last shared owner of the state acts: with a use_count of 2, another owner still
    // alive, dropping this guard ends nothing.
    if (!stopped && strong == 1) {
      SPDLOG_DEBUG("[Claude] AgentLifecycleGuard被drop，清理资源: {}", state_->project_id);
      state_->cancel_token.cancel();
      end_process_group("[Claude] ");
      state_->is_stopped.exchange(true);
    }
    SPDLOG_DEBUG("[Claude] AgentLifecycleGuard::drop 完成: project_id={}", state_->project_id);
  } catch (...) {
    // A destructor must not throw; logging is the only thing that could.
  }
}

// ---- ProcessReaper ----

namespace {

void flag_abnormal(const ProcessReaper& r, bool was_cancelled) {
  // abnormal_exit is optional; an end that follows a cancel counts as expected and leaves the flag
  // alone.
  if (r.abnormal_exit && !was_cancelled) r.abnormal_exit->exchange(true);
}

}  // namespace

asio::awaitable<void> run_process_reaper(ProcessReaper r) {
  SPDLOG_INFO("[ProcessReaper] 开始监控 Agent 进程: project_id={}, pid={}, pgid={}", r.project_id, r.pid, r.pgid);
  auto status = co_await r.child.wait();
  // Read after the wait: a cancel made before the child ended keeps its exit, even by a signal,
  // from being flagged.
  const bool was_cancelled = r.cancel_token.is_cancelled();
  if (!status.known()) {
    flag_abnormal(r, was_cancelled);
    SPDLOG_WARN(
        "[ProcessReaper] Agent 进程 wait() 失败: project_id={}, pid={}, pgid={}, error={}, was_cancelled={}",
        r.project_id, r.pid, r.pgid, "the exit status was collected elsewhere", was_cancelled);
  } else if (!status.success()) {
    flag_abnormal(r, was_cancelled);
    SPDLOG_WARN(
        "[ProcessReaper] Agent 进程异常退出: project_id={}, pid={}, pgid={}, exit_code={}, signal={}, "
        "was_cancelled={}",
        r.project_id, r.pid, r.pgid, status.code, status.signal, was_cancelled);
  } else {
    SPDLOG_INFO("[ProcessReaper] Agent 进程正常退出: project_id={}, pid={}, pgid={}, exit_code={}", r.project_id,
                 r.pid, r.pgid, status.code);
  }
  if (was_cancelled) {
    SPDLOG_DEBUG("[ProcessReaper] cancel_token 已被外部取消，跳过: project_id={}, pid={}", r.project_id, r.pid);
  } else {
    SPDLOG_INFO("[ProcessReaper] 触发 cancel_token，通知 ZURA 连接断开: project_id={}, pid={}", r.project_id, r.pid);
    // Cancelling here tells everything waiting on the token that the child ended on its own.
    r.cancel_token.cancel();
  }
}

platform::TaskHandle spawn_process_reaper(asio::any_io_executor ex, ProcessReaper reaper) {
  // The reaper moves into the coroutine, whose frame then owns the child until the wait ends.
  return platform::spawn_task(std::move(ex), run_process_reaper(std::move(reaper)));
}

}  // namespace brelm::agent_abstraction
