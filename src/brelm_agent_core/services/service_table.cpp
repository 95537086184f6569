#include <brelm_agent_core/services/service_table.hpp>

#include <agent_abstraction/launch/node_choice.hpp>
#include <brelm_agent_core/dependencies/path_env.hpp>
#include <brelm_agent_core/services/process_helpers.hpp>
#include <platform/exec_lookup.hpp>
#include <platform/folders.hpp>
#include <platform/log_target.hpp>
#include <platform/text.hpp>
#include <shared_types/debug_form.hpp>
#include <shared_types/masking.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

namespace brelm::brelm_agent_core::services {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kGroupGrace = 1000ms;  // SIGTERM first; what ignores it is killed after this

// A line of a description: its text with the value filled in, at the given level.
template <class... Args>
void log_line(spdlog::level::level_enum level, std::string_view line, Args&&... args) {
  SPDLOG_LOGGER_CALL(log(), level, "{}", fmt::format(fmt::runtime(line), std::forward<Args>(args)...));
}

asio::awaitable<std::string> create_dir(ManagerPtr m, std::string path) {
  auto create = [path] {
    std::error_code ec;
    fs::create_directories(path, ec);
    return ec ? ec.message() : std::string();
  };
  co_return co_await m->host().blocking->run(std::move(create));
}

// ---- the generic start ----

using Slot = platform::AsyncSlot<ServiceSlot>;

// What the slot holds, made empty the first time.
ServiceSlot& held(const Slot::Guard& g) {
  if (!*g) g->emplace();
  return **g;
}

// Takes the child out of its slot: every wait of its start gives up.
std::optional<ServiceChild> take_child(ServiceSlot& s) {
  auto child = std::exchange(s.child, std::nullopt);
  if (child) child->give_up.cancel();
  return child;
}

// The failure as the page shows it: without the tags that head its log line ("[FileServer] ").
std::string failure_in_words(std::string_view text) {
  while (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) break;
    text = platform::trim(text.substr(close + 1), " ");
  }
  return std::string(text);
}

// Notes a start that failed before it had a child in the slot.
asio::awaitable<void> record_failure(Slot& slot, const std::string& text) {
  auto g = co_await slot.lock();
  held(g).failure = failure_in_words(text);
}

// Takes the child of start `id` out of its slot and ends it, when the slot still holds it, and
// notes `failure` (null: the start gave up). False when the slot no longer holds it: a later
// start replaced it, or a stop took it.
asio::awaitable<bool> remove_own_child(Slot& slot, std::uint64_t id, const std::string* failure) {
  auto g = co_await slot.lock();
  auto& s = held(g);
  if (!s.child || s.child->id != id) co_return false;
  auto child = take_child(s);
  if (failure) s.failure = failure_in_words(*failure);
  g.release();
  child->process.kill_group();
  co_return true;
}

asio::awaitable<std::uint64_t> store_child(ServiceManager& m, Slot& slot, ServiceChild child) {
  child.id = m.next_child_id();
  const auto id = child.id;
  std::optional<ServiceChild> old;
  {
    auto g = co_await slot.lock();
    auto& s = held(g);
    old = take_child(s);
    s.child = std::move(child);
    s.failure.reset();
  }
  // The replaced child dies with its handle, outside the lock.
  co_return id;
}

// Marks the child of start `id` ready; false when the slot no longer holds it.
asio::awaitable<bool> mark_ready(Slot& slot, std::uint64_t id) {
  auto g = co_await slot.lock();
  auto& s = held(g);
  if (!s.child || s.child->id != id) co_return false;
  s.child->ready = true;
  co_return true;
}

// Waits `d`; false when `give_up` came first.
asio::awaitable<bool> pause_unless(std::chrono::milliseconds d, const platform::CancellationToken& give_up) {
  using namespace asio::experimental::awaitable_operators;
  if (give_up.is_cancelled()) co_return false;
  auto r = co_await (sleep_for(d) || give_up.cancelled());
  co_return r.index() == 0;
}

struct PortOutcome {
  enum class Kind { Ready, Failed, GaveUp } kind;
  std::string failure;
};

PortOutcome gave_up() { return {PortOutcome::Kind::GaveUp, {}}; }

// `watched`: the guard leads the group, and reports status 0 for a start that handed over only
// once the last process it left behind has ended.
asio::awaitable<PortOutcome> wait_for_port(const platform::ProcessGroup& group, const Readiness::PortWait& w,
                                           const std::string& exited_text, bool watched,
                                           platform::CancellationToken give_up) {
  using namespace asio::experimental::awaitable_operators;
  // Without the guard an exit with status 0 may leave a daemon that nothing watches: only the port
  // tells then. Under it, an exit is an end, whatever its status: nothing is left to wait for.
  auto failed = [&group, &w, watched] {
    auto status = group.exit_status();
    return status && !(w.hand_over && !watched && status->success());
  };
  const auto begin = std::chrono::steady_clock::now();
  for (;;) {
    if (give_up.is_cancelled()) co_return gave_up();
    if (failed()) co_return PortOutcome{PortOutcome::Kind::Failed, exited_text};
    auto probed = co_await (probe_tcp(w.host, w.port, w.attempt) || give_up.cancelled());
    if (probed.index() == 1) co_return gave_up();
    if (std::get<0>(probed)) co_return PortOutcome{PortOutcome::Kind::Ready, {}};
    if (failed()) co_return PortOutcome{PortOutcome::Kind::Failed, exited_text};
    if (std::chrono::steady_clock::now() - begin > w.limit) co_return PortOutcome{PortOutcome::Kind::Failed, w.timeout_text};
    if (!co_await pause_unless(w.pause, give_up)) co_return gave_up();
  }
}

