#include <desktop_client/commands/service_commands.hpp>

#include <desktop_client/commands/handlers.hpp>
#include <desktop_client/commands/service_config_readers.hpp>

#include <brelm_agent_core/dependencies/path_env.hpp>
#include <desktop_client/shell/store_readers.hpp>
#include <platform/blocking_wait.hpp>
#include <platform/port_probe.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <array>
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
    const ServiceSlice& ctx, const agent_runner::VeltraAgentRunnerConfig& config) {
  auto runner = std::make_shared<brelm_agent_core::VeltraAgentRunner>(ctx.executor, config, ctx.service.runner_options);
  if (auto r = co_await runner->start(); !r) co_return std::unexpected(r.error().text());
  co_return runner;
}

asio::awaitable<void> emit_status(const ServiceSlice& ctx, ServiceOperations& state) {
  auto list = co_await svc::get_services_status(state.manager);
  if (ctx.events) ctx.events->emit("service_status_change", service_info_list(list));
}

enum class SingleKind { start, stop, restart };

// What a single operation that was superseded answers: by a stop of all services, or by a stop of
// its own service sent after it.
std::string_view cancelled_words(SingleKind kind, bool by_stop_of_all) {
  switch (kind) {
    case SingleKind::start: return by_stop_of_all ? kStartCancelled : kStartCancelledByStop;
    case SingleKind::stop: return kStopCancelled;
    case SingleKind::restart: return by_stop_of_all ? kRestartCancelled : kRestartCancelledByStop;
  }
  return kStartCancelled;
}

// One single-service operation: in its turn, followed by the status event. A stop of all services
// sent after it supersedes it; a stop of its own service sent after a start or restart cuts that
// short (each wait of the start gives up, ending what it ran). A start or restart makes the service
// read Starting from the moment it is asked, and one that fails, wherever it fails, leaves its
// cause as the service's Error.
template <class Op>
handlers::Task single(ServiceSlice ctx, Call& call, svc::ServiceType type, SingleKind kind, Op op) {
  auto& state = *call.services;
  OperationTurn turn = call.turn ? std::move(*call.turn) : state.enter(false);
  auto superseded = turn.superseded.child_token();
  platform::CancellationToken::Registration by_stop;
  std::optional<svc::PendingStart> pending;
  if (kind == SingleKind::stop) {
    state.supersede_starts_of(type);
  } else {
    by_stop = state.starts_of(type).on_cancel([superseded] { superseded.cancel(); });
    pending.emplace(state.manager, type);
  }
  ServiceResult result;
  {
    auto guard = co_await platform::AsyncMutex::acquire(std::move(turn.ticket));
    const bool ran = !superseded.is_cancelled();
    if (ran) result = co_await op(ctx, state, superseded);
    if (superseded.is_cancelled() && (!ran || !result)) {
      result = std::unexpected(std::string(cancelled_words(kind, turn.superseded.is_cancelled())));
    } else if (!result && kind != SingleKind::stop) {
      co_await svc::note_start_failure(state.manager, type, result.error());
    }
    pending.reset();
    co_await emit_status(ctx, state);
  }
  if (!result) co_return std::unexpected(result.error());
  co_return json(true);
}

// ---- each service's start from the stored settings ----

// The arguments a start takes from its command (the MCP proxy's only).
struct StartArgs {
  std::optional<std::string> config_json;
  std::optional<std::uint16_t> port;
};

using StartFn = asio::awaitable<ServiceResult> (*)(const ServiceSlice&, ServiceOperations&, const Reading&,
                                                   const StartArgs&, const platform::CancellationToken&);

