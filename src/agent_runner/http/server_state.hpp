#pragma once
// What every route of the agent runner's HTTP server reads: the server's configuration and the
// handles of the chat core.
#include <agent_runner/chat_core.hpp>
#include <agent_runner/idle_cleanup.hpp>
#include <platform/cancellation.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace brelm::agent_runner {

inline constexpr std::chrono::milliseconds kProgressHeartbeatPeriod{15'000};
inline constexpr const char* kDefaultBindAddress = "127.0.0.1";

struct RunnerServerConfig {
  std::optional<CleanupConfig> cleanup;
  std::filesystem::path projects_dir;
  std::optional<std::string> mcp_proxy_log_dir;
  std::uint16_t port = 60001;
  // Loopback unless the owner asks for more: the tunnel client runs on this machine.
  std::string bind_address = kDefaultBindAddress;
  // Period of the progress streams' heartbeat events.
  std::chrono::milliseconds heartbeat_period = kProgressHeartbeatPeriod;
};

// Shared read-only by every route.
struct ApiServerState {
  RunnerServerConfig config;
  ChatContext chat;  // the runtime and the two shared maps handed to the chat core
  std::string openapi_json;
  platform::CancellationToken shutdown;  // streams end when the server stops
};

}  // namespace brelm::agent_runner
