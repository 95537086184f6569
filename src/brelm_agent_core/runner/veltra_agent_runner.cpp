/*
 * Runs the agent runner inside this process. start points CLAUDE_CODE_ACP_PATH at a privately
 * installed agent launcher when one exists, creates the agent runtime and starts its worker, then
 * starts the HTTP API server with the same runtime, state and blocking pool, keeping the returned
 * handle. stop unwinds in a set order: agent starts, downloads, prompts, server tasks, worker,
 * blocking pool. Sessions, request tasks and state outlive a stop and are reused by the next
 * start, while a stopped blocking pool or dropped download threads are rebuilt. A set server_ is
 * what marks the runner as started.
 */
#include <brelm_agent_core/runner/veltra_agent_runner.hpp>

#include <agent_runner/agent_registry.hpp>
#include <agent_runner/http/server.hpp>
#include <agent_runner/session_cancel.hpp>
#include <platform/environment.hpp>

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <filesystem>

namespace brelm::brelm_agent_core {
namespace asio = boost::asio;
using namespace agent_runner;

namespace {
// Bounds each wait for one server task to end, and the runtime's stop; the bound applies to each
// task, not to the whole loop.
constexpr std::chrono::seconds kTaskWait{3};
}

// Every shared part is built here so a first start can use it; state_ comes from the options only
// when they carry one.
VeltraAgentRunner::VeltraAgentRunner(asio::any_io_executor ex, VeltraAgentRunnerConfig config,
                                     RunnerServerOptions options)
    : ex_(std::move(ex)),
      config_(std::make_shared<const VeltraAgentRunnerConfig>(std::move(config))),
      options_(std::move(options)),
      sessions_(std::make_shared<ActiveSessions>()),
      request_tasks_(std::make_shared<platform::TaskOwner>(ex_, "请求任务")),
      blocking_(std::make_shared<platform::BlockingPool>(platform::kBlockingThreads)),
      downloads_(std::make_shared<DownloadThreads>(kDownloadThreads)),
      state_(options_.state ? options_.state : RunnerState::process_wide()) {}

VeltraAgentRunner::~VeltraAgentRunner() {
  // A runner dropped while started still stops its server tasks (the set aborts them).
  if (server_) server_->shutdown.cancel();
}

// Empty before the first start and again after stop, which resets server_.
std::optional<std::uint16_t> VeltraAgentRunner::port() const {
  if (!server_) return std::nullopt;
  return server_->port;
}

// The detail is ignored for AlreadyRunning; otherwise it is appended, e.g. detail "address in use"
// gives "启动 HTTP 服务器失败: address in use".
std::string RunnerStartError::text() const {
  if (kind == Kind::AlreadyRunning) return "服务器已在运行中";
  return "启动 HTTP 服务器失败: " + detail;
}

asio::awaitable<std::expected<void, RunnerStartError>> VeltraAgentRunner::start() {
  // A second start is refused before any side effect, so no second runtime or server is created.
  if (server_) co_return std::unexpected(RunnerStartError{RunnerStartError::Kind::AlreadyRunning, {}});

  if (config_->app_data_dir) {
    auto path = *config_->app_data_dir / "node_modules" / ".bin" / "claude-code-acp-ts";
    std::error_code ec;
    // The status lookup does not follow the link, so a link whose target is gone still counts as
    // present; a lookup error counts as absent.
    if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
      platform::Environment::set_process_variable("CLAUDE_CODE_ACP_PATH", path.string());
      SPDLOG_INFO("[VeltraAgentRunner] ✅ 已设置 CLAUDE_CODE_ACP_PATH: {}", path.string());
    }
  }

