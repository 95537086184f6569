/*
 * Gathers the service manager's shared work: the check that refuses an unsafe file-server launch,
 * string forms of service types and states, the service marks that end leftover processes carrying
 * their environment variable, the manager's host defaults and its per-service counters, the TCP
 * probe, and the walks that query or stop every service. The manager's mutex guards the PID-file
 * notes, output budgets, pending-start counters and the runner's failure text, each created or
 * changed only under it. Agent-runner status, stop and start all take the runner slot's lock, so
 * they run one at a time. Table scans, PID-file reads and process termination run on the host's
 * blocking pool, never on the calling executor.
 */
#include <brelm_agent_core/services/service_manager.hpp>

#include <brelm_agent_core/dependencies/path_env.hpp>
#include <brelm_agent_core/services/launch_plan.hpp>
#include <brelm_agent_core/services/process_helpers.hpp>
#include <brelm_agent_core/services/service_table.hpp>
#include <platform/exec_lookup.hpp>
#include <platform/log_target.hpp>
#include <platform/text.hpp>

#include <spdlog/logger.h>
#include <platform/run_command.hpp>
#include <shared_types/debug_form.hpp>
#include <shared_types/masking.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <random>
#include <utility>

namespace brelm::brelm_agent_core::services {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::shared_ptr<spdlog::logger> log() { return platform::target_logger(kServiceLogTarget); }

// Suspends only the calling coroutine, on its own executor, for `d`.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

namespace {

// Whether the PID file's process is the file server, in any form lookup can start. Gives the
// name to verify it by when ending it.
std::optional<std::string> file_server_identity(const platform::ProcessEntry& e, const std::vector<fs::path>& roots) {
  return service_program_identity(e, "brelm-file-server", roots);
}

}  // namespace

// Refuses in two layers: the name rules of is_unsafe_file_server_launch, then, only for a program
// whose file name is exactly "brelm-file-server", a look at its "#!" line, since a companion that
// is really a shell script would launch through a shell.
bool refuse_file_server_launch(const std::string& program, const platform::FileSystem& disk,
                               const platform::Environment& env) {
  if (is_unsafe_file_server_launch(program)) return true;
  if (fs::path(program).filename() != "brelm-file-server") return false;
  // A program holding a slash is taken as the path given; a bare name is looked up along env's
  // PATH, an unset PATH counting as empty.
  auto path = program.find('/') != std::string::npos
                  ? std::optional<fs::path>(program)
                  : platform::find_executable(program, env.get("PATH").value_or(""));
  if (!path) return false;  // nothing to start; the spawn reports it
  // Only the "#!" line matters; the program itself may be any size.
  auto text = disk.read_head(path->string(), kShebangHeadBytes);
  // An unreadable file, or one without a "#!" start, is a binary or nothing to judge, so it is not
  // refused.
  if (!text || !text->starts_with("#!")) return false;
  // The first line only; with no line feed in the head, find gives npos and substr keeps the whole
  // head.
  auto line = std::string_view(*text).substr(0, text->find('\n'));
  // A shell counts when "/" or a blank comes before its name and the line ends or a blank or CR
  // follows: "#!/bin/sh" finds "/sh" at 2 with after 5 == size, refused; "#!/usr/bin/env bash -e"
  // finds " bash" followed by a blank, refused; "#!/bin/shell" is followed by 'e', so not by "sh".
  for (std::string_view shell : {"sh", "bash", "dash", "zsh", "ksh"}) {
    for (std::string_view form : {"/", " "}) {
      auto at = line.find(std::string(form) + std::string(shell));
      if (at == std::string_view::npos) continue;
      auto after = at + form.size() + shell.size();
      if (after == line.size() || line[after] == ' ' || line[after] == '\r') return true;
    }
  }
  return false;
}

// ---- vocabulary ----

std::string to_string(ServiceType type) {
  switch (type) {
    case ServiceType::BrelmFileServer: return "BrelmFileServer";
    case ServiceType::BrelmLanproxy: return "BrelmLanproxy";
    case ServiceType::Veltra: return "Veltra";
    case ServiceType::McpProxy: return "McpProxy";
  }
  // Reached only by a value outside the four enumerators, such as an integer cast into
  // ServiceType.
  return "Unknown";
}

std::string to_string(const ServiceState& state) {
  switch (state.kind()) {
    case ServiceState::Kind::Stopped: return "Stopped";
    case ServiceState::Kind::Running: return "Running";
    case ServiceState::Kind::Starting: return "Starting";
    case ServiceState::Kind::Stopping: return "Stopping";
    // The error text is quoted by debug_quote, so blanks or control characters in it cannot blur
    // the log line.
    case ServiceState::Kind::Error: return "Error(" + shared_types::debug_quote(state.error_text()) + ")";
  }
  return "Stopped";
}

// ---- service marks ----

ServiceMark::ServiceMark(std::string tag) : tag_(std::move(tag)) {
  // The token is four random_device draws, each written as hex padded to eight digits.
  std::random_device random;
  for (int i = 0; i < 4; ++i) token_ += fmt::format("{:08x}", random());
}

// The source's token is left empty, so its destructor's end_carriers returns at once and ends
// nothing.
ServiceMark::ServiceMark(ServiceMark&& o) noexcept
    : tag_(std::move(o.tag_)), token_(std::exchange(o.token_, std::string())) {}

ServiceMark& ServiceMark::operator=(ServiceMark&& o) noexcept {
  if (this != &o) {
    // This mark's own carriers are ended before it takes the other's token, or they would lose
    // their only mark; self-assignment is skipped, so a mark never clears its own token.
    end_carriers();
    tag_ = std::move(o.tag_);
    token_ = std::exchange(o.token_, std::string());
  }
  return *this;
}

ServiceMark::~ServiceMark() { end_carriers(); }

// The name and value a child's environment gets; after a move the value is empty.
std::pair<std::string, std::string> ServiceMark::variable() const {
  return {std::string(kServiceMarkVariable), token_};
}

void ServiceMark::end_carriers() {
  // The token is exchanged out before the kill, so a second call (move-assign, then destructor)
  // ends nothing twice; the kill looks for the exact "NAME=token" entry, with a 5 s limit, and
  // only a count above zero is logged.
  if (token_.empty()) return;
  const auto entry = std::string(kServiceMarkVariable) + "=" + std::exchange(token_, std::string());
  const auto ended = platform::kill_processes_with_environment(entry, std::chrono::seconds(5));
  if (ended > 0) SPDLOG_LOGGER_WARN(log(), "[{}] 已结束脱离服务进程树的残留进程 {} 个", tag_, ended);
}

// ---- manager ----

ServiceHost system_service_host(asio::any_io_executor ex) {
  // Leaves blocking and tasks unset, for the ServiceManager constructor to fill; exe_dir stays
  // default when /proc/self/exe cannot be read.
  ServiceHost host;
  host.executor = std::move(ex);
  host.environment = [] { return platform::Environment::capture(); };
  host.processes = platform::system_process_table();
  host.fs = &platform::real_file_system();
  std::error_code ec;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) host.exe_dir = self.parent_path();
  return host;
}

