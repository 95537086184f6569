#pragma once
// The agent runner's state: the registry, the session cache, the request context and the two
// model-provider maps. Built and held by the runner's owner and handed down through the route,
// chat and worker contexts. The runner's owner takes the process-wide one, so a runner restart
// keeps it; tests take a fresh one each.
#include <agent_runner/agent_registry.hpp>
#include <agent_runner/chat_processing.hpp>
#include <agent_runner/chat_records.hpp>
#include <agent_runner/notifiers.hpp>
#include <agent_runner/session_cache.hpp>

#include <memory>

namespace brelm::agent_runner {

struct RunnerState {
  AgentRegistry& registry;
  SessionCache& session_cache;
  SessionRequestContext& request_context;
  std::shared_ptr<ApiConfigStore> api_configs = std::make_shared<ApiConfigStore>();
  std::shared_ptr<ProjectServiceMap> project_services = std::make_shared<ProjectServiceMap>();
  // Which project each live session belongs to, across the runner's restarts.
  std::shared_ptr<SessionClaims> session_claims = std::make_shared<SessionClaims>();

  // The process's registry, session cache and request context, with fresh model-provider maps.
  static std::shared_ptr<RunnerState> process_wide();
  // A registry, session cache and request context of its own, kept alive by the pointer.
  static std::shared_ptr<RunnerState> fresh();
};

}  // namespace brelm::agent_runner
