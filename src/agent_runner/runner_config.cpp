/*
 * Renders the runner configuration as a one-line debug string, with the API key masked.
 */
#include <agent_runner/runner_config.hpp>

#include <shared_types/debug_form.hpp>
#include <shared_types/masking.hpp>

namespace brelm::agent_runner {
std::string debug_form(const VeltraAgentRunnerConfig& c) {
  using shared_types::debug_quote;
  // An absent key stays absent and a present one is masked, so the raw secret never reaches the
  // string.
  const auto key = c.api_key.transform([](const std::string& k) { return shared_types::mask_secret(k); });
  return fmt::format(
      "VeltraAgentRunnerConfig {{ projects_dir: {}, app_data_dir: {}, api_key: {}, api_base_url: {}, "
      "default_model: {}, proxy_port: {}, backend_port: {}, mcp_server_port: {}, mcp_proxy_log_dir: {} }}",
      debug_quote(c.projects_dir.string()), c.app_data_dir, key, debug_quote(c.api_base_url),
      debug_quote(c.default_model), c.proxy_port, c.backend_port, c.mcp_server_port,
      c.mcp_proxy_log_dir);
}

}  // namespace brelm::agent_runner