ServiceManager::ServiceManager(ServiceHost host, FileServerConfig file_server, std::optional<LanproxyConfig> lanproxy,
                               McpProxyConfig mcp_proxy)
    : host_(std::move(host)),
      file_server_config_(std::make_shared<const FileServerConfig>(std::move(file_server))),
      lanproxy_config_(std::make_shared<const LanproxyConfig>(lanproxy.value_or(LanproxyConfig{}))),
      mcp_proxy_config_(std::make_shared<const McpProxyConfig>(std::move(mcp_proxy))) {
  // Each host part left empty gets the system default, so a test host may supply only what it
  // replaces; an absent lanproxy config has already become a default LanproxyConfig above.
  if (!host_.environment) host_.environment = [] { return platform::Environment::capture(); };
  if (!host_.processes) host_.processes = platform::system_process_table();
  if (!host_.fs) host_.fs = &platform::real_file_system();
  if (!host_.blocking) host_.blocking = std::make_shared<platform::BlockingPool>(2);
  if (!host_.tasks) host_.tasks = std::make_shared<platform::TaskOwner>(host_.executor, "service output");
}

std::shared_ptr<PidFileNotes> ServiceManager::pid_file_notes() {
  std::lock_guard lock(mu_);
  // Created once on first ask and shared, so blocking-pool work holding it keeps the notes alive
  // after the manager call returns.
  if (!pid_file_notes_) pid_file_notes_ = std::make_shared<PidFileNotes>();
  return pid_file_notes_;
}

