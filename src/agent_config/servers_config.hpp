#pragma once
// The built-in agent and MCP-server configuration for one runner kind, as a private copy.
#include <agent_config/config.hpp>

namespace brelm::agent_config {

// A deep copy of the built-in configuration: false gives "default_agents.json" (Veltra), true
// "computer_agent_default.json" (ComputerAgentRunner). Reads no file, logs nothing, never fails;
// callers may change the copy freely. Completes at once, so it is a plain call.
EmbeddedConfig load_servers_config(bool computer_agent);

}  // namespace brelm::agent_config