// How a service that ended during its start ended: a crash reads apart from a refusal of its
// arguments or a kill from outside.
void log_how_it_ended(std::string_view tag, const platform::ProcessGroup& group) {
  if (auto status = group.exit_status()) {
    SPDLOG_LOGGER_WARN(log(), "[{}] 进程退出方式: {}", tag, platform::describe(*status));
  }
}

// From the planned launch on: the port check, the spawn, the output, the slot, the readiness.
asio::awaitable<ServiceResult> run_launch(ManagerPtr m, std::string_view tag, std::string_view program, Slot& slot,
                                        std::string_view port_taken_text, Launch launch,
                                        platform::CancellationToken superseded) {
  const auto fail = [&slot](const std::string& text) -> asio::awaitable<ServiceResult> {
    co_await record_failure(slot, text);
    co_return std::unexpected(text);
  };
  // Superseded before anything ran: nothing is started.
  if (superseded.is_cancelled()) co_return std::unexpected(start_superseded_text(tag));
  if (launch.port && !is_port_available(*launch.port)) {
    auto text = fmt::format(fmt::runtime(port_taken_text), *launch.port);
    SPDLOG_LOGGER_ERROR(log(), "{}", text);
    co_return co_await fail(text);
  }

  platform::SpawnOptions opts;
  opts.program = launch.plan.program;
  opts.args = launch.plan.args;
  ServiceMark mark{std::string(tag)};
  launch.extra_env.push_back(mark.variable());
  opts.env = service_child_env(launch.env, launch.path, launch.extra_env);
  opts.pipe_stdin = false;
  opts.pipe_stdout = launch.capture_output;
  opts.pipe_stderr = launch.capture_output;
  // A start command that hands over to a daemon and exits 0 leaves the daemon under the guard; it
  // still ends with the slot's child or with us.
  opts.hand_over = launch.readiness.port && launch.readiness.port->hand_over;
  const bool hand_over = opts.hand_over;
  auto spawned = platform::spawn(m->host().executor, std::move(opts));
  if (!spawned) {
    SPDLOG_LOGGER_ERROR(log(), "[{}] 启动失败: {}", tag, spawned.error().message);
    const auto text = fmt::format("Failed to start {}: {}", program, spawned.error().message);
    co_return co_await fail(text);
  }
  if (launch.capture_output) {
    // The output goes to the log (a desktop program has no console), its secrets masked, within
    // the service's budget.
    spawn_output_readers(*m->host().tasks, std::string(tag), spawned->take_stdout(), spawned->take_stderr(),
                         std::move(launch.secrets), m->output_budget(tag));
  }
  auto group = spawned->group();
  // Given up when the operation is superseded, or when the child leaves its slot.
  auto give_up = superseded.child_token();
  const bool watched = spawned->guarded();
  ServiceChild child{std::move(mark), std::move(*spawned), 0, false, hand_over, watched, give_up};
  auto id = co_await store_child(*m, slot, std::move(child));

  // A start that gives up ends its own child, when its slot still holds it.
  const auto give_up_now = [&]() -> asio::awaitable<ServiceResult> {
    co_await remove_own_child(slot, id, nullptr);
    SPDLOG_LOGGER_INFO(log(), "[{}] 启动已放弃: 之后的启动或停止操作已取代它", tag);
    co_return std::unexpected(start_superseded_text(tag));
  };

  const auto& ready = launch.readiness;
  if (ready.alive_wait.count() > 0) {
    if (!co_await pause_unless(ready.alive_wait, give_up)) co_return co_await give_up_now();
    if (group.has_exited()) {
      log_how_it_ended(tag, group);
      const bool own = co_await remove_own_child(slot, id, &ready.exited_text);
      if (!own) co_return std::unexpected(start_superseded_text(tag));
      co_return std::unexpected(ready.exited_text);
    }
  }
  if (ready.port) {
    auto outcome = co_await wait_for_port(group, *ready.port, ready.exited_text, watched, give_up);
    if (outcome.kind == PortOutcome::Kind::GaveUp) co_return co_await give_up_now();
    if (outcome.kind == PortOutcome::Kind::Failed) {
      log_how_it_ended(tag, group);
      const bool own = co_await remove_own_child(slot, id, &outcome.failure);
      // A later start owns the slot now (and maybe the file server's PID file): nothing of it is touched.
      if (!own) co_return std::unexpected(start_superseded_text(tag));
      log_line(spdlog::level::err, ready.port->failed_line, outcome.failure);
      if (launch.after_failed_wait) co_await launch.after_failed_wait();
      co_return std::unexpected(outcome.failure);
    }
    SPDLOG_LOGGER_INFO(log(), "{}", ready.port->ready_line);
  }
  if (!co_await mark_ready(slot, id)) co_return std::unexpected(start_superseded_text(tag));
  SPDLOG_LOGGER_INFO(log(), "[{}] 进程启动成功", tag);
  co_return ServiceResult{};
}