// `start_failure` wraps the runner's own start error ("{}" keeps it unchanged).
asio::awaitable<ServiceResult> start_runner(const ServiceSlice& ctx, ServiceOperations& state, const Reading& r,
                                            bool pause_after_stop, std::string_view start_failure) {
  auto config = agent_runner_config(r);
  if (!config) co_return std::unexpected(config.error());
  // The old runner lets go of its port before the new one binds it.
  {
    auto slot = co_await state.manager->agent_runner_slot().lock();
    const bool had = slot->has_value() && **slot;
    slot.release();
    if (had) {
      SPDLOG_INFO("[Veltra] 停止旧的 VeltraAgentRunner...");
      co_await svc::stop_agent_runner(state.manager);
      if (pause_after_stop) co_await pause(ctx.service.runner_pause);
    }
  }
  auto runner = co_await started_runner(ctx, *config);
  if (!runner) {
    auto text = fmt::format(fmt::runtime(start_failure), runner.error());
    // Not stopped on request: the service reads as failed, with why.
    state.manager->set_agent_runner_failure(text);
    co_return std::unexpected(std::move(text));
  }
  co_await svc::start_agent_runner(state.manager, *runner, config->backend_port);
  co_return ServiceResult{};
}

asio::awaitable<ServiceResult> start_agent_runner_from_store(const ServiceSlice& ctx, ServiceOperations& state,
                                                             const Reading& r, const StartArgs&,
                                                             const platform::CancellationToken&) {
  return start_runner(ctx, state, r, true, "启动 Agent Runner 失败: {}");
}

// The runner's start stops a running one itself, so its restart is a start of its own: no pause
// after the stop, and the runner's error unchanged.
asio::awaitable<ServiceResult> restart_agent_runner_from_store(const ServiceSlice& ctx, ServiceOperations& state,
                                                               const Reading& r, const StartArgs&,
                                                               const platform::CancellationToken&) {
  return start_runner(ctx, state, r, false, "{}");
}

// A start whose configuration `Read` takes from the settings and `Start` starts with.
template <auto Read, auto Start>
asio::awaitable<ServiceResult> start_from_store(const ServiceSlice& ctx, ServiceOperations& state, const Reading& r,
                                                const StartArgs&, const platform::CancellationToken& superseded) {
  auto config = Read(ctx.runtime, r);
  if (!config) co_return std::unexpected(config.error());
  co_return co_await Start(state.manager, *config, superseded);
}

asio::awaitable<ServiceResult> start_mcp_proxy_from_store(const ServiceSlice& ctx, ServiceOperations& state,
                                                          const Reading& r, const StartArgs& args,
                                                          const platform::CancellationToken& superseded) {
  auto config = co_await mcp_proxy_config(ctx, r, args.config_json, args.port, superseded);
  if (!config) co_return std::unexpected(config.error());
  // The restart of all gives up between its steps, and the end of the preparation is one.
  if (r.restart_all && superseded.is_cancelled()) co_return std::unexpected(std::string(kRestartCancelled));
  co_return co_await svc::start_mcp_proxy(state.manager, *config, superseded);
}

// ---- one row per service ----

// The info lines of a restart; empty ones are not written. `waiting` gets the pause in milliseconds.
struct RestartLines {
  std::string_view restarting, stopping, stopped, waiting, starting, restarted;
};

struct ServiceCommandRow {
  svc::ServiceType type;
  std::string_view start_name, stop_name, restart_name;
  bool start_args;              // configJson and port
  std::string_view tag;         // the prefix of the lines its single start reads under
  std::string_view first_line;  // its single start's, before it reads; empty: none
  StartFn start;                // from the stored settings (the environment synchronised first)
  RestartLines restart;
  // A start that replaces a running service itself: the restart is this start alone, with no stop,
  // pause or synchronisation. Null: stop, pause, then the start.
  StartFn restart_start;
  std::string_view restart_all_step;  // the restart of all's step, after its number
  std::string_view port_key;          // the store key of its port, for the health read; empty: none
};

