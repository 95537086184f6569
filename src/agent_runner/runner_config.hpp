#pragma once
// The embedded agent runner's configuration record and its defaults. Every runner configuration
// the program builds starts from the default and replaces some fields.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace brelm::agent_runner {

// The default model's provider API (read by no operation; kept for the record's users).
inline constexpr const char* kDefaultModelApiBaseUrl = "https://api.anthropic.com";
inline constexpr const char* kDefaultModel = "claude-sonnet-4-20250514";

struct VeltraAgentRunnerConfig {
  std::filesystem::path projects_dir{"./projects"};  // relative to the working directory
  std::optional<std::filesystem::path> app_data_dir;
  std::optional<std::string> api_key;
  std::string api_base_url{kDefaultModelApiBaseUrl};
  std::string default_model{kDefaultModel};
  std::uint16_t proxy_port = 60002;
  std::uint16_t backend_port = 60001;
  std::uint16_t mcp_server_port = 60004;
  std::optional<std::filesystem::path> mcp_proxy_log_dir;

  // Reads no settings, files or environment.
  static VeltraAgentRunnerConfig default_config() { return {}; }

  friend bool operator==(const VeltraAgentRunnerConfig&, const VeltraAgentRunnerConfig&) = default;
};

// "VeltraAgentRunnerConfig { projects_dir: "./projects", app_data_dir: None, api_key: None, ... }".
// The API key is masked (first four and last four characters around "****").
std::string debug_form(const VeltraAgentRunnerConfig& c);

}  // namespace brelm::agent_runner

template <>
struct fmt::formatter<brelm::agent_runner::VeltraAgentRunnerConfig> : fmt::formatter<std::string> {
  template <class Ctx>
  auto format(const brelm::agent_runner::VeltraAgentRunnerConfig& c, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(brelm::agent_runner::debug_form(c), ctx);
  }
};