template <class Config>
asio::awaitable<ServiceResult> start_service(ManagerPtr m, const ServiceSpec<Config>& s, Config c,
                                           platform::CancellationToken superseded) {
  SPDLOG_LOGGER_INFO(log(), "{}", s.start_line);
  PendingStart pending(m, s.entry.type);
  auto& slot = ((*m).*(s.slot))();
  if (s.announce) s.announce(c);
  if (s.clear_leftovers) co_await s.clear_leftovers(m);
  auto launch = co_await s.plan(m, c);
  if (!launch) {
    co_await record_failure(slot, launch.error());
    co_return std::unexpected(launch.error());
  }
  co_return co_await run_launch(m, s.tag, s.program, slot, s.port_taken_text, std::move(*launch),
                                std::move(superseded));
}

// ---- the generic stop ----

struct StopOutcome {
  enum class Kind { Exited, WaitFailed, TimedOut } kind;
  platform::ExitStatus status;
};

// Starts ending the child's group, then waits for it at most `seconds`.
asio::awaitable<StopOutcome> end_child(ServiceChild& child, std::uint64_t seconds) {
  child.process.group().start_terminate(kGroupGrace);
  auto r = co_await wait_with_timeout<platform::ExitStatus>(seconds, child.process.wait());
  if (!r) co_return StopOutcome{StopOutcome::Kind::TimedOut, {}};
  if (!r->known()) co_return StopOutcome{StopOutcome::Kind::WaitFailed, *r};
  co_return StopOutcome{StopOutcome::Kind::Exited, *r};
}

asio::awaitable<ServiceResult> stop_service(ManagerPtr m, const StopSpec& s, Slot& slot) {
  SPDLOG_LOGGER_INFO(log(), "{}", s.begin_line);
  {
    auto g = co_await slot.lock();
    auto& held_now = held(g);
    // A stop was asked for: the service reads Stopped afterwards, whatever happened before.
    held_now.failure.reset();
    auto child = take_child(held_now);
    if (!child) {
      if (!s.not_running_line.empty()) SPDLOG_LOGGER_WARN(log(), "{}", s.not_running_line);
    } else {
      auto out = co_await end_child(*child, s.wait_seconds);
      switch (out.kind) {
        case StopOutcome::Kind::Exited:
          if (!s.graceful_line.empty() && out.status.success()) {
            SPDLOG_LOGGER_INFO(log(), "{}", s.graceful_line);
          } else {
            log_line(s.exit_level, s.exit_code_line, out.status.code);
          }
          break;
        case StopOutcome::Kind::WaitFailed:
          log_line(s.trouble_level, s.wait_failed_line, platform::describe(out.status));
          break;
        case StopOutcome::Kind::TimedOut:
          log_line(s.trouble_level, s.timed_out_line);
          break;
      }
      child.reset();
    }
    if (s.after && s.after_holds_slot) co_return co_await s.after(m);
  }
  if (s.after) co_return co_await s.after(m);
  co_return ServiceResult{};
}

// ---- the generic status ----

// The state of a child slot: a child reads Starting until its start saw it ready; one that has
// ended reads Error with how it ended, since only a stop asked for reads Stopped (and a stop takes
// the child out of its slot).
std::pair<ServiceState, std::optional<std::uint32_t>> child_state(ServiceSlot& slot) {
  if (!slot.child) {
    if (slot.failure) return {ServiceState::error(*slot.failure), std::nullopt};
    return {ServiceState::stopped(), std::nullopt};
  }
  auto& child = *slot.child;
  auto ended = child.process.try_wait();
  if (!ended) {
    const auto pid = static_cast<std::uint32_t>(child.process.pid());
    return {child.ready ? ServiceState::running() : ServiceState::starting(), pid};
  }
  if (ended->success() && child.hand_over) {
    // Under the guard a start command that handed over ends with status 0 once the last process it
    // left behind has ended: the service has ended on its own, whatever its daemon's status was.
    if (child.watched) return {ServiceState::error("服务进程已自行结束"), std::nullopt};
    // Without one nothing watches the daemon: the start's word is all there is.
    return {child.ready ? ServiceState::running() : ServiceState::starting(), std::nullopt};
  }
  return {ServiceState::error(platform::describe(*ended)), std::nullopt};
}

// The status entry of the service that `Spec` describes.
template <auto Spec>
asio::awaitable<ServiceInfo> child_status(ManagerPtr m) {
  const auto& s = Spec();
  auto g = co_await ((*m).*(s.slot))().lock();
  auto [state, pid] = child_state(held(g));
  // A start asked for and not ended reads Starting, also before its program runs.
  if (m->start_pending(s.entry.type)) state = ServiceState::starting();
  switch (state.kind()) {
    case ServiceState::Kind::Running: log_line(spdlog::level::debug, s.status.running, pid); break;
    case ServiceState::Kind::Stopped: log_line(spdlog::level::debug, s.status.stopped, pid); break;
    default: log_line(spdlog::level::debug, s.status.other, to_string(state)); break;
  }
  co_return ServiceInfo{s.entry.type, state, s.status.reports_pid ? pid : std::nullopt};
}

// ---- leftovers ----

