/*
 * Returns a fresh copy of the built-in configuration for one runner kind, copying agent servers by
 * assignment and cloning context servers through clone_context_servers.
 */
#include <agent_config/servers_config.hpp>

#include <agent_config/default_agent_config.hpp>

namespace brelm::agent_config {

EmbeddedConfig load_servers_config(bool computer_agent) {
  const EmbeddedConfig& builtin = default_embedded_config(computer_agent);
  EmbeddedConfig copy;
  copy.agent_servers = builtin.agent_servers;
  copy.context_servers = clone_context_servers(builtin.context_servers);
  return copy;
}

}  // namespace brelm::agent_config
