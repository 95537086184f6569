#pragma once
// The configuration choice for one prompt, before any session exists: which agent, which system
// and user prompts, which MCP servers. No I/O besides reading the configuration.
#include <agent_abstraction/session_types.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace brelm::agent_abstraction {

// The built-in system instructions given to a new session that has no other system prompt.
std::string_view embedded_system_instructions();

// What the worker chose for one request, before any session exists.
struct WorkerPlan {
  std::string agent_id;
  std::string system_prompt;
  bool system_prompt_override = false;  // the message's own system prompt was used
  std::string user_text;                 // the final user text (templates applied)
  bool user_prompt_template = false;     // the message's own template was used
  std::string prompt_text;               // user text, with the data-source block when given
  AcpSessionOptions options;             // resume_session_id not yet decided
};

// Agent, prompts, MCP servers and session options for a message (no I/O); the words for the
// caller when the user prompt template would make the prompt too long to send.
std::expected<WorkerPlan, std::string> plan_request(const PromptMessage& message);

}  // namespace brelm::agent_abstraction