// Ends `pid` while it still runs the service program `base_name` in a form lookup can start,
// checked again at the moment it is ended.
bool end_service_process(const platform::ProcessTable& table, std::uint32_t pid, std::string_view base_name,
                         const std::vector<fs::path>& roots) {
  auto entry = table.own_process(pid);
  if (!entry) return false;
  auto name = service_program_identity(*entry, base_name, roots);
  return name && table.terminate_program(pid, *name, 2000);
}

// Kills our own processes that run `name` in a form lookup can start.
asio::awaitable<void> kill_leftovers(ManagerPtr m, std::string name, std::string tag) {
  auto table = m->host().processes;
  auto& blocking = *m->host().blocking;
  const auto roots = own_roots(*m, name);
  bool running = co_await is_process_running_async(name, table, roots, blocking);
  if (!running) co_return;
  SPDLOG_LOGGER_WARN(log(), "[{}] 检测到残留 {} 进程，正在终止", tag, name);
  auto pids = co_await find_processes_by_name_async(name, table, roots, blocking);
  if (!pids) co_return;
  for (auto pid : *pids) {
    SPDLOG_LOGGER_INFO(log(), "[{}] 终止残留进程 PID: {}", tag, pid);
    auto end = [table, pid, name, roots] { return end_service_process(*table, pid, name, roots); };
    co_await m->host().blocking->run(std::move(end));
  }
  co_await sleep_for(500ms);
}

// ---- the file server ----

// The old instance is stopped, then a daemon its PID file still names is ended.
asio::awaitable<void> clear_file_server_leftovers(ManagerPtr m) {
  (void)co_await stop_file_server(m);
  co_await sleep_for(300ms);
  bool leftover = co_await file_server_pid_running(m);
  if (!leftover) co_return;
  SPDLOG_LOGGER_WARN(log(), "[FileServer] 检测到残留 brelm-file-server 进程，正在终止");
  SPDLOG_LOGGER_DEBUG(log(), "[FileServer] sidecar 模式优先使用 PID 文件清理残留进程");
  co_await sleep_for(1000ms);
  co_await kill_file_server_from_pid_file(m);
  co_await sleep_for(500ms);
  bool still = co_await file_server_pid_running(m);
  if (still) SPDLOG_LOGGER_ERROR(log(), "[FileServer] 无法清理残留进程，启动可能失败");
}

// node with the package's dist/server.js, when the package sits two levels above bin_path.
std::optional<LaunchPlan> resolve_sidecar_launch(const std::string& bin_path, const platform::Environment& env,
                                                 const platform::FileSystem& disk) {
  fs::path bin(bin_path);
  if (!bin.has_parent_path() || !bin.parent_path().has_parent_path()) return std::nullopt;
  auto package = bin.parent_path().parent_path() / "brelm-file-server";
  auto script = package / "dist" / "server.js";
  if (!disk.exists(script.string())) {
    SPDLOG_LOGGER_WARN(log(), "[FileServer] sidecar 直启解析失败: 未找到 server.js: {}", script.string());
    return std::nullopt;
  }
  auto node = agent_abstraction::find_node(agent_abstraction::NodeUse::file_server_sidecar, {env, disk, {}});
  if (!node) return std::nullopt;
  SPDLOG_LOGGER_INFO(log(), "[FileServer] sidecar 直启模式: node + server.js");
  return LaunchPlan{node->path, {script.string()}};
}

std::vector<std::string> file_server_args(const FileServerConfig& c) {
  return {"start",
          "--env",
          c.env,
          "--port",
          std::to_string(c.port),
          "--INIT_PROJECT_NAME=" + c.project_name,
          "--INIT_PROJECT_DIR=" + c.init_project_dir,
          "--UPLOAD_PROJECT_DIR=" + c.upload_project_dir,
          "--PROJECT_SOURCE_DIR=" + c.project_source_dir,
          "--DIST_TARGET_DIR=" + c.dist_target_dir,
          "--LOG_BASE_DIR=" + c.log_base_dir,
          "--COMPUTER_WORKSPACE_DIR=" + c.computer_workspace_dir,
          "--COMPUTER_LOG_DIR=" + c.computer_log_dir};
}