// In the command table's order; the restart of all takes them in the supervisor's.
constexpr ServiceCommandRow kServiceRows[] = {
    {svc::ServiceType::BrelmLanproxy, "lanproxy_start", "lanproxy_stop", "lanproxy_restart", false, "[Lanproxy] ",
     "[Lanproxy] 开始读取启动配置...", &start_from_store<&lanproxy_config, &svc::start_lanproxy>,
     {"[Lanproxy] 正在重启服务...", "[Lanproxy] 正在停止当前服务...", "[Lanproxy] 当前服务已停止",
      "[Lanproxy] 等待端口释放 ({}ms)...", "[Lanproxy] 正在从 store 重新读取配置并启动...", "[Lanproxy] 重启完成"},
     nullptr, "启动代理服务 (brelm-lanproxy)...", {}},
    {svc::ServiceType::BrelmFileServer, "file_server_start", "file_server_stop", "file_server_restart", false,
     "[FileServer] ", {}, &start_from_store<&file_server_config, &svc::start_file_server>,
     {}, nullptr, "启动文件服务 (brelm-file-server)...", shell::kFileServerPortKey},
    {svc::ServiceType::Veltra, "veltra_start", "veltra_stop", "veltra_restart", false, "[Veltra] ", {},
     &start_agent_runner_from_store,
     {"[Veltra] 正在重启 Agent Runner...", {}, {}, {}, {}, "[Veltra] Agent Runner 重启完成"},
     &restart_agent_runner_from_store, "启动 Agent 服务 (veltra)...", shell::kAgentPortKey},
    {svc::ServiceType::McpProxy, "mcp_proxy_start", "mcp_proxy_stop", "mcp_proxy_restart", true, "[McpProxy] ",
     "[McpProxy] 开始读取启动配置...", &start_mcp_proxy_from_store,
     {"[McpProxy] 正在重启服务...", {}, {}, {}, {}, {}}, nullptr, "启动 MCP Proxy 服务...", shell::kMcpProxyPortKey},
};

// Where each service's row stands, by ServiceType. A service without a row, or with two, fails
// the build here.
constexpr auto kRowOfType = [] {
  std::array<std::size_t, svc::kServiceTypeCount> at{};
  std::array<bool, svc::kServiceTypeCount> seen{};
  static_assert(std::size(kServiceRows) == svc::kServiceTypeCount, "one command row per service");
  for (std::size_t i = 0; i < std::size(kServiceRows); ++i) {
    const auto type = static_cast<std::size_t>(kServiceRows[i].type);
    if (type >= svc::kServiceTypeCount || seen[type]) throw "a service with two command rows";
    seen[type] = true;
    at[type] = i;
  }
  return at;
}();

const ServiceCommandRow& row_of(svc::ServiceType type) {
  return kServiceRows[kRowOfType[static_cast<std::size_t>(type)]];
}

// A service's stop is its supervisor's.
asio::awaitable<ServiceResult> stop(const ServiceCommandRow& row, svc::ManagerPtr manager) {
  return svc::service_entry(row.type).stop(std::move(manager));
}

StartArgs start_args(const ServiceCommandRow& row, const Call& call) {
  if (!row.start_args) return {};
  return StartArgs{call.args.optional_string("configJson"), call.args.optional_port("port")};
}

void info_line(std::string_view line) {
  if (!line.empty()) SPDLOG_INFO("{}", line);
}

// A single start reads the settings as they are now, under its service's tag.
Reading single_reading(const ServiceSlice& ctx, const ServiceCommandRow& row) {
  return Reading{open_view(ctx.store), ctx.environment(), row.tag, false};
}

// A start command: the environment synchronised, then the service's own start from the store.
asio::awaitable<ServiceResult> synced_start(const ServiceCommandRow& row, const ServiceSlice& ctx,
                                            ServiceOperations& state, const StartArgs& args,
                                            const platform::CancellationToken& superseded) {
  if (auto r = ctx.env_sync ? ctx.env_sync() : ServiceResult{}; !r) co_return r;
  info_line(row.first_line);
  const Reading reading = single_reading(ctx, row);
  // A start that gave up for a stop sent meanwhile: single() gives the words the caller learns.
  co_return co_await row.start(ctx, state, reading, args, superseded);
}

