/*
 * Tracks which sessions have a prompt running, and cancels a session's prompt on request or for
 * every tracked session at stop. ActiveSessions keeps one entry per session id under one mutex,
 * and each removal wakes every waiter so that wait_until_ended notices the end at once.
 * cancel_session looks up the session's agent and treats no agent, Idle or Terminating as already
 * cancelled. Otherwise it sends a cancel request carrying a oneshot reply slot, waits for the
 * reply and then for the prompt's end, and only after that closes the session's progress stream.
 * cancel_active_sessions runs cancel_session for every tracked session concurrently under one
 * overall limit.
 */
#include <agent_runner/session_cancel.hpp>

#include <agent_runner/runner_state.hpp>
#include <platform/oneshot.hpp>
#include <platform/task_owner.hpp>
#include <shared_types/debug_form.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include <variant>

namespace brelm::agent_runner {
namespace asio = boost::asio;
using namespace std::chrono_literals;

// ---- ActiveSessions ----

void ActiveSessions::prompt_started(std::string session_id, std::string project_id) {
  std::lock_guard lock(mu_);
  // A second start for the same id replaces the project and start time, so there is still one
  // entry per id.
  sessions_.insert_or_assign(std::move(session_id), Entry{std::move(project_id), Clock::now()});
}

// Ending an id that is not tracked does nothing: remove returns false and wakes no one.
void ActiveSessions::prompt_ended(std::string_view session_id) { remove(session_id); }

bool ActiveSessions::remove(std::string_view session_id) {
  std::vector<platform::detail::NotifierPtr> waiting;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return false;
    sessions_.erase(it);
    // Every waiter is taken, not only those waiting on this id; each re-checks its own id. They
    // are woken after the lock is released.
    waiting = ended_.take_all();
  }
  platform::detail::wake_all(waiting);
  return true;
}

bool ActiveSessions::contains(std::string_view session_id) const {
  std::lock_guard lock(mu_);
  return sessions_.find(session_id) != sessions_.end();
}

std::vector<std::string> ActiveSessions::session_ids() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(sessions_.size());
  for (const auto& [id, _] : sessions_) out.push_back(id);
  return out;
}

std::size_t ActiveSessions::size() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

asio::awaitable<bool> ActiveSessions::wait_until_ended(std::string session_id,
                                                       std::chrono::milliseconds limit) const {
  using namespace asio::experimental::awaitable_operators;
  // Woken by each removal, so the wait ends with the prompt, not at a polling step after it.
  auto ended = [](const ActiveSessions& self, const std::string& id) -> asio::awaitable<void> {
    // The loop is needed because a wake from another session's removal leaves this id present, so
    // the waiter must wait again.
    while (self.contains(id)) {
      co_await platform::detail::wait_until(self.mu_, self.ended_, [&] { return !self.sessions_.contains(id); });
    }
  };
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  try {
    // Whichever branch finishes first cancels the other. Exceptions of either kind from the race
    // are ignored, because the answer is read from contains() afterwards.
    co_await (ended(*this, session_id) || timer.async_wait(asio::use_awaitable));
  } catch (const boost::system::system_error&) {
  } catch (const asio::multiple_exceptions&) {
  }
  // A prompt that ended just as the timer fired still counts as ended, since only the final
  // membership decides.
  co_return !contains(session_id);
}

// ---- cancel_session ----

std::string debug_form(const CancelOutcome& o) {
  switch (o.kind) {
    case CancelOutcome::Kind::Success: return "Success";
    case CancelOutcome::Kind::Timeout: return "Timeout";
    case CancelOutcome::Kind::Failed: return "Failed(" + shared_types::debug_quote(o.text) + ")";
  }
  // Reached only for a kind value outside the listed enumerators.
  return "Success";
}

