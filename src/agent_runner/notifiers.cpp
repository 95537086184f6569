/*
 * Defines a chain of notifiers that wrap one another through inner_ and act on session events from
 * agents before passing them on. SessionNotifier turns each event into a progress event and pushes
 * it into the session cache. StateAwareNotifier moves the project's agent between Active and Idle
 * around prompt starts and ends. CurrentAgentNotifier drops events from an agent that has been
 * replaced in its project, and keeps session claims in SessionClaims, which maps a session id to
 * one project and the owners holding it. ActiveSessionNotifier records prompt starts and ends in
 * its session tracker.
 */
#include <agent_runner/notifiers.hpp>

#include <agent_runner/session_cancel.hpp>
#include <platform/text.hpp>
#include <shared_types/debug_form.hpp>

#include <spdlog/spdlog.h>

#include <iterator>
#include <variant>

namespace brelm::agent_runner {

namespace events = shared_types::session_notify_event;
namespace session_event = agent_abstraction::session_event;
using agent_abstraction::SessionEvent;

// Names JSON-RPC error codes for the error log; any code not listed gives "Unknown error".
std::string_view error_code_name(int code) {
  switch (code) {
    case -32700: return "Parse error";
    case -32600: return "Invalid request";
    case -32601: return "Method not found";
    case -32602: return "Invalid params";
    case -32603: return "Internal error";
    case -32000: return "Authentication required";
    case -32002: return "Resource not found";
    default: return "Unknown error";
  }
}

namespace {

// One overload per event body; std::visit in notify picks the one matching the held alternative,
// and each copies the session id and carries the request id along.
shared_types::SessionNotifyEvent to_progress_event(std::string_view session_id, std::optional<std::string> request_id,
                                     session_event::Update e) {
  return shared_types::SessionNotifyEvent(events::SessionUpdate{
      .session_id = std::string(session_id),
      .update = std::move(e.update),
      .request_id = std::move(request_id),
  });
}
shared_types::SessionNotifyEvent to_progress_event(std::string_view session_id, std::optional<std::string> request_id,
                                     session_event::PromptStart) {
  return shared_types::SessionNotifyEvent(events::SessionPromptStart{
      .session_id = std::string(session_id),
      .request_id = std::move(request_id),
  });
}
shared_types::SessionNotifyEvent to_progress_event(std::string_view session_id, std::optional<std::string> request_id,
                                     session_event::PromptEnd e) {
  return shared_types::SessionNotifyEvent(events::SessionPromptEnd{
      .session_id = std::string(session_id),
      .error_message = std::move(e.error_message),
      .request_id = std::move(request_id),
      .stop_reason = e.stop_reason,
  });
}
shared_types::SessionNotifyEvent to_progress_event(std::string_view session_id, std::optional<std::string> request_id,
                                     session_event::PromptError e) {
  return shared_types::SessionNotifyEvent(events::SessionPromptError{
      .session_id = std::string(session_id),
      .error = std::move(e.error),
      .request_id = std::move(request_id),
  });
}

// Either form ends the prompt: a normal end or an error.
bool ends_prompt(const SessionEvent& event) {
  return std::holds_alternative<session_event::PromptEnd>(event.body) ||
         std::holds_alternative<session_event::PromptError>(event.body);
}

}  // namespace

boost::asio::awaitable<agent_abstraction::SessionEventNotifier::Result> SessionNotifier::notify(SessionEvent event) {
  const std::string_view session_id = event.session_id;
  // An end not meant for the stream is dropped with an empty Result, so nothing reaches the cache.
  if (const auto* end = std::get_if<session_event::PromptEnd>(&event.body); end && !end->to_stream) co_return Result{};
  auto progress = std::visit(
      [&](auto body) { return to_progress_event(session_id, std::move(event.request_id), std::move(body)); },
      std::move(event.body));
  cache_.push_session_update_with_project(event.project_id, session_id, std::move(progress));
  co_return Result{};
}

std::optional<agent_abstraction::SessionEventNotifier::Result> SessionNotifier::notify_rendered_update(
    const agent_abstraction::RenderedUpdateEvent& event) {
  cache_.push_rendered_update_with_project(event.project_id, event.update);
  // Always yields a Result, never nullopt.
  return Result{};
}

// Status changes apply only while the project's entry holds the event's session, so a late
// event of a replaced session cannot flip the current agent.
boost::asio::awaitable<agent_abstraction::SessionEventNotifier::Result> StateAwareNotifier::notify(SessionEvent event) {
  const std::string_view project_id = event.project_id;
  const std::string_view session_id = event.session_id;
  // Plain updates pass through with no status change.
  if (std::holds_alternative<session_event::Update>(event.body)) {
    SPDLOG_DEBUG("🔄 项目[{}]发送 SessionUpdate 通知, session_id={}", project_id, session_id);
    co_return co_await inner_->notify(std::move(event));
  }
  if (std::holds_alternative<session_event::PromptStart>(event.body)) {
    SPDLOG_INFO("📨 项目[{}]发送 SessionPromptStart 通知, session_id={}, request_id={}", project_id,
                 session_id, event.request_id);
    // Active before the start message is queued and before the prompt reaches the agent.
    registry_.update_agent_status(project_id, session_id, AgentStatus::Active);
    co_return co_await inner_->notify(std::move(event));
  }
  if (const auto* end = std::get_if<session_event::PromptEnd>(&event.body)) {
    SPDLOG_INFO("✅ 项目[{}]发送 SessionPromptEnd 通知, session_id={}, stop_reason={}, request_id={}",
                 project_id, session_id, shared_types::acp::to_log(end->stop_reason), event.request_id);
  } else if (const auto* error = std::get_if<session_event::PromptError>(&event.body)) {
    SPDLOG_ERROR(
        "❌ 项目[{}]发送 SessionPromptError 通知, session_id={}, error_code={}, error_message={}, request_id={}",
        project_id, session_id, error_code_name(error->error.code), platform::escape_for_log(error->error.message),
        event.request_id);
  }
  // An agent that has not answered its cancel yet may still be working: its project stays busy.
  const auto* end = std::get_if<session_event::PromptEnd>(&event.body);
  // A PromptError frees the agent; a PromptEnd frees it only when agent_free is set, so an end
  // with agent_free false leaves it Active.
  const bool frees = end == nullptr || end->agent_free;
  // The end or error message is queued first; only then may a new chat request find the agent Idle.
  Result result;
  try {
    result = co_await inner_->notify(std::move(event));
  } catch (...) {
    // Idle is set even when the inner notifier throws, and the exception is then rethrown;
    // otherwise the project could stay busy.
    if (frees) registry_.update_agent_status(project_id, session_id, AgentStatus::Idle);
    throw;
  }
  if (frees) registry_.update_agent_status(project_id, session_id, AgentStatus::Idle);
  co_return result;
}

std::optional<agent_abstraction::SessionEventNotifier::Result> StateAwareNotifier::notify_rendered_update(
    const agent_abstraction::RenderedUpdateEvent& event) {
  SPDLOG_DEBUG("🔄 项目[{}]发送 SessionUpdate 通知, session_id={}", event.project_id, event.update.session_id);
  return inner_->notify_rendered_update(event);
}

std::optional<std::string> SessionClaims::claim(std::string_view project_id, std::string_view session_id,
                                                const void* owner) {
  std::lock_guard lock(mu_);
  auto it = held_.find(session_id);
  if (it == held_.end()) {
    // The first claim fixes the session's project and records this owner.
    held_.emplace(std::string(session_id), Holders{std::string(project_id), {owner}});
    return std::nullopt;
  }
  // Another agent of the same project may resume the session while its predecessor still ends.
  if (it->second.project_id != project_id) return std::string("会话已属于另一个项目");
  it->second.owners.insert(owner);
  return std::nullopt;
}

void SessionClaims::release(const void* owner) {
  std::lock_guard lock(mu_);
  // Drops this owner from every session; a session left with no owners is erased, so another
  // project can claim it next.
  for (auto it = held_.begin(); it != held_.end();) {
    it->second.owners.erase(owner);
    it = it->second.owners.empty() ? held_.erase(it) : std::next(it);
  }
}

std::optional<std::string> CurrentAgentNotifier::claim_session(std::string_view project_id,
                                                               std::string_view session_id, const void* owner) {
  return claims_->claim(project_id, session_id, owner);
}

void CurrentAgentNotifier::release_sessions(const void* owner) { claims_->release(owner); }

boost::asio::awaitable<agent_abstraction::SessionEventNotifier::Result> CurrentAgentNotifier::notify(SessionEvent event) {
  // An event from an agent whose session has been taken over is dropped with an empty Result
  // instead of being forwarded.
  if (registry_.session_taken_over(event.project_id, event.session_id, event.agent_id)) {
    SPDLOG_INFO("🚫 项目[{}]的旧 Agent 已被替换，丢弃其事件: session_id={}", event.project_id, event.session_id);
    co_return Result{};
  }
  co_return co_await inner_->notify(std::move(event));
}

std::optional<agent_abstraction::SessionEventNotifier::Result> CurrentAgentNotifier::notify_rendered_update(
    const agent_abstraction::RenderedUpdateEvent& event) {
  if (registry_.session_taken_over(event.project_id, event.update.session_id, event.agent_id)) {
    SPDLOG_INFO("🚫 项目[{}]的旧 Agent 已被替换，丢弃其事件: session_id={}", event.project_id,
                 event.update.session_id);
    return Result{};
  }
  return inner_->notify_rendered_update(event);
}

// An update neither starts nor ends a prompt: nothing to record.
std::optional<agent_abstraction::SessionEventNotifier::Result> ActiveSessionNotifier::notify_rendered_update(
    const agent_abstraction::RenderedUpdateEvent& event) {
  return inner_->notify_rendered_update(event);
}

boost::asio::awaitable<agent_abstraction::SessionEventNotifier::Result> ActiveSessionNotifier::notify(SessionEvent event) {
  const std::string_view session_id = event.session_id;
  // The start is recorded before forwarding, and the end only after the inner notifier returns.
  if (std::holds_alternative<session_event::PromptStart>(event.body))
    sessions_->prompt_started(std::string(session_id), std::string(event.project_id));
  // Computed before the event is moved into the inner notifier.
  const bool ends = ends_prompt(event);
  auto result = co_await inner_->notify(std::move(event));
  if (ends) sessions_->prompt_ended(session_id);
  co_return result;
}

}  // namespace brelm::agent_runner
