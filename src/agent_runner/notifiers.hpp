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

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace brelm::agent_runner {

class ActiveSessions;  // session_cancel.hpp

// The JSON-RPC name of an error code for log lines; "Unknown error" for codes without one.
std::string_view error_code_name(int code);

class SessionNotifier : public agent_abstraction::SessionEventNotifier {
 public:
  explicit SessionNotifier(SessionCache& cache) : cache_(cache) {}

  boost::asio::awaitable<Result> notify(agent_abstraction::SessionEvent event) override;
  std::optional<Result> notify_rendered_update(const agent_abstraction::RenderedUpdateEvent& event) override;

 private:
  SessionCache& cache_;
};

class StateAwareNotifier : public agent_abstraction::SessionEventNotifier {
 public:
  StateAwareNotifier(std::shared_ptr<agent_abstraction::SessionEventNotifier> inner, AgentRegistry& registry)
      : inner_(std::move(inner)), registry_(registry) {}

  boost::asio::awaitable<Result> notify(agent_abstraction::SessionEvent event) override;
  std::optional<Result> notify_rendered_update(const agent_abstraction::RenderedUpdateEvent& event) override;

  const std::shared_ptr<agent_abstraction::SessionEventNotifier>& inner() const { return inner_; }

 private:
  std::shared_ptr<agent_abstraction::SessionEventNotifier> inner_;
  AgentRegistry& registry_;
};

// Which project each live session belongs to: a session an agent names is taken by its project
// while one of that project's connections holds it, and refused to every other project.
class SessionClaims {
 public:
  // nullopt: `session_id` is now held by `owner` for `project_id`; otherwise why not.
  std::optional<std::string> claim(std::string_view project_id, std::string_view session_id, const void* owner);
  void release(const void* owner);

 private:
  struct Holders {
    std::string project_id;
    std::set<const void*> owners;
  };
  std::mutex mu_;
  std::map<std::string, Holders, std::less<>> held_;
};

// The outermost notifier: drops the events of an agent whose session a replacement resumed under
// the same id, so that a replaced agent's farewell cannot end the new turn, its stream or its
// busy state; and binds each session an agent names to its project (`claims`).
class CurrentAgentNotifier : public agent_abstraction::SessionEventNotifier {
 public:
  CurrentAgentNotifier(std::shared_ptr<agent_abstraction::SessionEventNotifier> inner, AgentRegistry& registry,
                       std::shared_ptr<SessionClaims> claims = std::make_shared<SessionClaims>())
      : inner_(std::move(inner)), registry_(registry), claims_(std::move(claims)) {}
  boost::asio::awaitable<Result> notify(agent_abstraction::SessionEvent event) override;
  std::optional<Result> notify_rendered_update(const agent_abstraction::RenderedUpdateEvent& event) override;
  std::optional<std::string> claim_session(std::string_view project_id, std::string_view session_id,
                                           const void* owner) override;
  void release_sessions(const void* owner) override;

 private:
  std::shared_ptr<agent_abstraction::SessionEventNotifier> inner_;
  AgentRegistry& registry_;
  std::shared_ptr<SessionClaims> claims_;
};

// Wraps the notifier every agent reports to and keeps an ActiveSessions current: a session is
// recorded before its start is reported, and forgotten only after its end or error message was
// queued for the progress stream.
class ActiveSessionNotifier : public agent_abstraction::SessionEventNotifier {
 public:
  ActiveSessionNotifier(std::shared_ptr<agent_abstraction::SessionEventNotifier> inner,
                        std::shared_ptr<ActiveSessions> sessions)
      : inner_(std::move(inner)), sessions_(std::move(sessions)) {}

  boost::asio::awaitable<Result> notify(agent_abstraction::SessionEvent event) override;
  std::optional<Result> notify_rendered_update(const agent_abstraction::RenderedUpdateEvent& event) override;

  const std::shared_ptr<agent_abstraction::SessionEventNotifier>& inner() const { return inner_; }

 private:
  std::shared_ptr<agent_abstraction::SessionEventNotifier> inner_;
  std::shared_ptr<ActiveSessions> sessions_;
};

}  // namespace brelm::agent_runner
