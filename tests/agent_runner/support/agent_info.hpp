#pragma once
// A registry entry as the session manager publishes one: open prompt and cancel channels whose
// receivers nobody reads, and the times set to now.
#include <agent_abstraction/lifecycle.hpp>
#include <agent_runner/agent_registry.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace brelm::test {

inline agent_runner::AgentInfo agent_info(std::string project, std::string session, agent_runner::AgentStatus status,
                                          std::optional<agent_abstraction::AgentHandle> handle = std::nullopt) {
  auto [prompt_tx, prompt_rx] = agent_abstraction::new_agent_channel_1000<shared_types::acp::PromptRequest>();
  auto [cancel_tx, cancel_rx] = agent_abstraction::new_agent_channel_1000<agent_abstraction::SessionCancelRequest>();
  const auto now = std::chrono::system_clock::now();
  return agent_runner::AgentInfo{
      .project_id = std::move(project),
      .model_provider = std::nullopt,
      .request_id = std::nullopt,
      .session_id = std::move(session),
      .prompt_tx = prompt_tx,
      .cancel_tx = cancel_tx,
      .lifecycle_handle = std::move(handle),
      .last_activity = now,
      .created_at = now,
      .status = status,
  };
}

}  // namespace brelm::test
