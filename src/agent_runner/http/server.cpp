/*
 * Builds the route table that binds the /computer handlers, health and the Swagger pages to one
 * shared ApiServerState, and starts the server. start_api_server fills that state, spawns the
 * idle-cleanup task and, once http_listen has bound, the server task, both on one TaskOwner, and
 * returns a handle at once. Cancelling the handle's shutdown token calls core->stop, which lets
 * serve finish. serve turns an exception from core->run into an error string.
 */
#include <agent_runner/http/server.hpp>

#include <agent_runner/agent_registry.hpp>
#include <agent_runner/background_tasks.hpp>
#include <agent_runner/http/handlers.hpp>
#include <agent_runner/http/openapi.hpp>
#include <agent_runner/http/server_core.hpp>
#include <agent_runner/http/swagger_assets.hpp>
#include <agent_runner/idle_cleanup.hpp>
#include <platform/environment.hpp>
#include <shared_types/strict_json.hpp>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <spdlog/spdlog.h>

#include <cstdlib>

namespace brelm::agent_runner {
namespace asio = boost::asio;

namespace {

constexpr const char* kDocumentUrl = "/api-docs/openapi.json";

// Serves an embedded Swagger UI file by its path under /api/docs/, with the document URL handed to
// the asset lookup. An unknown file gives an empty 404.
HttpAnswer swagger_answer(std::string_view rest) {
  auto file = swagger_file(rest, kDocumentUrl);
  if (!file) return empty_answer(404);
  return HttpAnswer{200, std::move(file->content_type), std::move(file->body), {}};
}

// Wraps an already built answer in an awaitable, so a plain non-coroutine lambda can return it.
asio::awaitable<HandlerResult> ready(HttpAnswer answer) { co_return answer; }

// The server task: serves until the shutdown token is cancelled, then drains its connections.
asio::awaitable<std::expected<void, std::string>> serve(std::shared_ptr<HttpServerCore> core) {
  // Only exceptions derived from std::exception are turned into the error text.
  try {
    co_await core->run();
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> run_api_server(std::shared_ptr<HttpServerCore> core, platform::CancellationToken shutdown) {
  // Kept in a local across the co_await below, so the registration exists for as long as the
  // server task runs.
  auto registration = shutdown.on_cancel([core] { core->stop(); });
  // A named argument: GCC 12 destroys a temporary twice when it lives across a co_await.
  ServeFn serve_fn = [core] { return serve(core); };
  co_await http_service_task(std::move(serve_fn));
}

}  // namespace

Router create_router(std::shared_ptr<const ApiServerState> state) {
  // Routes are tried in this order, and Router::match returns the first full match.
  Router router;
  // Plain lambdas returning the handler's coroutine: a capturing lambda must not be a coroutine
  // itself, or its captures could die before the coroutine that uses them.
  auto bind = [state](auto handler) {
    return [state, handler](HttpRequest request) { return handler(state, std::move(request)); };
  };
  // Only chat is marked InFlight::Chat. Stop and status take JSON bodies, cancel keeps the default
  // Discarded body because the document describes its fields as query parameters, and progress
  // reads session_id from the path.
  router.route("POST", "/computer/chat", bind(&handle_computer_chat), BodyRule::Json, InFlight::Chat)
      .route("POST", "/computer/agent/stop", bind(&handle_computer_stop), BodyRule::Json)
      .route("POST", "/computer/agent/status", bind(&handle_computer_status), BodyRule::Json)
      .route("POST", "/computer/agent/session/cancel", bind(&handle_computer_cancel))
      .route("GET", "/computer/progress/{session_id}", bind(&handle_computer_progress));
  router.route("GET", "/health", [](HttpRequest) -> asio::awaitable<HandlerResult> { co_return health_check(); });
  // "/api/docs" answers 303 to "/api/docs/", which the next route serves as the Swagger index
  // through an empty rest. The wildcard route cannot match an empty remainder.
  router
      .route("GET", "/api/docs",
             [](HttpRequest) -> asio::awaitable<HandlerResult> {
               HttpAnswer answer = empty_answer(303);
               answer.headers.emplace_back("Location", "/api/docs/");
               co_return answer;
             })
      .route("GET", "/api/docs/", [](HttpRequest) -> asio::awaitable<HandlerResult> { co_return swagger_answer(""); })
      .route("GET", "/api/docs/{*rest}",
             [](HttpRequest request) -> asio::awaitable<HandlerResult> {
               co_return swagger_answer(request.params["rest"]);
             })
      .route("GET", kDocumentUrl, [state](HttpRequest) { return ready(json_answer(200, state->openapi_json)); });
  return router;
}

asio::awaitable<std::expected<ServerHandle, std::string>> start_api_server(asio::any_io_executor ex,
                                                                            RunnerServerConfig config,
                                                                            std::shared_ptr<AgentRuntime> runtime,
                                                                            std::shared_ptr<RunnerState> runner_state,
                                                                            std::shared_ptr<platform::BlockingPool> blocking) {
  if (config.mcp_proxy_log_dir) {
    // Agents started from now on carry it in their environment block.
    platform::Environment::set_process_variable("MCP_PROXY_LOG_DIR", *config.mcp_proxy_log_dir);
    SPDLOG_INFO("🔧 设置 MCP_PROXY_LOG_DIR={}", *config.mcp_proxy_log_dir);
  }
  UNLIMITED_MODE.store(true);

  platform::CancellationToken shutdown;
  auto tasks = std::make_shared<platform::TaskOwner>(ex, "HTTP 服务任务");

  // A config without a cleanup section falls back to CleanupConfig defaults; both durations are
  // logged in seconds.
  const CleanupConfig cleanup = config.cleanup.value_or(CleanupConfig{});
  SPDLOG_INFO("🧹 [HTTP] Agent 清理配置: idle_timeout={}秒, cleanup_interval={}秒", cleanup.idle_timeout.count(),
               cleanup.cleanup_interval.count());
  // Cleanup starts before the bind. If the bind fails, the token and the task owner are cancelled
  // below, so this task does not outlive the failed start.
  tasks->spawn(cleanup_driver(cleanup, shutdown, runner_state));
  SPDLOG_INFO("ℹ️  [HTTP] 内置反向代理服务未启用（proxy feature 未开启）");

  // The state is filled completely before create_router shares it, and routes only ever see it as
  // const.
  auto state = std::make_shared<ApiServerState>();
  state->config = config;
  state->chat = ChatContext{std::move(runtime), std::move(runner_state), std::move(blocking), config.projects_dir};
  // Serialized once here, compact, and reused for every request to the document URL.
  state->openapi_json = shared_types::strict::dump_compact(ApiDoc::openapi());
  auto router = create_router(state);

  // Any Host is served: the remote service comes through the LAN proxy tunnel, which may pass on
  // its own public name. The loopback bind and the Origin check keep web pages out.
  auto core = http_listen(ex, config.bind_address, config.port, std::move(router),
                          ServerOptions{config.http_limits, forbidden_origin_answer(),
                                        chats_at_bound_answer(config.http_limits.max_chats_in_flight)});
  if (!core) {
    shutdown.cancel();
    tasks->cancel_all();
    co_return std::unexpected(core.error());
  }
  // The port actually bound, which differs from config.port when that is 0.
  const std::uint16_t port = (*core)->port();
  SPDLOG_INFO("HTTP 服务器启动在端口 {}", port);
  SPDLOG_INFO("HTTP API endpoints:");
  SPDLOG_INFO("  POST /computer/chat - Computer Agent chat");
  SPDLOG_INFO("  POST /computer/agent/status - Computer Agent status");
  SPDLOG_INFO("  POST /computer/agent/stop - Computer Agent stop");
  SPDLOG_INFO("  POST /computer/agent/session/cancel - Computer Agent cancel");
  SPDLOG_INFO("  GET  /computer/progress/:session_id - SSE progress stream");
  SPDLOG_INFO("  GET  /health - Health check");
  SPDLOG_INFO("  GET  /api/docs - Swagger API documentation");

  // Spawned on the same TaskOwner as cleanup. The handle carries both the token and the owner, so
  // the caller can stop the two tasks together.
  tasks->spawn(run_api_server(*core, shutdown));
  co_return ServerHandle{shutdown, tasks, port};
}

}  // namespace brelm::agent_runner
