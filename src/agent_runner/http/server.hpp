#pragma once
// The agent runner's HTTP server: configuration, shared route state, start and the route table.

#include <agent_runner/chat_core.hpp>
#include <agent_runner/http/router.hpp>
#include <agent_runner/http/task_set.hpp>
#include <agent_runner/idle_cleanup.hpp>
#include <platform/cancellation.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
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

struct ServerHandle {
  platform::CancellationToken shutdown;
  std::shared_ptr<TaskSet> tasks;  // the cleanup task, then the server task
  std::uint16_t port = 0;          // the bound port (useful with port 0)
};

// Starts the cleanup task and the server task on `ex` and returns without waiting for requests.
// The error is the operating system's text of a failed bind.
boost::asio::awaitable<std::expected<ServerHandle, std::string>> start_api_server(
    boost::asio::any_io_executor ex, RunnerServerConfig config, std::shared_ptr<AgentRuntime> runtime,
    std::shared_ptr<ApiConfigStore> runner_map);

Router create_router(std::shared_ptr<const ApiServerState> state);

}  // namespace brelm::agent_runner