namespace {

using Reply = agent_abstraction::CancelReply;

// The reply, nullopt when the reply slot was dropped unanswered, or Timeout past the limit. Only
// the waits are raced: a reply that came in the same turn as the limit is taken, not dropped with
// a receive that lost.
asio::awaitable<std::variant<std::optional<Reply>, CancelOutcome>> wait_reply(
    platform::OneshotReceiver<Reply> rx, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  bool answered = false;
  try {
    // Index 0 means rx.ready() finished first; the timer winning leaves answered false.
    answered = (co_await (rx.ready() || timer.async_wait(asio::use_awaitable))).index() == 0;
  } catch (const boost::system::system_error&) {
  } catch (const asio::multiple_exceptions&) {
  }
  if (auto reply = rx.try_recv()) co_return std::optional<Reply>(std::move(*reply));
  if (answered) co_return std::optional<Reply>();
  // The timer won and there was no reply to take.
  co_return CancelOutcome{CancelOutcome::Kind::Timeout, {}};
}

}  // namespace

std::string CancelSessionError::text() const {
  switch (kind) {
    case Kind::ChannelClosed: return "取消通道已关闭，Agent 可能已停止";
    case Kind::SendFailed: return "发送取消通知失败: channel closed";
    case Kind::ReplyTimeout: return "等待取消响应超时";
    case Kind::AgentFailed: break;
  }
  // AgentFailed gets the prefix plus detail, which cancel_session fills with debug_form, e.g.
  // Failed("...") with the agent's error text quoted.
  return "取消失败: " + detail;
}

