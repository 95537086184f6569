#include <desktop_client/commands/service_commands.hpp>

#include <desktop_client/commands/handlers.hpp>
#include <desktop_client/commands/mcp_config.hpp>

#include <brelm_agent_core/dependencies/path_env.hpp>
#include <brelm_agent_core/services/executable_lookup.hpp>
#include <brelm_agent_core/services/launch_plan.hpp>
#include <desktop_client/shell/runner_config.hpp>
#include <desktop_client/shell/store_readers.hpp>
#include <platform/port_probe.hpp>
#include <platform/text.hpp>
#include <shared_types/masking.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <future>

namespace brelm::desktop_client::commands {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace svc = brelm_agent_core::services;
using nlohmann::json;
using namespace asio::experimental::awaitable_operators;

namespace {

using shell::kDefaultFileServerPort;
using shell::kDefaultMcpProxyConfig;
using shell::kDefaultMcpProxyPort;

std::string path_text(const fs::path& p) { return platform::decode_utf8_lossy(p.native()); }

constexpr std::string_view kRestartCancelled = "服务重启已取消: 收到停止所有服务的请求";
// The MCP proxy gets its configuration as one argument, and Linux refuses an argument of 128 KiB
// or more (MAX_ARG_STRLEN, the terminating NUL included) when the process starts.
constexpr std::size_t kMaxMcpProxyConfigBytes = 128 * 1024 - 1;

std::expected<void, std::string> mcp_config_fits(const std::string& text) {
  if (text.size() <= kMaxMcpProxyConfigBytes) return {};
  return std::unexpected(fmt::format("MCP Proxy 配置过大: {} 字节，最多 {} 字节（128 KiB）", text.size(),
                                     kMaxMcpProxyConfigBytes));
}
constexpr std::string_view kStartCancelled = "服务启动已取消: 收到停止所有服务的请求";

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// The settings store as one read sees it; a store that cannot be had fails every read alike.
struct StoreView {
  std::shared_ptr<shell::SettingsStore> store;
  std::string error;

