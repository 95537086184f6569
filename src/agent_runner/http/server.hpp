#pragma once
// The agent runner's HTTP server: configuration, shared route state, start and the route table.

#include <agent_runner/http/router.hpp>
#include <agent_runner/http/server_state.hpp>
#include <agent_runner/runner_state.hpp>
#include <platform/cancellation.hpp>
#include <platform/task_owner.hpp>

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

struct ServerHandle {
  platform::CancellationToken shutdown;
  std::shared_ptr<platform::TaskOwner> tasks;  // the cleanup task, then the server task
  std::uint16_t port = 0;          // the bound port (useful with port 0)
};

// Starts the cleanup task and the server task on `ex` and returns without waiting for requests.
// The routes and the cleanup task work on `state`; the routes' blocking work runs on `blocking`.
// The error is the operating system's text of a failed bind.
boost::asio::awaitable<std::expected<ServerHandle, std::string>> start_api_server(
    boost::asio::any_io_executor ex, RunnerServerConfig config, std::shared_ptr<AgentRuntime> runtime,
    std::shared_ptr<RunnerState> state, std::shared_ptr<platform::BlockingPool> blocking);

Router create_router(std::shared_ptr<const ApiServerState> state);

}  // namespace brelm::agent_runner
