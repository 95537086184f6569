#include <desktop_client/commands/service_commands.hpp>

#include <desktop_client/commands/handlers.hpp>
#include <desktop_client/commands/service_config_readers.hpp>

#include <brelm_agent_core/dependencies/path_env.hpp>
#include <desktop_client/shell/runner_config.hpp>
#include <desktop_client/shell/store_readers.hpp>
#include <platform/port_probe.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <future>

namespace brelm::desktop_client::commands {

namespace asio = boost::asio;
namespace svc = brelm_agent_core::services;
using nlohmann::json;

namespace {

using shell::kDefaultMcpProxyPort;

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<std::expected<std::shared_ptr<brelm_agent_core::VeltraAgentRunner>, std::string>> started_runner(
    const CommandContext& ctx, const agent_runner::VeltraAgentRunnerConfig& config) {
  auto runner = std::make_shared<brelm_agent_core::VeltraAgentRunner>(ctx.executor, config, ctx.runner_options);
  if (auto r = co_await runner->start(); !r) co_return std::unexpected(r.error().text());
  co_return runner;
}

asio::awaitable<void> emit_status(const CommandContext& ctx, ServiceManagerState& state) {
  auto list = co_await svc::get_services_status(state.manager);
  if (ctx.events) ctx.events->emit("service_status_change", service_info_list(list));
}

// ---- the restart, with the operation lock held ----

asio::awaitable<ServiceResult> restart_locked(const CommandContext& ctx, ServiceManagerState& state,
                                              std::optional<std::string> mcp_config,
                                              const platform::CancellationToken& superseded) {
  const Tag tag{"[Services]   - "};
  auto stopped = [&] { return superseded.is_cancelled(); };
  const ServiceResult cancelled = std::unexpected(std::string(kRestartCancelled));

  SPDLOG_INFO("[Services] ========== 开始重启所有服务 ==========");
  if (auto r = ctx.env_sync ? ctx.env_sync() : ServiceResult{}; !r) co_return r;
  auto env = ctx.environment();
  if (!env.contains("CLAUDE_CODE_GIT_BASH_PATH")) {
    if (auto bash = brelm_agent_core::dependencies::find_exe_with_where("bash", env.get("PATH").value_or(""))) {
      if (ctx.set_process_variable) ctx.set_process_variable("CLAUDE_CODE_GIT_BASH_PATH", *bash);
      SPDLOG_INFO("[Services] 已设置 CLAUDE_CODE_GIT_BASH_PATH: {}", *bash);
      env = ctx.environment();
    }
  }

  SPDLOG_INFO("[Services] 1/5 停止所有服务...");
  if (auto r = co_await svc::stop_all_services(state.manager); !r) co_return r;
  SPDLOG_INFO("[Services] 所有服务已停止");
  if (stopped()) co_return cancelled;

  const StoreView view = open_view(ctx);
  SPDLOG_INFO("[Services] 2/5 启动 Agent 服务 (veltra)...");
  auto port = agent_port(view, tag);
  if (!port) co_return std::unexpected(port.error());
  auto runner_config = shell::build_veltra_runner_config(*view.store, env);
  if (!runner_config) co_return std::unexpected(runner_config.error());
  SPDLOG_INFO("[Services]   - 创建 VeltraAgentRunner 配置: {}", *runner_config);
  auto runner = co_await started_runner(ctx, *runner_config);
  if (!runner) co_return std::unexpected(fmt::format("启动 Agent Runner 失败: {}", runner.error()));
  co_await svc::start_agent_runner(state.manager, *runner, *port);
  SPDLOG_INFO("[Services]   - Agent 服务启动命令已发送");
  if (stopped()) co_return cancelled;

  SPDLOG_INFO("[Services] 3/5 启动文件服务 (brelm-file-server)...");
  auto fs_config = file_server_config(ctx, view, env, tag);
  if (!fs_config) co_return std::unexpected(fs_config.error());
  if (auto r = co_await svc::start_file_server(state.manager, *fs_config); !r) co_return r;
  SPDLOG_INFO("[Services]   - 文件服务启动命令已发送");
  if (stopped()) co_return cancelled;

  SPDLOG_INFO("[Services] 4/5 启动代理服务 (brelm-lanproxy)...");
  auto lp_config = lanproxy_config(ctx, view, tag, "配置缺失: auth.saved_key (客户端密钥)");
  if (!lp_config) co_return std::unexpected(lp_config.error());
  if (auto r = co_await svc::start_lanproxy(state.manager, *lp_config); !r) co_return r;
  SPDLOG_INFO("[Services]   - 代理服务启动命令已发送");
  if (stopped()) co_return cancelled;

  SPDLOG_INFO("[Services] 5/5 启动 MCP Proxy 服务...");
  auto mcp = co_await mcp_proxy_config(ctx, view, env, tag, std::move(mcp_config), std::nullopt, true, superseded);
  if (!mcp) co_return std::unexpected(mcp.error());
  if (stopped()) co_return cancelled;
  if (auto r = co_await svc::start_mcp_proxy(state.manager, *mcp); !r) co_return r;
  SPDLOG_INFO("[Services]   - MCP Proxy 启动命令已发送");

  SPDLOG_INFO("[Services] ========== 所有服务重启命令已发送 ==========");
  co_return ServiceResult{};
}

// One single-service operation: in its turn, followed by the status event. A stop of all services
// sent after it supersedes it.
template <class Op>
handlers::Task single(Call& call, Op op) {
  auto& state = *call.services;
  OperationTurn turn = call.turn ? std::move(*call.turn) : state.enter(false);
  ServiceResult result;
  {
    auto guard = co_await platform::AsyncMutex::acquire(std::move(turn.ticket));
    if (turn.superseded.is_cancelled()) {
      result = std::unexpected(std::string(kStartCancelled));
    } else {
      result = co_await op(call.ctx, state, turn.superseded);
    }
    co_await emit_status(call.ctx, state);
  }
  if (!result) co_return std::unexpected(result.error());
  co_return json(true);
}

// The arguments a start takes from its command (the MCP proxy's only).
struct StartArgs {
  std::optional<std::string> config_json;
  std::optional<std::uint16_t> port;
};

asio::awaitable<ServiceResult> start_lanproxy_from_store(const CommandContext& ctx, ServiceManagerState& state,
                                                         StartArgs, const platform::CancellationToken&) {
  SPDLOG_INFO("[Lanproxy] 开始读取启动配置...");
  auto config = lanproxy_config(ctx, open_view(ctx), Tag{"[Lanproxy] "},
                                "配置缺失: auth.saved_key (客户端密钥) - 请先登录/注册以获取客户端密钥");
  if (!config) co_return std::unexpected(config.error());
  co_return co_await svc::start_lanproxy(state.manager, *config);
}

asio::awaitable<ServiceResult> start_file_server_from_store(const CommandContext& ctx, ServiceManagerState& state,
                                                            StartArgs, const platform::CancellationToken&) {
  auto env = ctx.environment();
  auto config = file_server_config(ctx, open_view(ctx), env, Tag{"[FileServer] "});
  if (!config) co_return std::unexpected(config.error());
  co_return co_await svc::start_file_server(state.manager, *config);
}

asio::awaitable<ServiceResult> start_mcp_proxy_from_store(const CommandContext& ctx, ServiceManagerState& state,
                                                          StartArgs args, const platform::CancellationToken& superseded) {
  SPDLOG_INFO("[McpProxy] 开始读取启动配置...");
  const auto env = ctx.environment();
  const StoreView view = open_view(ctx);
  const Tag tag{"[McpProxy] "};
  auto config =
      co_await mcp_proxy_config(ctx, view, env, tag, std::move(args.config_json), args.port, false, superseded);
  if (!config) co_return std::unexpected(config.error());
  co_return co_await svc::start_mcp_proxy(state.manager, *config);
}

// `start_failure` wraps the runner's own start error ("{}" keeps it unchanged).
asio::awaitable<ServiceResult> start_runner_from_store(const CommandContext& ctx, ServiceManagerState& state,
                                                       bool pause_after_stop, std::string_view start_failure) {
  const auto env = ctx.environment();
  const StoreView view = open_view(ctx);
  auto port = agent_port(view, Tag{"[Veltra] "});
  if (!port) co_return std::unexpected(port.error());
  auto config = shell::build_veltra_runner_config(*view.store, env);
  if (!config) co_return std::unexpected(config.error());
  // The old runner lets go of its port before the new one binds it.
  {
    auto slot = co_await state.manager->agent_runner_slot().lock();
    const bool had = slot->has_value() && **slot;
    slot.release();
    if (had) {
      SPDLOG_INFO("[Veltra] 停止旧的 VeltraAgentRunner...");
      co_await svc::stop_agent_runner(state.manager);
      if (pause_after_stop) co_await pause(ctx.runner_pause);
    }
  }
  auto runner = co_await started_runner(ctx, *config);
  if (!runner) co_return std::unexpected(fmt::format(fmt::runtime(start_failure), runner.error()));
  co_await svc::start_agent_runner(state.manager, *runner, config->backend_port);
  co_return ServiceResult{};
}

asio::awaitable<ServiceResult> start_agent_runner_from_store(const CommandContext& ctx, ServiceManagerState& state,
                                                             StartArgs, const platform::CancellationToken&) {
  return start_runner_from_store(ctx, state, true, "启动 Agent Runner 失败: {}");
}

using StartFn = asio::awaitable<ServiceResult> (*)(const CommandContext&, ServiceManagerState&, StartArgs,
                                                   const platform::CancellationToken&);
using StopFn = asio::awaitable<ServiceResult> (*)(svc::ManagerPtr);

// A start command: the environment synchronised, then the service's own start from the store.
asio::awaitable<ServiceResult> synced_start(StartFn start, const CommandContext& ctx, ServiceManagerState& state,
                                            StartArgs args, const platform::CancellationToken& superseded) {
  if (auto r = ctx.env_sync ? ctx.env_sync() : ServiceResult{}; !r) co_return r;
  co_return co_await start(ctx, state, std::move(args), superseded);
}

// The info lines of a restart; empty ones are not written. `waiting` gets the pause in milliseconds.
struct RestartLines {
  std::string_view restarting, stopping, stopped, waiting, starting, restarted;
};

void info_line(std::string_view line) {
  if (!line.empty()) SPDLOG_INFO("{}", line);
}

// Stop, the pause that lets the port go, then a start command.
asio::awaitable<ServiceResult> stop_pause_start(StopFn stop, StartFn start, RestartLines lines,
                                                const CommandContext& ctx, ServiceManagerState& state, StartArgs args,
                                                const platform::CancellationToken& superseded) {
  info_line(lines.restarting);
  info_line(lines.stopping);
  if (auto r = co_await stop(state.manager); !r) co_return r;
  info_line(lines.stopped);
  if (!lines.waiting.empty()) SPDLOG_INFO("{}", fmt::format(fmt::runtime(lines.waiting), ctx.restart_pause.count()));
  co_await pause(ctx.restart_pause);
  info_line(lines.starting);
  auto r = co_await synced_start(start, ctx, state, std::move(args), superseded);
  if (r) info_line(lines.restarted);
  co_return r;
}

asio::awaitable<ServiceResult> restart_lanproxy(const CommandContext& ctx, ServiceManagerState& state, StartArgs args,
                                                const platform::CancellationToken& superseded) {
  return stop_pause_start(&svc::stop_lanproxy, &start_lanproxy_from_store,
                          {"[Lanproxy] 正在重启服务...", "[Lanproxy] 正在停止当前服务...", "[Lanproxy] 当前服务已停止",
                           "[Lanproxy] 等待端口释放 ({}ms)...", "[Lanproxy] 正在从 store 重新读取配置并启动...",
                           "[Lanproxy] 重启完成"},
                          ctx, state, std::move(args), superseded);
}

asio::awaitable<ServiceResult> restart_file_server(const CommandContext& ctx, ServiceManagerState& state,
                                                   StartArgs args, const platform::CancellationToken& superseded) {
  return stop_pause_start(&svc::stop_file_server, &start_file_server_from_store, {}, ctx, state, std::move(args),
                          superseded);
}

asio::awaitable<ServiceResult> restart_mcp_proxy(const CommandContext& ctx, ServiceManagerState& state,
                                                 StartArgs args, const platform::CancellationToken& superseded) {
  return stop_pause_start(&svc::stop_mcp_proxy, &start_mcp_proxy_from_store, {"[McpProxy] 正在重启服务...", {}, {}, {}, {}, {}},
                          ctx, state, std::move(args), superseded);
}

// The runner's start stops a running one itself, so the restart is a start with its own texts.
asio::awaitable<ServiceResult> restart_agent_runner(const CommandContext& ctx, ServiceManagerState& state,
                                                    StartArgs, const platform::CancellationToken&) {
  SPDLOG_INFO("[Veltra] 正在重启 Agent Runner...");
  auto r = co_await start_runner_from_store(ctx, state, false, "{}");
  if (r) SPDLOG_INFO("[Veltra] Agent Runner 重启完成");
  co_return r;
}

// ---- the single-service commands, one row per service ----

struct ServiceCommandRow {
  std::string_view start_name, stop_name, restart_name;
  bool start_args;  // configJson and port
  StartFn start;    // from the stored settings, after env_sync
  StopFn stop;
  StartFn restart;
};

// In the command table's order.
constexpr ServiceCommandRow kServiceRows[] = {
    {"lanproxy_start", "lanproxy_stop", "lanproxy_restart", false, &start_lanproxy_from_store, &svc::stop_lanproxy,
     &restart_lanproxy},
    {"file_server_start", "file_server_stop", "file_server_restart", false, &start_file_server_from_store,
     &svc::stop_file_server, &restart_file_server},
    {"veltra_start", "veltra_stop", "veltra_restart", false, &start_agent_runner_from_store, &svc::stop_agent_runner,
     &restart_agent_runner},
    {"mcp_proxy_start", "mcp_proxy_stop", "mcp_proxy_restart", true, &start_mcp_proxy_from_store,
     &svc::stop_mcp_proxy, &restart_mcp_proxy},
};

StartArgs start_args(const ServiceCommandRow& row, const Call& call) {
  if (!row.start_args) return {};
  return StartArgs{call.args.optional_string("configJson"), call.args.optional_port("port")};
}

}  // namespace

shell::PageJson service_info_list(const std::vector<svc::ServiceInfo>& list) {
  shell::PageJson out = shell::PageJson::array();
  for (const auto& i : list) {
    shell::PageJson dto = shell::PageJson::object();
    dto["service_type"] = svc::to_string(i.service_type);
    dto["state"] = svc::to_string(i.state);
    dto["pid"] = i.pid ? shell::PageJson(*i.pid) : shell::PageJson(nullptr);
    out.push_back(std::move(dto));
  }
  return out;
}

OperationTurn ServiceManagerState::enter(bool stops_all) {
  std::optional<platform::CancellationToken> earlier;
  OperationTurn turn;
  {
    std::lock_guard lock(mu_);
    turn.ticket = operation_.queue();
    if (stops_all) earlier = std::exchange(generation_, platform::CancellationToken());
    turn.superseded = generation_;
  }
  if (earlier) earlier->cancel();
  return turn;
}

void ServiceManagerState::supersede() {
  platform::CancellationToken superseded;
  {
    std::lock_guard lock(mu_);
    superseded = std::exchange(generation_, platform::CancellationToken());
  }
  superseded.cancel();
}

asio::awaitable<ServiceResult> restart_all_services(const CommandContext& ctx, ServiceManagerState& state,
                                                    std::optional<std::string> mcp_proxy_config, OperationTurn turn) {
  ServiceResult result;
  {
    auto guard = co_await platform::AsyncMutex::acquire(std::move(turn.ticket));
    if (turn.superseded.is_cancelled()) {
      result = std::unexpected(std::string(kRestartCancelled));
    } else {
      result = co_await restart_locked(ctx, state, std::move(mcp_proxy_config), turn.superseded);
    }
    co_await emit_status(ctx, state);
  }
  co_return result;
}

asio::awaitable<ServiceResult> restart_all_services(const CommandContext& ctx, ServiceManagerState& state,
                                                    std::optional<std::string> mcp_proxy_config) {
  return restart_all_services(ctx, state, std::move(mcp_proxy_config), state.enter(false));
}

asio::awaitable<ServiceResult> stop_all_services(const CommandContext& ctx, ServiceManagerState& state,
                                                 OperationTurn turn) {
  auto guard = co_await platform::AsyncMutex::acquire(std::move(turn.ticket));
  auto result = co_await svc::stop_all_services(state.manager);
  co_await emit_status(ctx, state);
  co_return result;
}

asio::awaitable<ServiceResult> stop_all_services(const CommandContext& ctx, ServiceManagerState& state) {
  return stop_all_services(ctx, state, state.enter(true));
}

// ---- the shell's view ----

std::expected<void, std::string> ServicesControl::stop_all_services() {
  auto states = ctx_->states.services;
  if (!states) return {};
  auto ctx = ctx_;
  // The place is taken here, before waiting: this stop comes after every operation sent so far.
  auto turn = states->enter(true);
  return asio::co_spawn(ctx->executor, commands::stop_all_services(*ctx, *states, std::move(turn)), asio::use_future)
      .get();
}

std::expected<void, std::string> ServicesControl::restart_all_services(std::stop_token stop) {
  auto states = ctx_->states.services;
  if (!states) return std::unexpected(std::string("服务管理器未初始化"));
  if (stop.stop_requested()) return std::unexpected(std::string(kRestartCancelled));
  auto turn = states->enter(false);
  // A stop or exit asked for while the restart runs makes it give up at once.
  std::stop_callback on_stop(stop, [states] { states->supersede(); });
  return asio::co_spawn(ctx_->executor,
                        commands::restart_all_services(*ctx_, *states, std::nullopt, std::move(turn)),
                        asio::use_future)
      .get();
}

std::optional<bool> ServicesControl::any_service_running(std::chrono::milliseconds limit) {
  auto states = ctx_->states.services;
  if (!states) return false;
  auto status = asio::co_spawn(ctx_->executor, svc::get_services_status(states->manager), asio::use_future);
  if (status.wait_for(limit) != std::future_status::ready) return std::nullopt;
  for (const auto& s : status.get()) {
    if (s.state.is_running()) return true;
  }
  return false;
}

// ---- the commands ----

namespace handlers {

Task services_restart_all(Call& call) {
  auto& state = *call.services;
  OperationTurn turn = call.turn ? std::move(*call.turn) : state.enter(false);
  auto r = co_await restart_all_services(call.ctx, state, call.args.optional_string("mcpProxyConfig"), std::move(turn));
  if (!r) co_return std::unexpected(r.error());
  co_return json(true);
}

Task services_stop_all(Call& call) {
  auto& state = *call.services;
  OperationTurn turn = call.turn ? std::move(*call.turn) : state.enter(true);
  auto r = co_await stop_all_services(call.ctx, state, std::move(turn));
  if (!r) co_return std::unexpected(r.error());
  co_return json(true);
}

Task services_status_all(Call& call) {
  co_return service_info_list(co_await svc::get_services_status(call.services->manager));
}

Task service_health(Call& call) {
  auto list = co_await svc::get_services_status(call.services->manager);
  const StoreView view = open_view(call.ctx);
  shell::PageJson out = shell::PageJson::array();
  for (const auto& i : list) {
    std::optional<std::string_view> key;
    switch (i.service_type) {
      case svc::ServiceType::BrelmFileServer: key = shell::kFileServerPortKey; break;
      case svc::ServiceType::Veltra: key = shell::kAgentPortKey; break;
      case svc::ServiceType::McpProxy: key = shell::kMcpProxyPortKey; break;
      case svc::ServiceType::BrelmLanproxy: break;
    }
    std::optional<std::uint16_t> port;
    if (key) {
      if (auto p = view.port(*key); p && *p) port = **p;
    }
    shell::PageJson dto = shell::PageJson::object();
    dto["service_type"] = svc::to_string(i.service_type);
    dto["state"] = svc::to_string(i.state);
    dto["pid"] = i.pid ? shell::PageJson(*i.pid) : shell::PageJson(nullptr);
    dto["port"] = port ? shell::PageJson(*port) : shell::PageJson(nullptr);
    dto["port_reachable"] = port && !platform::is_port_available(*port);
    out.push_back(std::move(dto));
  }
  co_return out;
}

Task mcp_proxy_status(Call& call) {
  auto list = co_await svc::get_services_status(call.services->manager);
  const svc::ServiceInfo* entry = nullptr;
  for (const auto& i : list) {
    if (i.service_type == svc::ServiceType::McpProxy) entry = &i;
  }
  std::uint16_t port = kDefaultMcpProxyPort;
  if (auto p = open_view(call.ctx).port(shell::kMcpProxyPortKey); p && *p) port = **p;
  shell::PageJson dto = shell::PageJson::object();
  dto["service_type"] = "McpProxy";
  dto["state"] = entry ? svc::to_string(entry->state) : std::string("Unknown");
  dto["pid"] = entry && entry->pid ? shell::PageJson(*entry->pid) : shell::PageJson(nullptr);
  dto["port"] = port;
  dto["port_reachable"] = !platform::is_port_available(port);
  co_return dto;
}

std::vector<CommandSpec> single_service_commands() {
  using K = ArgKind;
  const std::vector<ArgSpec> mcp_args{{"configJson", K::optional_string}, {"port", K::optional_port}};
  std::vector<CommandSpec> out;
  for (const auto& row : kServiceRows) {
    const auto args = row.start_args ? mcp_args : std::vector<ArgSpec>{};
    auto command = [&out](std::string_view name, std::vector<ArgSpec> a, TaskHandler h) {
      out.push_back(CommandSpec{name, std::move(a), StateKind::services, {}, std::move(h), Lane::operation});
    };
    command(row.start_name, args, [&row](Call& call) {
      return single(call, [&row, args = start_args(row, call)](const CommandContext& ctx, ServiceManagerState& s,
                                                                const platform::CancellationToken& superseded) {
        return synced_start(row.start, ctx, s, args, superseded);
      });
    });
    command(row.stop_name, {}, [&row](Call& call) {
      return single(call, [&row](const CommandContext&, ServiceManagerState& s, const platform::CancellationToken&) {
        return row.stop(s.manager);
      });
    });
    command(row.restart_name, args, [&row](Call& call) {
      return single(call, [&row, args = start_args(row, call)](const CommandContext& ctx, ServiceManagerState& s,
                                                                const platform::CancellationToken& superseded) {
        return row.restart(ctx, s, args, superseded);
      });
    });
  }
  return out;
}

}  // namespace handlers
}  // namespace brelm::desktop_client::commands
