#pragma once
// The two implementations of the agent connections' notifier interface.
//
// SessionNotifier turns each call into a progress event for the session cache's push path.
// StateAwareNotifier wraps it and keeps the project's registry status current: Active before a
// prompt's start message is queued, Idle only after its end or error message is queued.
#include <agent_abstraction/session_types.hpp>
#include <agent_runner/agent_registry.hpp>
#include <agent_runner/session_cache.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brelm::agent_runner {

namespace acp = agent_abstraction::acp;
using agent_abstraction::SessionEventNotifier;

// The JSON-RPC name of an error code for log lines; "Unknown error" for codes without one.
std::string_view error_code_name(int code);

class SessionNotifier : public SessionEventNotifier {
 public:
  explicit SessionNotifier(SessionCache& cache = SESSION_CACHE()) : cache_(cache) {}

  boost::asio::awaitable<Result> notify_session_update(std::string_view project_id,
                                                       std::string_view session_id,
                                                       std::optional<std::string> request_id,
                                                       acp::SessionUpdate update) override;
  boost::asio::awaitable<Result> notify_prompt_start(std::string_view project_id,
                                                     std::string_view session_id,
                                                     std::optional<std::string> request_id) override;
  boost::asio::awaitable<Result> notify_prompt_end(std::string_view project_id,
                                                   std::string_view session_id,
                                                   acp::StopReason stop_reason,
                                                   std::optional<std::string> error_message,
                                                   std::optional<std::string> request_id) override;
  boost::asio::awaitable<Result> notify_prompt_error(std::string_view project_id,
                                                     std::string_view session_id,
                                                     acp::ProtocolError error,
                                                     std::optional<std::string> request_id) override;

 private:
  SessionCache& cache_;
};

class StateAwareNotifier : public SessionEventNotifier {
 public:
  explicit StateAwareNotifier(std::shared_ptr<SessionEventNotifier> inner,
                              AgentRegistry& registry = AGENT_REGISTRY())
      : inner_(std::move(inner)), registry_(registry) {}

  boost::asio::awaitable<Result> notify_session_update(std::string_view project_id,
                                                       std::string_view session_id,
                                                       std::optional<std::string> request_id,
                                                       acp::SessionUpdate update) override;
  boost::asio::awaitable<Result> notify_prompt_start(std::string_view project_id,
                                                     std::string_view session_id,
                                                     std::optional<std::string> request_id) override;
  boost::asio::awaitable<Result> notify_prompt_end(std::string_view project_id,
                                                   std::string_view session_id,
                                                   acp::StopReason stop_reason,
                                                   std::optional<std::string> error_message,
                                                   std::optional<std::string> request_id) override;
  boost::asio::awaitable<Result> notify_prompt_error(std::string_view project_id,
                                                     std::string_view session_id,
                                                     acp::ProtocolError error,
                                                     std::optional<std::string> request_id) override;

  const std::shared_ptr<SessionEventNotifier>& inner() const { return inner_; }

 private:
  std::shared_ptr<SessionEventNotifier> inner_;
  AgentRegistry& registry_;
};

}  // namespace brelm::agent_runner
