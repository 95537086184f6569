#pragma once
// The two configurations built into the program, and the prompt material sent to agents.
#include <agent_config/config.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelm::agent_config {

// The log-filter variable that the built-in agents get with the value "info".
inline constexpr std::string_view kLogFilterEnvVar = "LOG_FILTER";

// The built-in system prompt, sent when neither the request nor the agent supplies one.
extern const std::string_view DEFAULT_SYSTEM_PROMPT;

// The raw built-in documents, byte for byte as embedded.
std::string_view default_agents_json();           // "default_agents.json"
std::string_view computer_agent_default_json();   // "computer_agent_default.json"

// The process-wide parsed configuration: false selects "default_agents.json", true
// "computer_agent_default.json". Parsed once per document, even when first callers race; never
// changed afterwards. Callers that keep or change anything copy it first.
const EmbeddedConfig& default_embedded_config(bool computer_agent);

// The agent filed under `agent_id` (exact, case-sensitive map key), or nullptr. The result points
// into `agents`.
const AgentConfig* find_agent_config(const AgentServers& agents, std::string_view agent_id);

// A deep copy of the server map.
ContextServers clone_context_servers(const ContextServers& servers);

// Replaces every "{user_prompt}" in `template_text` with `user_text`; the inserted text is not
// searched again. A template without the literal comes back unchanged.
std::string apply_user_prompt_template(std::string_view template_text, std::string_view user_text);

// The size apply_user_prompt_template's result would have, without building it; saturates at
// SIZE_MAX. A template that repeats the literal multiplies the user's text, so a request of a few
// MiB could ask for gigabytes: callers bound this first.
std::size_t user_prompt_template_size(std::string_view template_text, std::string_view user_text);

// Appends the <DATA_SOURCES> block listing `sources` (each JSON source pretty-printed with sorted
// keys, any other text as it is). Nothing when the text would pass `max_bytes`: indentation makes
// a deeply nested source many times its own size, so the text is counted as it is built and the
// building stops at the bound.
std::optional<std::string> append_data_sources(std::string_view prompt, const std::vector<std::string>& sources,
                                               std::size_t max_bytes = SIZE_MAX);

}  // namespace brelm::agent_config