asio::awaitable<std::expected<Launch, std::string>> plan_file_server(ManagerPtr m, const FileServerConfig& c) {
  SPDLOG_LOGGER_INFO(log(), "[FileServer] 可执行文件路径: {}", c.bin_path);
  SPDLOG_LOGGER_INFO(log(), "[FileServer] 端口: {}", c.port);
  const std::vector<std::string> dirs{c.log_base_dir, c.project_source_dir, c.computer_workspace_dir,
                                      c.computer_log_dir};
  for (const auto& path : dirs) {
    auto err = co_await create_dir(m, path);
    if (err.empty()) {
      SPDLOG_LOGGER_INFO(log(), "[FileServer] 确保目录存在: {}", path);
    } else {
      SPDLOG_LOGGER_WARN(log(), "[FileServer] 创建目录失败 {}: {}", path, err);
    }
  }

  Launch l;
  l.env = m->host().environment();
  l.path = dependencies::append_appdata_npm(l.env);
  auto lookup_env = l.env;
  lookup_env.set("PATH", l.path);
  const auto& disk = *m->host().fs;
  auto sidecar = resolve_sidecar_launch(c.bin_path, l.env, disk);
  if (sidecar) {
    l.plan = std::move(*sidecar);
  } else {
    l.plan = plan_direct_launch(c.bin_path, file_server_args(c), launch_context(*m, lookup_env));
    SPDLOG_LOGGER_WARN(log(), "[FileServer] sidecar 直启解析失败，回退旧 CLI start 模式");
  }
  if (refuse_file_server_launch(l.plan.program, disk, lookup_env)) {
    auto text = fmt::format("[FileServer] 硬防线触发：禁止不安全启动链路。bin_path={} resolved={} args={}", c.bin_path,
                            l.plan.program, format_command_line(l.plan.args));
    SPDLOG_LOGGER_ERROR(log(), "{}", text);
    co_return std::unexpected(text);
  }
  SPDLOG_LOGGER_INFO(log(), "[FileServer] 实际启动命令: program={} args={}", l.plan.program,
                     format_command_line(l.plan.args));

  l.extra_env = {{"NODE_ENV", c.env},
                 {"PORT", std::to_string(c.port)},
                 {"INIT_PROJECT_NAME", c.project_name},
                 {"INIT_PROJECT_DIR", c.init_project_dir},
                 {"UPLOAD_PROJECT_DIR", c.upload_project_dir},
                 {"PROJECT_SOURCE_DIR", c.project_source_dir},
                 {"DIST_TARGET_DIR", c.dist_target_dir},
                 {"LOG_BASE_DIR", c.log_base_dir},
                 {"COMPUTER_WORKSPACE_DIR", c.computer_workspace_dir},
                 {"COMPUTER_LOG_DIR", c.computer_log_dir}};
  // The file server keeps its PID file in <TEMP>/brelm-file-server: TEMP is the private runtime
  // folder the program reads that file from. Its other temporary files stay where they went
  // before (TMPDIR, which Node.js asks before TEMP).
  const auto runtime = platform::runtime_dir(l.env);
  // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
  auto ensure = [runtime] { return platform::ensure_private_dir(runtime); };
  auto fit = co_await m->host().blocking->run(std::move(ensure));
  if (fit) {
    l.extra_env.emplace_back("TEMP", runtime.string());
    if (!l.env.get_non_empty("TMPDIR")) l.extra_env.emplace_back("TMPDIR", platform::temp_dir(l.env).string());
  } else {
    SPDLOG_LOGGER_WARN(log(), "[FileServer] 运行目录不可用，文件服务的 PID 文件将无法读取: {}", fit.error().message);
  }
  l.capture_output = c.capture_output_to_log;
  l.port = c.port;
  l.readiness.exited_text = "[FileServer] 进程启动后立即退出，请检查配置或 brelm-file-server 可执行文件";
  l.readiness.port = Readiness::PortWait{
      .host = "127.0.0.1",
      .port = c.port,
      .limit = 10s,
      .attempt = 500ms,
      .pause = 100ms,
      .timeout_text = fmt::format("文件服务端口就绪超时: 等待 {}s 后 127.0.0.1:{} 仍未就绪", 10, c.port),
      .ready_line = fmt::format("Port {} is ready", c.port),
      .failed_line = "[FileServer] 端口就绪检查失败: {}",
      .hand_over = true,
  };
  // A daemon the start left behind is ended the way it was started.
  if (sidecar) {
    l.after_failed_wait = [m]() -> asio::awaitable<void> { co_await kill_file_server_from_pid_file(m); };
  } else {
    l.after_failed_wait = [m, bin = c.bin_path]() -> asio::awaitable<void> {
      (void)co_await run_command_with_timeout(m, bin, std::vector<std::string>(1, std::string("stop")), 5);
    };
  }
  co_return l;
}

// A daemon the PID file still names is ended, also when the slot was empty.
asio::awaitable<ServiceResult> after_file_server_stop(ManagerPtr m) {
  SPDLOG_LOGGER_INFO(log(), "[FileServer] 清理残留 PID 进程（如存在）...");
  co_await sleep_for(1000ms);
  co_await kill_file_server_from_pid_file(m);
  co_await sleep_for(500ms);
  bool survived = co_await file_server_pid_running(m);
  if (survived) {
    SPDLOG_LOGGER_ERROR(log(), "[FileServer] 无法停止 daemon 进程");
    co_return std::unexpected(std::string("Failed to stop brelm-file-server daemon"));
  }
  SPDLOG_LOGGER_INFO(log(), "[FileServer] 文件服务已完全停止");
  co_return ServiceResult{};
}

// ---- the LAN proxy client ----

asio::awaitable<void> clear_lanproxy_leftovers(ManagerPtr m) {
  co_await kill_leftovers(m, std::string("brelm-lanproxy"), std::string("Lanproxy"));
}