  shell::StorePortResult port(std::string_view key) const {
    if (!store) return std::unexpected(fmt::format("无法打开 store 文件: {}", error));
    return shell::get_store_port(*store, key);
  }
  shell::StoreStringResult string(std::string_view key) const {
    if (!store) return std::unexpected(fmt::format("无法打开 store 文件: {}", error));
    return shell::get_store_string(*store, key);
  }
  std::optional<bool> boolean(std::string_view key) const {
    if (!store) return std::nullopt;
    return shell::get_store_bool(*store, key);
  }
};

StoreView open_view(const CommandContext& ctx) {
  auto store = ctx.store();
  if (!store) return StoreView{nullptr, store.error()};
  return StoreView{*store, {}};
}

// Where the log lines of one caller go: the restart's "[Services]   - " lines or a service's own tag.
struct Tag {
  std::string_view info;  // prefix of every line
};

ServiceResult fail_logged(const Tag& tag, std::string text) {
  SPDLOG_ERROR("{}{}", tag.info, text);
  return std::unexpected(std::move(text));
}

// ---- configurations from the settings store ----

std::expected<std::uint16_t, std::string> agent_port(const StoreView& view, const Tag& tag) {
  auto port = view.port(shell::kAgentPortKey);
  if (!port) return std::unexpected(fail_logged(tag, fmt::format("读取 setup.agent_port 失败: {}", port.error())).error());
  if (!*port) return std::unexpected(fail_logged(tag, "配置缺失: setup.agent_port (Agent 服务端口)").error());
  SPDLOG_INFO("{}找到 agent_port: {}", tag.info, **port);
  return **port;
}

std::expected<svc::FileServerConfig, std::string> file_server_config(const CommandContext& ctx, const StoreView& view,
                                                                     const platform::Environment& env, const Tag& tag) {
  auto data = shell::app_data_dir(env);
  if (!data) return std::unexpected(fmt::format("获取应用数据目录失败: {}", data.error()));
  auto bin = svc::file_server_binary_path(ctx.runtime, *data);
  if (!bin) return std::unexpected(fail_logged(tag, fmt::format("获取 brelm-file-server 路径失败: {}", bin.error())).error());
  SPDLOG_DEBUG("{}file_server 可执行文件路径: {}", tag.info, *bin);

  std::uint16_t port = kDefaultFileServerPort;
  if (auto p = view.port(shell::kFileServerPortKey); !p) {
    SPDLOG_WARN("{}读取 file_server_port 失败: {}，使用默认值 {}", tag.info, p.error(), kDefaultFileServerPort);
  } else if (!*p) {
    SPDLOG_INFO("{}未找到 file_server_port，使用默认值: {}", tag.info, kDefaultFileServerPort);
  } else {
    port = **p;
    SPDLOG_INFO("{}找到 file_server_port: {}", tag.info, port);
  }

  if (!view.store) return std::unexpected(fmt::format("无法打开 store 文件: {}", view.error));
  auto workspace = shell::resolve_workspace_dir(*view.store, env);
  if (!workspace) return std::unexpected(workspace.error());
  const fs::path projects = *workspace / shell::kProjectsDirName;
  std::error_code ec;
  if (!fs::exists(projects, ec)) {
    fs::create_directories(projects, ec);
    if (ec) return std::unexpected(fmt::format("创建 computer-project-workspace 目录失败: {}", ec.message()));
    SPDLOG_INFO("{}已创建 computer-project-workspace 目录", tag.info);
  }
  const bool capture = view.boolean(shell::kFileServerCaptureOutputKey).value_or(shell::kDefaultFileServerCaptureOutput);

  svc::FileServerConfig c;
  c.bin_path = *bin;
  c.port = port;
  c.env = "production";
  c.project_name = "brelm-template";
  c.init_project_dir = path_text(*workspace / "project_init");
  c.upload_project_dir = path_text(*workspace / "project_zips");
  c.project_source_dir = path_text(*workspace / "project_workspace");
  c.dist_target_dir = path_text(*workspace / "project_nginx");
  c.log_base_dir = path_text(*data / "logs" / "project_logs");
  c.computer_workspace_dir = path_text(projects);
  c.computer_log_dir = path_text(*data / "logs" / "computer_logs");
  c.capture_output_to_log = capture;
  SPDLOG_INFO("{}file_server_config:", tag.info);
  SPDLOG_INFO("{}  env: {}", tag.info, c.env);
  SPDLOG_INFO("{}  init_project_dir: {}", tag.info, c.init_project_dir);
  SPDLOG_INFO("{}  upload_project_dir: {}", tag.info, c.upload_project_dir);
  SPDLOG_INFO("{}  project_source_dir: {}", tag.info, c.project_source_dir);
  SPDLOG_INFO("{}  dist_target_dir: {}", tag.info, c.dist_target_dir);
  SPDLOG_INFO("{}  log_base_dir: {}", tag.info, c.log_base_dir);
  SPDLOG_INFO("{}  computer_workspace_dir: {}", tag.info, c.computer_workspace_dir);
  SPDLOG_INFO("{}  computer_log_dir: {}", tag.info, c.computer_log_dir);
  SPDLOG_INFO("{}  capture_output_to_log: {}", tag.info, c.capture_output_to_log);
  return c;
}

std::expected<svc::LanproxyConfig, std::string> lanproxy_config(const CommandContext& ctx, const StoreView& view,
                                                                const Tag& tag, std::string_view missing_key_text) {
  auto host = view.string(shell::kLanProxyServerHostKey);
  if (!host) return std::unexpected(fail_logged(tag, fmt::format("读取 lanproxy.server_host 失败: {}", host.error())).error());
  if (!*host) {
    return std::unexpected(
        fail_logged(tag, "配置缺失: lanproxy.server_host (lanproxy服务器地址) - 请先登录以获取服务器配置").error());
  }
  SPDLOG_INFO("{}找到 lanproxy.server_host: {}", tag.info, **host);
  const std::string server_host = shell::strip_http_scheme(**host);
  SPDLOG_INFO("{}处理后的服务器地址: {}", tag.info, server_host);

  auto port = view.port(shell::kLanProxyServerPortKey);
  if (!port) return std::unexpected(fail_logged(tag, fmt::format("读取 lanproxy.server_port 失败: {}", port.error())).error());
  if (!*port) {
    return std::unexpected(
        fail_logged(tag, "配置缺失: lanproxy.server_port (lanproxy服务器端口) - 请先登录以获取服务器配置").error());
  }
  SPDLOG_INFO("{}找到 lanproxy.server_port: {}", tag.info, **port);

  auto key = view.string(shell::kAuthSavedKeyKey);
  if (!key) return std::unexpected(fail_logged(tag, fmt::format("读取 auth.saved_key 失败: {}", key.error())).error());
  if (!*key) return std::unexpected(fail_logged(tag, std::string(missing_key_text)).error());
  SPDLOG_INFO("{}找到 client_key: {}", tag.info, shared_types::mask_secret(**key));

  auto bin = svc::lanproxy_binary_path(ctx.runtime);
  if (!bin) {
    return std::unexpected(fail_logged(tag, fmt::format("获取 lanproxy 可执行文件路径失败: {}", bin.error())).error());
  }
  SPDLOG_DEBUG("{}lanproxy 可执行文件路径: {}", tag.info, *bin);
  SPDLOG_INFO("{}服务器地址: {}:{}", tag.info, server_host, **port);

  svc::LanproxyConfig c;
  c.bin_path = *bin;
  c.server_host = server_host;
  c.server_port = **port;
  c.client_key = **key;
  return c;
}

// The MCP proxy's port and configuration: the given ones, else the store's, else the defaults.
asio::awaitable<std::expected<svc::McpProxyConfig, std::string>> mcp_proxy_config(
    const CommandContext& ctx, const StoreView& view, const platform::Environment& env, const Tag& tag,
    std::optional<std::string> config_json, std::optional<std::uint16_t> port_arg, bool restart_texts,
    const platform::CancellationToken& superseded) {
  std::uint16_t port = kDefaultMcpProxyPort;
  if (port_arg) {
    port = *port_arg;
  } else if (auto p = view.port(shell::kMcpProxyPortKey); !p) {
    SPDLOG_WARN("{}读取 mcp_proxy_port 失败: {}，使用默认值 {}", tag.info, p.error(), kDefaultMcpProxyPort);
  } else if (!*p) {
    SPDLOG_INFO("{}未找到 mcp_proxy_port，使用默认值: {}", tag.info, kDefaultMcpProxyPort);
  } else {
    port = **p;
    SPDLOG_INFO("{}找到 mcp_proxy_port: {}", tag.info, port);
  }

  std::string text;
  if (config_json) {
    if (restart_texts) SPDLOG_INFO("{}使用传入的 MCP Proxy 配置", tag.info);
    text = *config_json;
  } else if (auto s = view.string(shell::kMcpProxyConfigKey); !s) {
    SPDLOG_WARN("{}读取 MCP Proxy 配置失败: {}，使用默认配置", tag.info, s.error());
    text = std::string(kDefaultMcpProxyConfig);
  } else if (!*s) {
    SPDLOG_INFO("{}Store 中无 MCP Proxy 配置，使用默认配置", tag.info);
    text = std::string(kDefaultMcpProxyConfig);
  } else {
    SPDLOG_INFO("{}从 Store 读取 MCP Proxy 配置", tag.info);
    text = **s;
  }

  // Refused before anything runs (no npm preparation either), and again once prepared: the
  // preparation may write longer paths in.
  if (auto fits = mcp_config_fits(text); !fits) co_return std::unexpected(fail_logged(tag, fits.error()).error());

  // The preparation may install npm packages for minutes and holds no lock of the services; a stop
  // of all services requested meanwhile ends it at once (its npm runs are killed).
  auto prepared = co_await (prepare_mcp_proxy_config(ctx, std::move(text)) || superseded.cancelled());
  if (prepared.index() == 1) {
    SPDLOG_INFO("{}MCP 依赖准备已中止: 收到停止所有服务的请求", tag.info);
    co_return std::unexpected(std::string(restart_texts ? kRestartCancelled : kStartCancelled));
  }
  text = std::get<0>(std::move(prepared));
  if (auto fits = mcp_config_fits(text); !fits) co_return std::unexpected(fail_logged(tag, fits.error()).error());

  auto data = shell::app_data_dir(env);
  if (!data) co_return std::unexpected(fmt::format("获取应用数据目录失败: {}", data.error()));
  auto bin = svc::mcp_proxy_binary_path(ctx.runtime, *data);
  if (!bin) {
    co_return std::unexpected(
        fail_logged(tag, restart_texts ? fmt::format("获取 mcp-proxy 路径失败: {}", bin.error()) : bin.error()).error());
  }
  SPDLOG_DEBUG("{}mcp-proxy 可执行文件: {}", tag.info, *bin);

  svc::McpProxyConfig c;
  c.bin_path = *bin;
  c.port = port;
  c.host = "127.0.0.1";
  c.config_json = std::move(text);
  c.node_bin_path = svc::resolve_node_exe(svc::LaunchContext{env, nullptr, ctx.runtime.exe_dir});
  c.log_dir = path_text(brelm_agent_core::dependencies::app_logs_dir(env));
  co_return c;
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