// Stop, the pause that lets the port go, then a start command; or the row's own restart start.
asio::awaitable<ServiceResult> restart(const ServiceCommandRow& row, const ServiceSlice& ctx,
                                       ServiceOperations& state, const StartArgs& args,
                                       const platform::CancellationToken& superseded) {
  const auto& lines = row.restart;
  info_line(lines.restarting);
  ServiceResult r;
  if (row.restart_start) {
    const Reading reading = single_reading(ctx, row);
    r = co_await row.restart_start(ctx, state, reading, args, superseded);
  } else {
    info_line(lines.stopping);
    if (auto stopped = co_await stop(row, state.manager); !stopped) co_return stopped;
    info_line(lines.stopped);
    if (!lines.waiting.empty()) SPDLOG_INFO("{}", fmt::format(fmt::runtime(lines.waiting), ctx.service.restart_pause.count()));
    co_await pause(ctx.service.restart_pause);
    info_line(lines.starting);
    r = co_await synced_start(row, ctx, state, args, superseded);
  }
  if (r) info_line(lines.restarted);
  co_return r;
}

// ---- the restart of all, with the operation lock held ----

// `pending`: the services' starts, in the order of service_entries(); each ends with its step.
asio::awaitable<ServiceResult> restart_locked(const ServiceSlice& ctx, ServiceOperations& state,
                                              std::optional<std::string> mcp_config,
                                              const platform::CancellationToken& superseded,
                                              std::vector<svc::PendingStart>& pending) {
  auto stopped = [&] { return superseded.is_cancelled(); };
  const ServiceResult cancelled = std::unexpected(std::string(kRestartCancelled));

  SPDLOG_INFO("[Services] ========== 开始重启所有服务 ==========");
  if (auto r = ctx.env_sync ? ctx.env_sync() : ServiceResult{}; !r) co_return r;
  auto env = ctx.environment();
  if (!env.contains("CLAUDE_CODE_GIT_BASH_PATH")) {
    if (auto bash = brelm_agent_core::dependencies::find_exe_with_where("bash", env.get("PATH").value_or(""))) {
      if (ctx.service.set_process_variable) ctx.service.set_process_variable("CLAUDE_CODE_GIT_BASH_PATH", *bash);
      SPDLOG_INFO("[Services] 已设置 CLAUDE_CODE_GIT_BASH_PATH: {}", *bash);
      env = ctx.environment();
    }
  }

  const auto services = svc::service_entries();
  const auto steps = services.size() + 1;
  SPDLOG_INFO("[Services] 1/{} 停止所有服务...", steps);
  if (auto r = co_await svc::stop_all_services(state.manager); !r) co_return r;
  SPDLOG_INFO("[Services] 所有服务已停止");
  if (stopped()) co_return cancelled;

  // One reading of the store for every start; the MCP proxy's configuration may come with the call.
  const Reading reading{open_view(ctx.store), std::move(env), "[Services]   - ", true};
  const StartArgs args{std::move(mcp_config), std::nullopt};
  for (std::size_t i = 0; i < services.size(); ++i) {
    if (i > 0 && stopped()) co_return cancelled;  // a stop of all sent meanwhile wins between the steps
    const auto& service = *services[i];
    const auto& row = row_of(service.type);
    SPDLOG_INFO("[Services] {}/{} {}", i + 2, steps, row.restart_all_step);
    if (auto r = co_await row.start(ctx, state, reading, args, superseded); !r) {
      // A start that gave up for a stop of all sent meanwhile: the restart was cancelled.
      if (stopped()) co_return cancelled;
      // Not stopped on request: this service reads its cause, and the ones the restart never
      // reached read why they were not started.
      co_await svc::note_start_failure(state.manager, service.type, r.error());
      for (std::size_t j = i + 1; j < services.size(); ++j) {
        co_await svc::note_start_failure(state.manager, services[j]->type,
                                         fmt::format("未启动: 重启所有服务时{}启动失败", service.name));
      }
      co_return r;
    }
    pending[i].end();
    SPDLOG_INFO("[Services]   - {}启动命令已发送", service.name);
  }
  SPDLOG_INFO("[Services] ========== 所有服务重启命令已发送 ==========");
  co_return ServiceResult{};
}

// A service's record as the page reads it: service_type, state, pid.
shell::PageJson service_record(const svc::ServiceInfo& i) {
  shell::PageJson dto = shell::PageJson::object();
  dto["service_type"] = svc::to_string(i.service_type);
  dto["state"] = svc::to_string(i.state);
  dto["pid"] = i.pid ? shell::PageJson(*i.pid) : shell::PageJson(nullptr);
  return dto;
}

}  // namespace