  // Before the worker starts: its heartbeat's first beat already reports the unlimited mode.
  UNLIMITED_MODE.store(true);
  auto [runtime, receiver] = AgentRuntime::create(sessions_);
  // Kept so stop can reach the runtime for begin_stop and its final stop.
  runtime_ = runtime;
  WorkerOptions worker_options;
  worker_options.projects_root = config_->projects_dir;
  worker_options.factory = options_.dispatcher_factory;
  worker_options.request_tasks = request_tasks_;
  // stop leaves the pool stopped and drops the download threads, so each is rebuilt here with the
  // same size on a restart.
  if (blocking_->is_stopped()) blocking_ = std::make_shared<platform::BlockingPool>(platform::kBlockingThreads);  // a restart
  worker_options.blocking = blocking_;
  if (!downloads_) downloads_ = std::make_shared<DownloadThreads>(kDownloadThreads);  // a restart
  worker_options.downloads = downloads_;
  worker_options.state = state_;
  AgentRuntime::start(runtime, ex_, std::move(receiver), std::move(worker_options));

  RunnerServerConfig server_config;
  server_config.cleanup = CleanupConfig{};  // idle timeout 86,400 s, checked every 30 s
  server_config.projects_dir = config_->projects_dir;
  if (config_->mcp_proxy_log_dir) server_config.mcp_proxy_log_dir = config_->mcp_proxy_log_dir->string();
  server_config.port = config_->backend_port;
  server_config.bind_address = options_.bind_address;
  server_config.heartbeat_period = options_.heartbeat_period;

  SPDLOG_INFO("[VeltraAgentRunner] 启动 HTTP 服务器，后端端口: {}, 代理端口: {}", config_->backend_port,
               config_->proxy_port);
  // The server shares the worker's runtime, state and blocking pool, so requests and the worker
  // act on the same objects.
  auto handle = co_await start_api_server(ex_, std::move(server_config), runtime, state_, blocking_);
  if (!handle) co_return std::unexpected(RunnerStartError{RunnerStartError::Kind::BindFailed, handle.error()});
  // Set only on success, so is_started and port report a server only once it is bound.
  server_ = std::make_unique<ServerHandle>(std::move(*handle));
  co_return std::expected<void, RunnerStartError>{};
}

// Safe to call when never started: each step checks the member it touches.
asio::awaitable<void> VeltraAgentRunner::stop() {
  SPDLOG_INFO("[VeltraAgentRunner] 正在停止...");
  // Starts are given up first: a chat whose agent is still starting is answered now, and holds
  // neither the turns' cancels nor the server's end below. A download in flight gives up too; the
  // end does not wait for it to finish.
  if (runtime_) runtime_->begin_stop();
  if (downloads_) {
    downloads_->stop();
    downloads_.reset();
  }
  co_await cancel_active_sessions(sessions_, state_);

  if (server_) {
    SPDLOG_INFO("正在停止 HTTP 服务器...");
    server_->shutdown.cancel();
    for (;;) {
      // Empty ends the loop once every task is joined; a finished or failed task is logged and the
      // next is awaited; a wait that times out cancels the rest. Three tasks each ending after 2 s
      // therefore take about 6 s.
      auto next = co_await server_->tasks->join_next(kTaskWait);
      if (next.outcome == platform::TaskOwner::Outcome::Empty) break;
      if (next.outcome == platform::TaskOwner::Outcome::Finished) {
        SPDLOG_INFO("任务正常结束");
      } else if (next.outcome == platform::TaskOwner::Outcome::Failed) {
        SPDLOG_WARN("任务出错: {}", next.error);
      } else {
        SPDLOG_WARN("等待任务完成超时（3s），强制终止残留任务");
        server_->tasks->cancel_all();
        break;
      }
    }
    SPDLOG_INFO("HTTP 服务器已停止");
    server_.reset();
  }
  // The worker loop is stopped only after the server's tasks have ended or been cancelled.
  if (runtime_) co_await runtime_->stop(kTaskWait);
  // Left stopped; the next start replaces it.
  blocking_->stop();
  SPDLOG_INFO("[VeltraAgentRunner] 已停止");
}

// A removal that reports nothing removed is not counted, so the result can be smaller than the
// number of agents listed.
std::size_t end_all_agents(AgentRegistry& registry) {
  std::size_t removed = 0;
  for (const auto& agent : registry.agents()) {
    if (registry.remove_by_project(agent.project_id)) ++removed;
  }
  return removed;
}

}  // namespace brelm::brelm_agent_core