asio::awaitable<std::expected<void, CancelSessionError>> cancel_session(std::shared_ptr<ActiveSessions> active_sessions,
                                                                 std::string session_id, std::string project_id,
                                                                 CancelSessionOptions options,
                                                                 AgentRegistry& registry, SessionCache& cache) {
  SPDLOG_INFO("[VeltraAgentRunner] 取消会话: session_id={}, project_id={}", session_id, project_id);
  // Called on every exit path so the session is no longer tracked; it does nothing when
  // active_sessions is null.
  auto forget = [&] {
    if (active_sessions) active_sessions->remove(session_id);
  };

  auto agent = registry.get_agent_by_session(session_id);
  if (!agent) {
    SPDLOG_INFO("[VeltraAgentRunner] session_id={} 无活跃会话，取消目标已达成（幂等）", session_id);
    forget();
    co_return std::expected<void, CancelSessionError>{};
  }
  // Status is read once here, and a change after this point is not seen by the checks below.
  const AgentStatus status = agent->status;
  auto cancel_tx = agent->cancel_tx;
  agent.reset();  // no handle on the agent is kept while waiting

  // An Idle agent has no prompt to cancel, so the request succeeds without sending anything.
  if (status == AgentStatus::Idle) {
    SPDLOG_INFO("[VeltraAgentRunner] Agent 已处于 Idle 状态，取消请求幂等成功: session_id={}", session_id);
    forget();
    co_return std::expected<void, CancelSessionError>{};
  }
  if (status == AgentStatus::Terminating) {
    SPDLOG_INFO("[VeltraAgentRunner] Agent 正在停止中，取消请求幂等成功: session_id={}", session_id);
    forget();
    co_return std::expected<void, CancelSessionError>{};
  }
  SPDLOG_DEBUG("[VeltraAgentRunner] Agent 状态为 {}，执行取消: session_id={}", to_string(status), session_id);

  // This is checked before building the request; a channel that closes after this still shows up
  // as a failed send below.
  if (cancel_tx.is_closed()) {
    SPDLOG_ERROR("[VeltraAgentRunner] cancel_tx 通道已关闭，Agent 可能已停止: session_id={}", session_id);
    forget();
    co_return std::unexpected(CancelSessionError{CancelSessionError::Kind::ChannelClosed, {}});
  }

  // The reply slot travels inside the request, and the agent answers through reply_tx.
  auto [reply_tx, reply_rx] = platform::make_oneshot<Reply>();
  agent_abstraction::SessionCancelRequest request{
      shared_types::acp::Json{{"sessionId", session_id}}, std::move(reply_tx)};
  if (!co_await cancel_tx.send(std::move(request))) {
    SPDLOG_ERROR("[VeltraAgentRunner] 发送取消通知失败: {}", "channel closed");
    forget();
    co_return std::unexpected(CancelSessionError{CancelSessionError::Kind::SendFailed, {}});
  }

  SPDLOG_INFO("[VeltraAgentRunner] 等待 Agent 取消响应: session_id={}", session_id);
  auto waited = co_await wait_reply(std::move(reply_rx), options.reply_timeout);
  // Index 1 holds the Timeout outcome produced by wait_reply.
  if (waited.index() == 1) {
    SPDLOG_WARN("[VeltraAgentRunner] 等待取消响应超时: session_id={}", session_id);
    forget();
    co_return std::unexpected(CancelSessionError{CancelSessionError::Kind::ReplyTimeout, {}});
  }
  auto reply = std::get<0>(std::move(waited));
  // A reply slot dropped unanswered is reported as success, the same as a confirmed cancel.
  if (!reply) {
    SPDLOG_WARN("[VeltraAgentRunner] 取消结果通道被关闭: session_id={}", session_id);
    forget();
    co_return std::expected<void, CancelSessionError>{};
  }
  // The reply carries either a value (Success) or an error, which becomes the text of Failed.
  const CancelOutcome outcome = reply->has_value() ? CancelOutcome{CancelOutcome::Kind::Success, {}}
                                                   : CancelOutcome{CancelOutcome::Kind::Failed, reply->error()};
  const bool success = outcome.kind == CancelOutcome::Kind::Success;
  SPDLOG_INFO("[VeltraAgentRunner] 收到 Agent 取消响应: session_id={}, success={}", session_id, success);

  // The agent reports the cancelled prompt's end after answering; closing the stream before that
  // message was queued would lose it.
  if (active_sessions) co_await active_sessions->wait_until_ended(session_id, options.end_message_wait);
  forget();

  // Runs whether the agent reported success or failure. The stream ends with the default reason
  // SessionClosed, and only if the cache still holds an entry.
  if (auto data = cache.session_cache_get(session_id)) {
    data->close_sse_connection();
  }
  if (success) co_return std::expected<void, CancelSessionError>{};
  // The agent refused, so the error carries the formatted outcome as its detail.
  co_return std::unexpected(CancelSessionError{CancelSessionError::Kind::AgentFailed, debug_form(outcome)});
}

asio::awaitable<void> cancel_active_sessions(std::shared_ptr<ActiveSessions> active_sessions,
                                             std::shared_ptr<RunnerState> state, CancelSessionOptions options) {
  if (!active_sessions) co_return;
  auto ids = active_sessions->session_ids();
  // With nothing tracked, no task owner is made and the call returns at once.
  if (ids.empty()) co_return;
  // One silent agent must not hold up the others: each waits for its own agent, all at once.
  platform::TaskOwner sweep(co_await asio::this_coro::executor, "会话取消");
  for (auto& id : ids) {
    sweep.spawn([](std::shared_ptr<ActiveSessions> sessions, std::string session_id, CancelSessionOptions o,
                   std::shared_ptr<RunnerState> s) -> asio::awaitable<void> {
      (void)co_await cancel_session(sessions, std::move(session_id), std::string(), o, s->registry, s->session_cache);
    }(active_sessions, id, options, state));
  }
  // join reports false when sweep_limit passed before every cancel finished; that case is only
  // logged here.
  if (!co_await sweep.join(options.sweep_limit)) {
    SPDLOG_WARN("⚠️ 停止时取消会话超时（{}ms），放弃仍在等待的会话", options.sweep_limit.count());
  }
}

}  // namespace brelm::agent_runner