std::shared_ptr<OutputBudget> ServiceManager::output_budget(std::string_view tag) {
  std::lock_guard lock(mu_);
  auto at = budgets_.find(tag);
  // One budget per tag, made on first ask: every start of the same service gets the same budget,
  // so its log allowance is shared across restarts.
  if (at == budgets_.end()) at = budgets_.emplace(std::string(tag), std::make_shared<OutputBudget>(std::string(tag))).first;
  return at->second;
}

void ServiceManager::set_agent_runner_failure(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  agent_runner_failure_ = std::move(text);
}

std::optional<std::string> ServiceManager::agent_runner_failure() const {
  std::lock_guard lock(mu_);
  return agent_runner_failure_;
}

void ServiceManager::start_asked(ServiceType type) {
  std::lock_guard lock(mu_);
  // Counts are kept per type by the enum's underlying value, so overlapping starts of one service
  // each add one.
  ++pending_starts_[std::to_underlying(type)];
}

void ServiceManager::start_ended(ServiceType type) {
  std::lock_guard lock(mu_);
  auto& n = pending_starts_[std::to_underlying(type)];
  // An end without a matching ask is ignored, so the count never wraps below zero.
  if (n > 0) --n;
}

bool ServiceManager::start_pending(ServiceType type) const {
  std::lock_guard lock(mu_);
  return pending_starts_[std::to_underlying(type)] > 0;
}

PendingStart::PendingStart(ManagerPtr manager, ServiceType type) : manager_(std::move(manager)), type_(type) {
  // A null manager counts nothing and its end() does nothing.
  if (manager_) manager_->start_asked(type_);
}

void PendingStart::end() {
  // The manager is exchanged out first, so a second end() never lowers the count twice.
  if (auto m = std::exchange(manager_, nullptr)) m->start_ended(type_);
}

std::string start_superseded_text(std::string_view tag) {
  return fmt::format("[{}] 启动已被之后的启动或停止操作取代，本次启动的进程已结束", tag);
}

std::map<std::string, std::string> service_child_env(const platform::Environment& env, std::string path,
                                                     const std::vector<std::pair<std::string, std::string>>& extra) {
  std::map<std::string, std::string> out;
  // Order sets precedence: whitelist first, then PATH replaced by `path`, then `extra`, each
  // insert_or_assign overriding the one before; an `extra` PATH would win over `path`.
  for (auto& [name, value] : dependencies::child_env_whitelist(env)) out.insert_or_assign(name, value);
  out.insert_or_assign("PATH", std::move(path));
  for (auto& [name, value] : extra) out.insert_or_assign(name, value);
  return out;
}

