#pragma once
// The implementations of the agent connections' notifier interface.
//
// SessionNotifier turns each event into a progress event for the session cache's push path.
// StateAwareNotifier wraps it and keeps the project's registry status current: Active before a
// prompt's start message is queued, Idle only after its end or error message is queued.
// ActiveSessionNotifier wraps that and keeps the runner's map of running prompts current.
#include <agent_abstraction/session_types.hpp>
#include <agent_runner/agent_registry.hpp>
#include <agent_runner/session_cache.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brelm::agent_runner {

namespace acp = agent_abstraction::acp;
class ActiveSessions;  // session_cancel.hpp
using agent_abstraction::SessionEventNotifier;

// The JSON-RPC name of an error code for log lines; "Unknown error" for codes without one.
std::string_view error_code_name(int code);

class SessionNotifier : public SessionEventNotifier {
 public:
  explicit SessionNotifier(SessionCache& cache) : cache_(cache) {}

  boost::asio::awaitable<Result> notify(agent_abstraction::SessionEvent event) override;
  std::optional<Result> notify_rendered_update(const agent_abstraction::RenderedUpdateEvent& event) override;

 private:
  SessionCache& cache_;
};

class StateAwareNotifier : public SessionEventNotifier {
 public:
  StateAwareNotifier(std::shared_ptr<SessionEventNotifier> inner, AgentRegistry& registry)
      : inner_(std::move(inner)), registry_(registry) {}

  boost::asio::awaitable<Result> notify(agent_abstraction::SessionEvent event) override;
  std::optional<Result> notify_rendered_update(const agent_abstraction::RenderedUpdateEvent& event) override;

  const std::shared_ptr<SessionEventNotifier>& inner() const { return inner_; }

 private:
  std::shared_ptr<SessionEventNotifier> inner_;
  AgentRegistry& registry_;
};

// The outermost notifier: drops the events of an agent whose session a replacement resumed under
// the same id, so that a replaced agent's farewell cannot end the new turn, its stream or its
// busy state.
class CurrentAgentNotifier : public SessionEventNotifier {
 public:
  CurrentAgentNotifier(std::shared_ptr<SessionEventNotifier> inner, AgentRegistry& registry)
      : inner_(std::move(inner)), registry_(registry) {}
  boost::asio::awaitable<Result> notify(agent_abstraction::SessionEvent event) override;
  std::optional<Result> notify_rendered_update(const agent_abstraction::RenderedUpdateEvent& event) override;

 private:
  std::shared_ptr<SessionEventNotifier> inner_;
  AgentRegistry& registry_;
};

// Wraps the notifier every agent reports to and keeps an ActiveSessions current: a session is
// recorded before its start is reported, and forgotten only after its end or error message was
// queued for the progress stream.
class ActiveSessionNotifier : public SessionEventNotifier {
 public:
  ActiveSessionNotifier(std::shared_ptr<SessionEventNotifier> inner,
                        std::shared_ptr<ActiveSessions> sessions)
      : inner_(std::move(inner)), sessions_(std::move(sessions)) {}

  boost::asio::awaitable<Result> notify(agent_abstraction::SessionEvent event) override;
  std::optional<Result> notify_rendered_update(const agent_abstraction::RenderedUpdateEvent& event) override;

  const std::shared_ptr<SessionEventNotifier>& inner() const { return inner_; }

 private:
  std::shared_ptr<SessionEventNotifier> inner_;
  std::shared_ptr<ActiveSessions> sessions_;
};

}  // namespace brelm::agent_runner
