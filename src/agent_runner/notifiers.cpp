#include <agent_runner/notifiers.hpp>

#include <spdlog/spdlog.h>

namespace brelm::agent_runner {

namespace events = shared_types::session_notify_event;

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

// ---- SessionNotifier ----

boost::asio::awaitable<SessionEventNotifier::Result> SessionNotifier::notify_session_update(
    std::string_view project_id, std::string_view session_id,
    std::optional<std::string> request_id, acp::SessionUpdate update) {
  cache_.push_session_update_with_project(
      project_id, session_id,
      SessionNotifyEvent(events::SessionUpdate{
          .session_id = std::string(session_id),
          .update = std::move(update),
          .request_id = std::move(request_id),
      }));
  co_return Result{};
}

boost::asio::awaitable<SessionEventNotifier::Result> SessionNotifier::notify_prompt_start(
    std::string_view project_id, std::string_view session_id,
    std::optional<std::string> request_id) {
  cache_.push_session_update_with_project(
      project_id, session_id,
      SessionNotifyEvent(events::SessionPromptStart{
          .session_id = std::string(session_id),
          .request_id = std::move(request_id),
      }));
  co_return Result{};
}

boost::asio::awaitable<SessionEventNotifier::Result> SessionNotifier::notify_prompt_end(
    std::string_view project_id, std::string_view session_id, acp::StopReason stop_reason,
    std::optional<std::string> error_message, std::optional<std::string> request_id) {
  cache_.push_session_update_with_project(
      project_id, session_id,
      SessionNotifyEvent(events::SessionPromptEnd{
          .session_id = std::string(session_id),
          .error_message = std::move(error_message),
          .request_id = std::move(request_id),
          .stop_reason = stop_reason,
      }));
  co_return Result{};
}

boost::asio::awaitable<SessionEventNotifier::Result> SessionNotifier::notify_prompt_error(
    std::string_view project_id, std::string_view session_id, acp::ProtocolError error,
    std::optional<std::string> request_id) {
  cache_.push_session_update_with_project(
      project_id, session_id,
      SessionNotifyEvent(events::SessionPromptError{
          .session_id = std::string(session_id),
          .error = std::move(error),
          .request_id = std::move(request_id),
      }));
  co_return Result{};
}

// ---- StateAwareNotifier ----
//
// Status changes apply only while the project's entry holds the event's session, so a late
// event of a replaced session cannot flip the current agent.

boost::asio::awaitable<SessionEventNotifier::Result> StateAwareNotifier::notify_session_update(
    std::string_view project_id, std::string_view session_id,
    std::optional<std::string> request_id, acp::SessionUpdate update) {
  spdlog::debug("🔄 项目[{}]发送 SessionUpdate 通知, session_id={}", project_id, session_id);
  co_return co_await inner_->notify_session_update(project_id, session_id, std::move(request_id),
                                                   std::move(update));
}

boost::asio::awaitable<SessionEventNotifier::Result> StateAwareNotifier::notify_prompt_start(
    std::string_view project_id, std::string_view session_id,
    std::optional<std::string> request_id) {
  spdlog::info("📨 项目[{}]发送 SessionPromptStart 通知, session_id={}, request_id={}", project_id,
               session_id, debug_optional(request_id));
  // Active before the start message is queued and before the prompt reaches the agent.
  registry_.update_agent_status(project_id, session_id, AgentStatus::Active);
  co_return co_await inner_->notify_prompt_start(project_id, session_id, std::move(request_id));
}

boost::asio::awaitable<SessionEventNotifier::Result> StateAwareNotifier::notify_prompt_end(
    std::string_view project_id, std::string_view session_id, acp::StopReason stop_reason,
    std::optional<std::string> error_message, std::optional<std::string> request_id) {
  spdlog::info("✅ 项目[{}]发送 SessionPromptEnd 通知, session_id={}, stop_reason={}, request_id={}",
               project_id, session_id, acp::to_log(stop_reason), debug_optional(request_id));
  // The end message is queued first; only then may a new chat request find the agent Idle.
  Result result;
  try {
    result = co_await inner_->notify_prompt_end(project_id, session_id, stop_reason,
                                                std::move(error_message), std::move(request_id));
  } catch (...) {
    registry_.update_agent_status(project_id, session_id, AgentStatus::Idle);
    throw;
  }
  registry_.update_agent_status(project_id, session_id, AgentStatus::Idle);
  co_return result;
}

boost::asio::awaitable<SessionEventNotifier::Result> StateAwareNotifier::notify_prompt_error(
    std::string_view project_id, std::string_view session_id, acp::ProtocolError error,
    std::optional<std::string> request_id) {
  spdlog::error(
      "❌ 项目[{}]发送 SessionPromptError 通知, session_id={}, error_code={}, error_message={}, request_id={}",
      project_id, session_id, error_code_name(error.code), error.message,
      debug_optional(request_id));
  Result result;
  try {
    result = co_await inner_->notify_prompt_error(project_id, session_id, std::move(error),
                                                  std::move(request_id));
  } catch (...) {
    registry_.update_agent_status(project_id, session_id, AgentStatus::Idle);
    throw;
  }
  registry_.update_agent_status(project_id, session_id, AgentStatus::Idle);
  co_return result;
}

}  // namespace brelm::agent_runner
