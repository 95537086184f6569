#pragma once
// The agent runner run inside this process: the agent runtime with its worker, and the HTTP server
// on the agent port. Start and stop need exclusive access; the owner serialises them.

#include <agent_runner/agent_runtime.hpp>
#include <agent_runner/runner_config.hpp>
#include <agent_runner/download_threads.hpp>
#include <platform/blocking_pool.hpp>
#include <platform/task_owner.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace brelm::agent_runner {
class ActiveSessions;
class AgentRegistry;
struct ServerHandle;
struct RunnerState;
}  // namespace brelm::agent_runner

namespace brelm::brelm_agent_core {

// How the HTTP server is exposed; not part of the runner's configuration record.
struct RunnerServerOptions {
  std::string bind_address = "127.0.0.1";  // all interfaces ("0.0.0.0") only when asked for
  std::chrono::milliseconds heartbeat_period{15'000};
  // Replaces the real agent worker (tests).
  agent_runner::DispatcherFactory dispatcher_factory;
  // The runner's state; null: the process-wide one (tests hand in a fresh one).
  std::shared_ptr<agent_runner::RunnerState> state;
};

// Why a start failed; text() is the message logged and shown.
struct RunnerStartError {
  enum class Kind {
    AlreadyRunning,  // "服务器已在运行中"
    BindFailed,      // "启动 HTTP 服务器失败: {}" with the operating system's text
  };
  Kind kind = Kind::BindFailed;
  std::string detail;
  std::string text() const;
};

class VeltraAgentRunner {
 public:
  VeltraAgentRunner(boost::asio::any_io_executor ex, agent_runner::VeltraAgentRunnerConfig config,
                    RunnerServerOptions options = {});
  ~VeltraAgentRunner();
  VeltraAgentRunner(const VeltraAgentRunner&) = delete;
  VeltraAgentRunner& operator=(const VeltraAgentRunner&) = delete;

  // AlreadyRunning when started; BindFailed when the port cannot be bound.
  boost::asio::awaitable<std::expected<void, RunnerStartError>> start();
  // Gives up the agent starts in progress, cancels the running prompts, then stops the HTTP
  // server and the worker loop (each wait bounded by 3 s).
  boost::asio::awaitable<void> stop();

  bool is_started() const { return server_ != nullptr; }
  // The bound port while started (the configured one, or the one picked for port 0).
  std::optional<std::uint16_t> port() const;
  const agent_runner::VeltraAgentRunnerConfig& config() const { return *config_; }
  const std::shared_ptr<agent_runner::ActiveSessions>& sessions() const { return sessions_; }
  const std::shared_ptr<agent_runner::AgentRuntime>& runtime() const { return runtime_; }
  const std::shared_ptr<agent_runner::RunnerState>& state() const { return state_; }

 private:
  boost::asio::any_io_executor ex_;
  std::shared_ptr<const agent_runner::VeltraAgentRunnerConfig> config_;
  RunnerServerOptions options_;
  std::shared_ptr<agent_runner::ActiveSessions> sessions_;
  std::unique_ptr<agent_runner::ServerHandle> server_;
  std::shared_ptr<agent_runner::AgentRuntime> runtime_;
  // Request tasks of every start: one of a new session lives as long as its agent, which a
  // restart keeps.
  std::shared_ptr<platform::TaskOwner> request_tasks_;
  std::shared_ptr<platform::BlockingPool> blocking_;
  std::shared_ptr<agent_runner::DownloadThreads> downloads_;  // the chats' URL attachments
  // Taken once: a restart keeps it.
  std::shared_ptr<agent_runner::RunnerState> state_;
};

// Ends every agent `registry` holds (their processes end with their last handle).
// Returns how many entries were removed.
std::size_t end_all_agents(agent_runner::AgentRegistry& registry);

}  // namespace brelm::brelm_agent_core
