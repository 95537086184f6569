#pragma once
// The agent runner's state: the registry, the session cache, the request context and the two
// model-provider maps. Built and held by the runner's owner and handed down through the route and
// chat contexts; it lives as long as the process, so a runner restart keeps it.
#include <agent_runner/agent_registry.hpp>
#include <agent_runner/chat_processing.hpp>
#include <agent_runner/chat_records.hpp>
#include <agent_runner/session_cache.hpp>

#include <memory>

namespace brelm::agent_runner {

struct RunnerState {
  AgentRegistry& registry;
  SessionCache& session_cache;
  SessionRequestContext& request_context;
  std::shared_ptr<ApiConfigStore> api_configs = std::make_shared<ApiConfigStore>();
  std::shared_ptr<ProjectServiceMap> project_services = std::make_shared<ProjectServiceMap>();

  // The process's registry, session cache and request context, with fresh model-provider maps.
  static RunnerState process_wide() { return RunnerState{AGENT_REGISTRY(), SESSION_CACHE(), SESSION_REQUEST_CONTEXT()}; }
};

}  // namespace brelm::agent_runner