asio::awaitable<bool> probe_tcp(std::string host, std::uint16_t port, std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  // Host and port are parameters, which the coroutine frame copies, not lambda captures, which
  // would die with the temporary lambda.
  auto attempt = [](asio::any_io_executor e, std::string h, std::uint16_t p) -> asio::awaitable<bool> {
    asio::ip::tcp::resolver resolver(e);
    boost::system::error_code ec;
    auto results = co_await resolver.async_resolve(h, std::to_string(p), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    asio::ip::tcp::socket socket(e);
    co_await asio::async_connect(socket, results, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    socket.close(ec);
    co_return true;
  };
  asio::steady_timer timer(ex, timeout);
  // The attempt races the timer and the loser is cancelled; true only when the attempt finished
  // first and connected, so a timeout or any resolve or connect error gives false.
  auto r = co_await (attempt(ex, std::move(host), port) || timer.async_wait(asio::use_awaitable));
  co_return r.index() == 0 && std::get<0>(r);
}

// ---- the walks over all services ----

namespace {

// The runner runs in this process: it has no pid of its own.
asio::awaitable<ServiceInfo> agent_runner_status(ManagerPtr m) {
  // Running needs a started runner in the slot; with an empty slot a recorded failure shows as
  // Error; a runner present but not started reads Stopped, failure unread; a pending start
  // overrides all of these with Starting.
  auto g = co_await m->agent_runner_slot().lock();
  auto state = *g && **g && (**g)->is_started() ? ServiceState::running() : ServiceState::stopped();
  if (!(*g && **g)) {
    if (auto failure = m->agent_runner_failure()) state = ServiceState::error(std::move(*failure));
  }
  if (m->start_pending(ServiceType::Veltra)) state = ServiceState::starting();
  SPDLOG_LOGGER_DEBUG(log(), "[Services] Agent 服务状态: {}", to_string(state));
  co_return ServiceInfo{ServiceType::Veltra, state, std::nullopt};
}

}  // namespace

const ServiceEntry& service_entry(ServiceType type) {
  // Built once on first call; the other three entries come from their own service tables.
  static const ServiceEntry agent_runner{
      .type = ServiceType::Veltra,
      .name = "Agent 服务",
      .stop_step = "停止 Agent 服务 (veltra)...",
      .stop = &stop_agent_runner,
      .status = &agent_runner_status,
  };
  switch (type) {
    case ServiceType::BrelmFileServer: return file_server_service().entry;
    case ServiceType::BrelmLanproxy: return lanproxy_service().entry;
    case ServiceType::Veltra: return agent_runner;
    case ServiceType::McpProxy: return mcp_proxy_service().entry;
  }
  // A value outside the enumerators is undefined here, unlike to_string's fallback.
  std::unreachable();
}

std::span<const ServiceEntry* const, kServiceTypeCount> service_entries() {
  // The stop order: runner first, then file server, lanproxy and MCP proxy.
  static const auto entries = std::to_array<const ServiceEntry*>(
      {&service_entry(ServiceType::Veltra), &service_entry(ServiceType::BrelmFileServer),
       &service_entry(ServiceType::BrelmLanproxy), &service_entry(ServiceType::McpProxy)});
  return entries;
}

asio::awaitable<std::vector<ServiceInfo>> get_services_status(ManagerPtr m) {
  std::vector<ServiceInfo> out;
  // Walks indices from 0, cast to ServiceType, so status comes in enum order, not the stop order
  // of service_entries.
  for (std::size_t i = 0; i < kServiceTypeCount; ++i) {
    out.push_back(co_await service_entry(static_cast<ServiceType>(i)).status(m));
  }
  co_return out;
}

// A step that fails is logged and the next one still runs.
asio::awaitable<ServiceResult> stop_all_services(ManagerPtr m) {
  const auto entries = service_entries();
  SPDLOG_LOGGER_INFO(log(), "[Services] ========== 停止所有服务 ==========");
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = *entries[i];
    SPDLOG_LOGGER_INFO(log(), "[Services] {}/{} {}", i + 1, entries.size(), entry.stop_step);
    auto stopped = co_await entry.stop(m);
    if (stopped) {
      SPDLOG_LOGGER_INFO(log(), "[Services]   - {}已停止", entry.name);
    } else {
      SPDLOG_LOGGER_WARN(log(), "[Services]   - {}停止失败: {}", entry.name, stopped.error());
    }
  }
  SPDLOG_LOGGER_INFO(log(), "[Services] ========== 所有服务停止完成 ==========");
  // Failures of steps are only logged; the returned ServiceResult{} carries none of them.
  co_return ServiceResult{};
}

// ---- stops ----

asio::awaitable<ServiceResult> stop_agent_runner(ManagerPtr m) {
  SPDLOG_LOGGER_INFO(log(), "[Veltra] 正在停止 Agent Runner...");
  auto g = co_await m->agent_runner_slot().lock();
  m->set_agent_runner_failure(std::nullopt);  // a stop asked for: Stopped
  if (!*g || !**g) {
    SPDLOG_LOGGER_INFO(log(), "[Veltra] Agent Runner 未运行");
  } else {
    co_await (**g)->stop();
    SPDLOG_LOGGER_INFO(log(), "[Veltra] Agent Runner 已停止");
  }
  // The slot is emptied in both branches, and the failure was cleared above, so status reads
  // Stopped after a stop.
  g->reset();
  co_return ServiceResult{};
}

// Finds our processes with the chrome-devtools-mcp profile text in an argument on the blocking
// pool, then ends them one by one, each ended by the exe name it was found with, so a PID reused
// by another program is left alone.
asio::awaitable<void> kill_chrome_devtools_leftovers(ManagerPtr m) {
  auto table = m->host().processes;
  // Chrome started by chrome-devtools-mcp keeps its profile in .../chrome-devtools-mcp/chrome-profile
  // (chrome-profile-<channel> for other channels): any command line that holds that text.
  auto scan = [table] {
    constexpr std::string_view kProfile = "chrome-devtools-mcp/chrome-profile";
    std::vector<std::pair<std::uint32_t, std::string>> found;
    for (auto& e : table->own_processes()) {
      // A process with no known executable name could not be ended by name, so it is never a
      // target.
      if (e.exe_name.empty()) continue;
      for (auto& a : e.argv) {
        if (a.find(kProfile) == std::string::npos) continue;
        found.emplace_back(e.pid, e.exe_name);
        break;
      }
    }
    return found;
  };
  auto targets = co_await m->host().blocking->run(std::move(scan));
  for (auto& [pid, exe] : targets) {
    SPDLOG_LOGGER_WARN(log(), "[McpProxy] 终止残留 Chrome 进程 PID: {}", pid);
    auto end = [table, pid, exe] { return table->terminate_program(pid, exe, 2000); };
    bool ended = co_await m->host().blocking->run(std::move(end));
    if (!ended) SPDLOG_LOGGER_WARN(log(), "[McpProxy] 终止进程 {} 失败: {}", pid, "process is gone or no longer Chrome");
  }
  // The pause follows only when something was targeted.
  if (!targets.empty()) co_await sleep_for(500ms);
}

// ---- process helper commands ----

asio::awaitable<bool> run_command_with_timeout(ManagerPtr m, std::string program, std::vector<std::string> args,
                                               std::uint64_t timeout_secs) {
  auto env = m->host().environment();
  auto path = dependencies::runtime_path_entries(env);
  auto plan = plan_direct_launch(program, args, launch_context(*m, env));
  // The guard applies to the file-server names in any letter case, with or without .cmd or .exe;
  // the check reads the resolved plan.program, looked up with PATH set to the runtime path the
  // child gets.
  const auto requested = platform::ascii_lower(fs::path(program).filename().string());
  if (requested == "brelm-file-server" || requested == "brelm-file-server.cmd" ||
      requested == "brelm-file-server.exe") {
    auto lookup_env = env;
    lookup_env.set("PATH", path);
    if (refuse_file_server_launch(plan.program, *m->host().fs, lookup_env)) {
      SPDLOG_LOGGER_WARN(log(), "[FileServer] 硬防线: 禁止不安全启动链路。program={} resolved={} args={}", program, plan.program,
                  format_command_line(plan.args));
      // Refused before spawning: the caller sees false, as for a failed command.
      co_return false;
    }
  }
  SPDLOG_LOGGER_DEBUG(log(), "[Service] 运行命令(超时={}s): program={} args={}", timeout_secs, plan.program,
               format_command_line(plan.args));
  platform::CommandSpec spec;
  spec.program = plan.program;
  spec.args = plan.args;
  spec.env = service_child_env(env, path, {});
  // Caps the limit at 365 days before the signed cast: without it UINT64_MAX would become -1
  // seconds.
  constexpr std::uint64_t kMaxSecs = 365ull * 24 * 3600;
  spec.time_limit = std::chrono::seconds(static_cast<std::int64_t>(std::min(timeout_secs, kMaxSecs)));
  auto r = co_await platform::run_command(std::move(spec));
  if (!r) {
    // Every error kind gives false after its warning; only a run that ended reports the child's
    // own success.
    switch (r.error().kind) {
      case platform::RunCommandError::Kind::SpawnFailed:
        SPDLOG_LOGGER_WARN(log(), "Failed to spawn command: {}", r.error().detail);
        break;
      case platform::RunCommandError::Kind::WaitFailed:
        SPDLOG_LOGGER_WARN(log(), "Command wait failed: {}", r.error().detail);
        break;
      case platform::RunCommandError::Kind::TimedOut:
        SPDLOG_LOGGER_WARN(log(), "Command timed out, killing process");
        break;
    }
    co_return false;
  }
  co_return r->success();
}

asio::awaitable<void> kill_file_server_from_pid_file(ManagerPtr m) {
  auto env = m->host().environment();
  auto table = m->host().processes;
  // Everything runs on the blocking pool: the PID-file read, the check that the PID is ours, the
  // identity match, then termination by that identity's name; any failed step ends nothing and the
  // outcome is discarded.
  auto work = [env, table, roots = own_roots(*m, "brelm-file-server"), notes = m->pid_file_notes()] {
    auto pid = read_file_server_pid(env, *notes);
    if (!pid) return false;
    auto entry = table->own_process(*pid);
    if (!entry) return false;
    auto name = file_server_identity(*entry, roots);
    return name && table->terminate_program(*pid, *name, 2000);
  };
  co_await m->host().blocking->run(std::move(work));
}

asio::awaitable<bool> file_server_pid_running(ManagerPtr m) {
  auto env = m->host().environment();
  auto table = m->host().processes;
  // The same checks as the kill, without ending: true only when the PID file names our process
  // that matches the file server in a form lookup can start.
  auto work = [env, table, roots = own_roots(*m, "brelm-file-server"), notes = m->pid_file_notes()] {
    auto pid = read_file_server_pid(env, *notes);
    if (!pid) return false;
    auto entry = table->own_process(*pid);
    return entry && file_server_identity(*entry, roots).has_value();
  };
  co_return co_await m->host().blocking->run(std::move(work));
}

// ---- starts ----

asio::awaitable<void> start_agent_runner(ManagerPtr m, std::shared_ptr<VeltraAgentRunner> runner,
                                         std::uint16_t port) {
  SPDLOG_LOGGER_INFO(log(), "[Veltra] 正在启动 Agent Runner (port={})...", port);
  // Under the slot lock an old runner is stopped before the new one takes its place, so two
  // runners are never held at once; the failure text is cleared for the new one.
  auto g = co_await m->agent_runner_slot().lock();
  if (*g && **g) {
    SPDLOG_LOGGER_INFO(log(), "[Veltra] 停止旧的 Agent Runner...");
    co_await (**g)->stop();
  }
  *g = std::move(runner);
  m->set_agent_runner_failure(std::nullopt);
  SPDLOG_LOGGER_INFO(log(), "[Veltra] Agent Runner 已启动");
}

}  // namespace brelm::brelm_agent_core::services