asio::awaitable<std::expected<Launch, std::string>> plan_lanproxy(ManagerPtr m, const LanproxyConfig& c) {
  const auto masked = shared_types::mask_secret(c.client_key);
  SPDLOG_LOGGER_INFO(log(), "[Lanproxy] 可执行文件路径: {}", c.bin_path);
  SPDLOG_LOGGER_INFO(log(), "[Lanproxy] 服务器地址: {}:{}", c.server_host, c.server_port);
  SPDLOG_LOGGER_INFO(log(), "[Lanproxy] 客户端密钥: {}", masked);
  SPDLOG_LOGGER_INFO(log(), "[Lanproxy] 启动命令: {} -s {} -p {} -k {} --ssl=true", c.bin_path, c.server_host,
                     c.server_port, masked);
  Launch l;
  l.env = m->host().environment();
  l.path = dependencies::append_appdata_npm(l.env);
  l.plan = LaunchPlan{c.bin_path,
                      {"-s", c.server_host, "-p", std::to_string(c.server_port), "-k", c.client_key, "--ssl=true"}};
  l.secrets = {c.client_key};
  l.readiness.alive_wait = 500ms;
  l.readiness.exited_text = "[Lanproxy] 进程启动后立即退出，请检查配置";
  co_return l;
}

// ---- the MCP proxy ----

// Secret members of the MCP configuration (API keys in an MCP server's env; the rule of
// shared_types::is_secret_entry_name) are masked, and so are the values after secret-looking flags
// in argument lists (--token X, --api-key=X) and credentials inside URLs anywhere.
// False when the document nests deeper than a configuration ever does: it is then not walked.
bool mask_json_secrets(nlohmann::json& doc, int depth = 0) {
  if (depth > 64) return false;
  if (doc.is_object()) {
    for (auto& [name, value] : doc.items()) {
      if (value.is_string() && shared_types::is_secret_entry_name(name)) {
        value = shared_types::mask_secret(value.get<std::string>());
      } else if (!mask_json_secrets(value, depth + 1)) {
        return false;
      }
    }
  } else if (doc.is_array()) {
    std::vector<std::string> texts;
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < doc.size(); ++i) {
      if (doc[i].is_string()) {
        texts.push_back(doc[i].get<std::string>());
        at.push_back(i);
      } else if (!mask_json_secrets(doc[i], depth + 1)) {
        return false;
      }
    }
    auto masked = shared_types::mask_args(texts);
    for (std::size_t k = 0; k < at.size(); ++k) doc[at[k]] = std::move(masked[k]);
  } else if (doc.is_string()) {
    doc = shared_types::mask_text(doc.get<std::string>());
  }
  return true;
}

// The secrets the MCP configuration hands the proxy (secret-named members, values after
// secret-named flags, the credentials of "Bearer X"), so that its output shows none of them even
// printed bare (shared_types::add_given_secret).
void collect_json_secrets(const nlohmann::json& doc, std::vector<std::string>& out, int depth = 0) {
  if (depth > 64) return;
  if (doc.is_object()) {
    for (const auto& [name, value] : doc.items()) {
      if (value.is_string() && shared_types::is_secret_entry_name(name)) {
        shared_types::add_given_secret(out, value.get<std::string>());
      } else {
        collect_json_secrets(value, out, depth + 1);
      }
    }
  } else if (doc.is_array()) {
    // The texts of a list are an argument list, as mask_json_secrets takes them.
    std::vector<std::string> texts;
    for (const auto& item : doc) {
      if (item.is_string()) {
        texts.push_back(item.get<std::string>());
      } else {
        collect_json_secrets(item, out, depth + 1);
      }
    }
    shared_types::add_argument_secrets(out, texts);
  }
}

std::string config_log_form(const std::string& config_json) {
  auto doc = nlohmann::json::parse(config_json, nullptr, false);
  if (doc.is_discarded()) return fmt::format("<{} bytes, not JSON>", config_json.size());
  if (!mask_json_secrets(doc)) return fmt::format("<{} bytes, nested too deeply to show>", config_json.size());
  return doc.dump();
}

void announce_mcp_proxy(const McpProxyConfig& c) {
  SPDLOG_LOGGER_INFO(log(), "[McpProxy] 配置: bin_path={}, port={}, host={}, config_json={}, node_bin_path={}, log_dir={}",
                     c.bin_path, c.port, c.host, config_log_form(c.config_json), c.node_bin_path,
                     c.log_dir);
}

asio::awaitable<void> clear_mcp_proxy_leftovers(ManagerPtr m) {
  SPDLOG_LOGGER_INFO(log(), "[McpProxy] 开始清理残留进程...");
  co_await kill_chrome_devtools_leftovers(m);
  auto table = m->host().processes;
  // The default configuration starts this server through npx: it runs from npx's cache.
  auto roots = own_roots(*m, "chrome-devtools-mcp");
  for (auto& root : npx_package_roots(m->host().environment())) roots.push_back(std::move(root));
  auto pids =
      co_await find_processes_by_name_async(std::string("chrome-devtools-mcp"), table, roots, *m->host().blocking);
  if (pids) {
    for (auto pid : *pids) {
      SPDLOG_LOGGER_WARN(log(), "[McpProxy] 终止残留 chrome-devtools-mcp 进程 PID: {}", pid);
      auto end = [table, pid, roots] { return end_service_process(*table, pid, "chrome-devtools-mcp", roots); };
      bool ended = co_await m->host().blocking->run(std::move(end));
      if (!ended) {
        SPDLOG_LOGGER_WARN(log(), "[McpProxy] 终止进程 {} 失败: {}", pid, "process is gone or no longer the same program");
      }
    }
    co_await sleep_for(500ms);
  }
  co_await kill_leftovers(m, std::string("mcp-proxy"), std::string("McpProxy"));
  SPDLOG_LOGGER_INFO(log(), "[McpProxy] 残留进程清理完成");
}