shell::PageJson service_info_list(const std::vector<svc::ServiceInfo>& list) {
  shell::PageJson out = shell::PageJson::array();
  for (const auto& i : list) out.push_back(service_record(i));
  return out;
}

platform::CancellationToken ServiceOperations::starts_of(svc::ServiceType type) {
  std::lock_guard lock(mu_);
  return starts_of_[std::to_underlying(type)];
}

void ServiceOperations::supersede_starts_of(svc::ServiceType type) {
  platform::CancellationToken earlier;
  {
    std::lock_guard lock(mu_);
    earlier = std::exchange(starts_of_[std::to_underlying(type)], platform::CancellationToken());
  }
  earlier.cancel();
}

OperationTurn ServiceOperations::enter(bool stops_all) {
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

void ServiceOperations::supersede() {
  platform::CancellationToken superseded;
  {
    std::lock_guard lock(mu_);
    superseded = std::exchange(generation_, platform::CancellationToken());
  }
  superseded.cancel();
}

asio::awaitable<ServiceResult> restart_all_services(ServiceSlice ctx, ServiceOperations& state,
                                                    std::optional<std::string> mcp_proxy_config, OperationTurn turn) {
  // Every service reads Starting from the moment the restart is asked until its own step is done.
  std::vector<svc::PendingStart> pending;
  for (const auto* service : svc::service_entries()) pending.emplace_back(state.manager, service->type);
  ServiceResult result;
  {
    auto guard = co_await platform::AsyncMutex::acquire(std::move(turn.ticket));
    if (turn.superseded.is_cancelled()) {
      result = std::unexpected(std::string(kRestartCancelled));
    } else {
      result = co_await restart_locked(ctx, state, std::move(mcp_proxy_config), turn.superseded, pending);
    }
    pending.clear();
    co_await emit_status(ctx, state);
  }
  co_return result;
}

asio::awaitable<ServiceResult> restart_all_services(ServiceSlice ctx, ServiceOperations& state,
                                                    std::optional<std::string> mcp_proxy_config) {
  return restart_all_services(ctx, state, std::move(mcp_proxy_config), state.enter(false));
}

asio::awaitable<ServiceResult> stop_all_services(ServiceSlice ctx, ServiceOperations& state,
                                                 OperationTurn turn) {
  auto guard = co_await platform::AsyncMutex::acquire(std::move(turn.ticket));
  auto result = co_await svc::stop_all_services(state.manager);
  co_await emit_status(ctx, state);
  co_return result;
}

asio::awaitable<ServiceResult> stop_all_services(ServiceSlice ctx, ServiceOperations& state) {
  return stop_all_services(ctx, state, state.enter(true));
}

// ---- the shell's view ----

std::expected<void, std::string> ServiceSupervisor::stop_all_services() {
  auto states = ctx_->states.services;
  if (!states) return {};
  auto ctx = ctx_;
  // The place is taken here, before waiting: this stop comes after every operation sent so far.
  auto turn = states->enter(true);
  auto mark = RunningWork::begin(ctx->work, ctx->events, "stop_all", "shell");
  return platform::wait_for_coroutine(ctx->executor, commands::stop_all_services(*ctx, *states, std::move(turn)),
                                      "stop of all services");
}

std::expected<void, std::string> ServiceSupervisor::restart_all_services(std::stop_token stop) {
  auto states = ctx_->states.services;
  if (!states) return std::unexpected(std::string("服务管理器未初始化"));
  if (stop.stop_requested()) return std::unexpected(std::string(kRestartCancelled));
  auto turn = states->enter(false);
  auto mark = RunningWork::begin(ctx_->work, ctx_->events, "restart_all", "shell");
  // A stop or exit asked for while the restart runs makes it give up at once.
  std::stop_callback on_stop(stop, [states] { states->supersede(); });
  return platform::wait_for_coroutine(
      ctx_->executor, commands::restart_all_services(*ctx_, *states, std::nullopt, std::move(turn)),
      "restart of all services");
}

std::optional<bool> ServiceSupervisor::any_service_running(std::chrono::milliseconds limit) {
  auto states = ctx_->states.services;
  if (!states) return false;
  auto status = platform::spawn_for_blocking_wait(ctx_->executor, svc::get_services_status(states->manager),
                                                 "status of the services");
  if (status.wait_for(limit) != std::future_status::ready) return std::nullopt;
  // A service still starting is one to stop too.
  for (const auto& s : status.get()) {
    if (s.state.is_running() || s.state.kind() == svc::ServiceState::Kind::Starting) return true;
  }
  return false;
}

// ---- the commands ----

namespace handlers {

Task services_restart_all(ServiceSlice ctx, Call& call) {
  auto& state = *call.services;
  OperationTurn turn = call.turn ? std::move(*call.turn) : state.enter(false);
  auto r = co_await restart_all_services(ctx, state, call.args.optional_string("mcpProxyConfig"), std::move(turn));
  if (!r) co_return std::unexpected(r.error());
  co_return json(true);
}

Task services_stop_all(ServiceSlice ctx, Call& call) {
  auto& state = *call.services;
  OperationTurn turn = call.turn ? std::move(*call.turn) : state.enter(true);
  auto r = co_await stop_all_services(ctx, state, std::move(turn));
  if (!r) co_return std::unexpected(r.error());
  co_return json(true);
}

Task services_status_all(Call& call) {
  co_return service_info_list(co_await svc::get_services_status(call.services->manager));
}

Task service_health(ServiceSlice ctx, Call& call) {
  auto list = co_await svc::get_services_status(call.services->manager);
  const StoreView view = open_view(ctx.store);
  shell::PageJson out = shell::PageJson::array();
  for (const auto& i : list) {
    std::optional<std::uint16_t> port;
    if (const auto key = row_of(i.service_type).port_key; !key.empty()) {
      if (auto p = view.port(key); p && *p) port = **p;
    }
    shell::PageJson dto = service_record(i);
    dto["port"] = port ? shell::PageJson(*port) : shell::PageJson(nullptr);
    dto["port_reachable"] = port && !platform::is_port_available(*port);
    out.push_back(std::move(dto));
  }
  co_return out;
}

Task mcp_proxy_status(ServiceSlice ctx, Call& call) {
  auto list = co_await svc::get_services_status(call.services->manager);
  const svc::ServiceInfo* entry = nullptr;
  for (const auto& i : list) {
    if (i.service_type == svc::ServiceType::McpProxy) entry = &i;
  }
  std::uint16_t port = kDefaultMcpProxyPort;
  if (auto p = open_view(ctx.store).port(shell::kMcpProxyPortKey); p && *p) port = **p;
  const svc::ServiceInfo none{svc::ServiceType::McpProxy, svc::ServiceState::stopped(), std::nullopt};
  shell::PageJson dto = service_record(entry ? *entry : none);
  if (!entry) dto["state"] = "Unknown";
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
    command(row.start_name, args, [&row](const CommandContext& context, Call& call) {
      return single(context, call, row.type, SingleKind::start, [&row, args = start_args(row, call)](const ServiceSlice& ctx, ServiceOperations& s,
                                                                const platform::CancellationToken& superseded) {
        return synced_start(row, ctx, s, args, superseded);
      });
    });
    command(row.stop_name, {}, [&row](const CommandContext& context, Call& call) {
      return single(context, call, row.type, SingleKind::stop, [&row](const ServiceSlice&, ServiceOperations& s, const platform::CancellationToken&) {
        return stop(row, s.manager);
      });
    });
    command(row.restart_name, args, [&row](const CommandContext& context, Call& call) {
      return single(context, call, row.type, SingleKind::restart, [&row, args = start_args(row, call)](const ServiceSlice& ctx, ServiceOperations& s,
                                                                const platform::CancellationToken& superseded) {
        return restart(row, ctx, s, args, superseded);
      });
    });
  }
  return out;
}

}  // namespace handlers
}  // namespace brelm::desktop_client::commands