// The MCP proxy's default server opens a visible browser: it needs the user's desktop session.
std::vector<std::pair<std::string, std::string>> desktop_session_env(const platform::Environment& env) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
    if (auto value = env.get(name)) out.emplace_back(name, *value);
  }
  return out;
}

asio::awaitable<std::expected<Launch, std::string>> plan_mcp_proxy(ManagerPtr m, const McpProxyConfig& c) {
  SPDLOG_LOGGER_INFO(log(), "[McpProxy] 可执行文件路径: {}", c.bin_path);
  SPDLOG_LOGGER_INFO(log(), "[McpProxy] 监听地址: {}:{}", c.host, c.port);
  if (c.log_dir) SPDLOG_LOGGER_INFO(log(), "[McpProxy] 日志目录: {}", *c.log_dir);

  Launch l;
  l.env = m->host().environment();
  l.path = dependencies::append_appdata_npm(l.env);
  if (c.node_bin_path && !c.node_bin_path->empty()) {
    SPDLOG_LOGGER_INFO(log(), "[McpProxy] 添加 Node.js bin 到 PATH 最前面: {}", *c.node_bin_path);
    l.path = *c.node_bin_path + std::string(1, platform::kPathListSeparator) + l.path;
  }

  std::vector<std::string> args{"proxy", "--port", std::to_string(c.port), "--host", c.host, "--config", c.config_json};
  if (c.log_dir) {
    auto dir = std::string(platform::trim(*c.log_dir));
    if (!dir.empty()) {
      auto err = co_await create_dir(m, dir);
      if (!err.empty()) SPDLOG_LOGGER_WARN(log(), "[McpProxy] 创建日志目录失败 {}: {}", dir, err);
      args.push_back("--log-dir");
      args.push_back(dir);
    }
  }

  auto plan_env = l.env;
  plan_env.set("PATH", l.path);
  l.plan = plan_direct_launch(c.bin_path, args, launch_context(*m, plan_env));
  // The configuration may carry MCP servers' secrets: it is logged with them masked.
  auto shown = l.plan.args;
  for (auto& a : shown) {
    if (a == c.config_json) a = config_log_form(a);
  }
  SPDLOG_LOGGER_INFO(log(), "[McpProxy] 实际启动命令: program={} args={}", l.plan.program, format_command_line(shown));

  l.extra_env = desktop_session_env(l.env);
  if (auto doc = nlohmann::json::parse(c.config_json, nullptr, false); !doc.is_discarded()) {
    collect_json_secrets(doc, l.secrets);
  }
  l.port = c.port;
  l.readiness.alive_wait = 500ms;
  l.readiness.exited_text = "[McpProxy] 进程启动后立即退出，请检查配置或 mcp-proxy 可执行文件";
  const std::string probe_host = c.host == "0.0.0.0" ? std::string("127.0.0.1") : c.host;
  const auto address = fmt::format("{}:{}", probe_host, c.port);
  l.readiness.port = Readiness::PortWait{
      .host = probe_host,
      .port = c.port,
      .limit = c.ready_limit,
      .attempt = 700ms,
      .pause = 500ms,
      .timeout_text = fmt::format("MCP Proxy 健康检查超时: 等待 {}s 后 {} 仍未就绪", c.ready_limit.count(), address),
      .ready_line = fmt::format("[McpProxy] 服务就绪 (port {})", c.port),
      .failed_line = "[McpProxy] 健康检查失败: {}",
  };
  co_return l;
}

asio::awaitable<ServiceResult> after_mcp_proxy_stop(ManagerPtr m) {
  co_await kill_chrome_devtools_leftovers(m);
  co_return ServiceResult{};
}

}  // namespace

// ---- the table ----

const ServiceSpec<FileServerConfig>& file_server_service() {
  static const ServiceSpec<FileServerConfig> spec{
      .entry = {ServiceType::BrelmFileServer, "文件服务", "停止文件服务 (brelm-file-server)...", &stop_file_server,
                &child_status<&file_server_service>},
      .tag = "FileServer",
      .program = "brelm-file-server",
      .slot = &ServiceManager::file_server_slot,
      .start_line = "[FileServer] ========== 启动文件服务 ==========",
      .clear_leftovers = &clear_file_server_leftovers,
      .plan = &plan_file_server,
      .port_taken_text = "[FileServer] 端口 {} 已被其他程序占用，无法启动文件服务",
      // Its start command may hand over to a daemon: the child's pid is not the server's.
      .status = {.running = "[Services] 文件服务运行中",
                 .stopped = "[Services] 文件服务已停止",
                 .other = "[Services] 文件服务状态: {}",
                 .reports_pid = false},
      .stop =
          {
              .begin_line = "[FileServer] ========== 停止文件服务 ==========",
              .not_running_line = {},
              .wait_seconds = 2,
              .exit_level = spdlog::level::debug,
              .graceful_line = {},
              .exit_code_line = "[FileServer] Start process exited with status: {}",
              .trouble_level = spdlog::level::debug,
              .wait_failed_line = "[FileServer] Error waiting for start process: {}",
              .timed_out_line = "[FileServer] Start process wait timed out",
              .after = &after_file_server_stop,
          },
  };
  return spec;
}

const ServiceSpec<LanproxyConfig>& lanproxy_service() {
  static const ServiceSpec<LanproxyConfig> spec{
      .entry = {ServiceType::BrelmLanproxy, "代理服务", "停止代理服务 (brelm-lanproxy)...", &stop_lanproxy,
                &child_status<&lanproxy_service>},
      .tag = "Lanproxy",
      .program = "brelm-lanproxy",
      .slot = &ServiceManager::lanproxy_slot,
      .start_line = "[Lanproxy] ========== 启动代理服务 ==========",
      .clear_leftovers = &clear_lanproxy_leftovers,
      .plan = &plan_lanproxy,
      .port_taken_text = {},  // it listens on no port of ours
      .status = {.running = "[Services] 代理服务运行中, PID: {}",
                 .stopped = "[Services] 代理服务已停止",
                 .other = "[Services] 代理服务状态: {}"},
      .stop =
          {
              .begin_line = "Stopping brelm-lanproxy...",
              .not_running_line = "brelm-lanproxy is not running",
              .wait_seconds = 5,
              .graceful_line = "brelm-lanproxy stopped gracefully",
              .exit_code_line = "brelm-lanproxy stopped with exit code: {}",
              .wait_failed_line = "Error waiting for brelm-lanproxy: {}",
              .timed_out_line = "brelm-lanproxy stop timed out, process may still be terminating",
          },
  };
  return spec;
}

const ServiceSpec<McpProxyConfig>& mcp_proxy_service() {
  static const ServiceSpec<McpProxyConfig> spec{
      .entry = {ServiceType::McpProxy, "MCP Proxy ", "停止 MCP Proxy 服务...", &stop_mcp_proxy,
                &child_status<&mcp_proxy_service>},
      .tag = "McpProxy",
      .program = "mcp-proxy",
      .slot = &ServiceManager::mcp_proxy_slot,
      .start_line = "[McpProxy] ========== 启动 MCP Proxy 服务 ==========",
      .announce = &announce_mcp_proxy,
      .clear_leftovers = &clear_mcp_proxy_leftovers,
      .plan = &plan_mcp_proxy,
      .port_taken_text = "[McpProxy] 端口 {} 已被其他程序占用，无法启动 MCP Proxy",
      .status = {.running = "[Services] MCP Proxy 运行中, PID: {}",
                 .stopped = "[Services] MCP Proxy 已停止",
                 .other = "[Services] MCP Proxy 状态: {}"},
      .stop =
          {
              .begin_line = "[McpProxy] 正在停止 MCP Proxy...",
              .not_running_line = "[McpProxy] MCP Proxy is not running",
              .wait_seconds = 5,
              .graceful_line = "[McpProxy] MCP Proxy stopped gracefully",
              .exit_code_line = "[McpProxy] MCP Proxy stopped with exit code: {}",
              .wait_failed_line = "[McpProxy] Error waiting for mcp-proxy: {}",
              .timed_out_line = "[McpProxy] MCP Proxy stop timed out",
              // The browser of its default server is ended before another start can take the slot.
              .after = &after_mcp_proxy_stop,
              .after_holds_slot = true,
          },
  };
  return spec;
}

// ---- the named entries ----

asio::awaitable<ServiceResult> start_file_server(ManagerPtr m, FileServerConfig c, platform::CancellationToken superseded) {
  return start_service(std::move(m), file_server_service(), std::move(c), std::move(superseded));
}
asio::awaitable<ServiceResult> start_lanproxy(ManagerPtr m, LanproxyConfig c, platform::CancellationToken superseded) {
  return start_service(std::move(m), lanproxy_service(), std::move(c), std::move(superseded));
}
asio::awaitable<ServiceResult> start_mcp_proxy(ManagerPtr m, McpProxyConfig c, platform::CancellationToken superseded) {
  return start_service(std::move(m), mcp_proxy_service(), std::move(c), std::move(superseded));
}

asio::awaitable<void> note_start_failure(ManagerPtr m, ServiceType type, std::string text) {
  switch (type) {
    case ServiceType::Veltra: m->set_agent_runner_failure(failure_in_words(text)); co_return;
    case ServiceType::BrelmFileServer: co_await record_failure(m->file_server_slot(), text); co_return;
    case ServiceType::BrelmLanproxy: co_await record_failure(m->lanproxy_slot(), text); co_return;
    case ServiceType::McpProxy: co_await record_failure(m->mcp_proxy_slot(), text); co_return;
  }
}

asio::awaitable<ServiceResult> stop_file_server(ManagerPtr m) {
  auto& slot = m->file_server_slot();
  return stop_service(std::move(m), file_server_service().stop, slot);
}
asio::awaitable<ServiceResult> stop_lanproxy(ManagerPtr m) {
  auto& slot = m->lanproxy_slot();
  return stop_service(std::move(m), lanproxy_service().stop, slot);
}
asio::awaitable<ServiceResult> stop_mcp_proxy(ManagerPtr m) {
  auto& slot = m->mcp_proxy_slot();
  return stop_service(std::move(m), mcp_proxy_service().stop, slot);
}

}  // namespace brelm::brelm_agent_core::services
