#include <brelm_agent_core/services/service_manager.hpp>

#include <brelm_agent_core/dependencies/path_env.hpp>
#include <brelm_agent_core/services/launch_plan.hpp>
#include <brelm_agent_core/services/process_helpers.hpp>
#include <platform/exec_lookup.hpp>
#include <platform/log_target.hpp>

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

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <random>

namespace brelm::brelm_agent_core::services {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kGroupGrace = 1000ms;  // SIGTERM first; what ignores it is killed after this

std::shared_ptr<spdlog::logger> log() { return platform::target_logger(kServiceLogTarget); }

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// The optional exit code in its debug form: Some(1), or None when a signal ended the child.
std::string debug_code(const platform::ExitStatus& s) {
  return s.code ? fmt::format("Some({})", *s.code) : std::string("None");
}

std::string debug_opt_pid(std::optional<std::uint32_t> pid) {
  return pid ? fmt::format("Some({})", *pid) : std::string("None");
}

std::string debug_opt_text(const std::optional<std::string>& v) {
  return v ? fmt::format("Some({})", shared_types::debug_quote(*v)) : std::string("None");
}

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e + 1 - b));
}

// Secret-looking members of the MCP configuration (API keys in an MCP server's env) are masked,
// and so are the values after secret-looking flags in argument lists (--token X, --api-key=X) and
// credentials inside URLs anywhere.
// False when the document nests deeper than a configuration ever does: it is then not walked.
bool mask_json_secrets(nlohmann::json& doc, int depth = 0) {
  if (depth > 64) return false;
  if (doc.is_object()) {
    for (auto& [name, value] : doc.items()) {
      if (value.is_string() && shared_types::is_secret_key(name)) {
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
// printed bare. Values shorter than six characters are left to the patterns of mask_text: a bare
// "0" or "true" of a switch named like a secret would otherwise mask every such word.
void collect_json_secrets(const nlohmann::json& doc, std::vector<std::string>& out, int depth = 0) {
  if (depth > 64) return;
  auto add = [&out](const std::string& value) {
    if (value.size() >= 6) out.push_back(value);
    if (auto blank = value.rfind(' '); blank != std::string::npos && value.size() - blank - 1 >= 6) {
      out.push_back(value.substr(blank + 1));
    }
  };
  if (doc.is_object()) {
    for (const auto& [name, value] : doc.items()) {
      if (value.is_string() && shared_types::is_secret_key(name)) {
        add(value.get<std::string>());
      } else {
        collect_json_secrets(value, out, depth + 1);
      }
    }
  } else if (doc.is_array()) {
    for (std::size_t i = 0; i < doc.size(); ++i) {
      const auto* flag = i > 0 ? doc[i - 1].get_ptr<const std::string*>() : nullptr;
      if (flag && flag->starts_with('-') && shared_types::is_secret_flag_name(*flag) && doc[i].is_string()) {
        add(doc[i].get<std::string>());
      } else {
        collect_json_secrets(doc[i], out, depth + 1);
      }
    }
  }
}

std::string config_log_form(const std::string& config_json) {
  auto doc = nlohmann::json::parse(config_json, nullptr, false);
  if (doc.is_discarded()) return fmt::format("<{} bytes, not JSON>", config_json.size());
  if (!mask_json_secrets(doc)) return fmt::format("<{} bytes, nested too deeply to show>", config_json.size());
  return doc.dump();
}

LaunchContext launch_context(const ServiceManager& m, platform::Environment env) {
  return LaunchContext{std::move(env), m.host().fs, m.host().exe_dir};
}

// A status entry of a child slot. A child that has ended is not reported running.
std::pair<ServiceState, std::optional<std::uint32_t>> child_state(std::optional<ServiceChild>& slot) {
  if (!slot) return {ServiceState::stopped(), std::nullopt};
  auto ended = slot->process.try_wait();
  if (!ended) return {ServiceState::running(), static_cast<std::uint32_t>(slot->process.pid())};
  if (ended->success()) return {ServiceState::stopped(), std::nullopt};
  return {ServiceState::error(platform::describe(*ended)), std::nullopt};
}

// Takes the child of start `id` out of its slot, when the slot still holds it.
// False when the slot no longer holds it: a later start replaced it, or a stop took it.
asio::awaitable<bool> remove_own_child(AsyncSlot<ServiceChild>& slot, std::uint64_t id) {
  auto g = co_await slot.lock();
  if (!*g || (*g)->id != id) co_return false;
  auto child = std::exchange(*g, std::nullopt);
  g.release();
  child->process.kill_group();
  co_return true;
}

// What a start that lost its child to a later start or a stop says instead of blaming the program.
std::string superseded_text(std::string_view tag) {
  return fmt::format("[{}] 启动已被之后的启动或停止操作取代，本次启动的进程已结束", tag);
}

asio::awaitable<std::uint64_t> store_child(ServiceManager& m, AsyncSlot<ServiceChild>& slot, ServiceMark mark,
                                           platform::ChildProcess child) {
  auto id = m.next_child_id();
  std::optional<ServiceChild> old;
  {
    auto g = co_await slot.lock();
    old = std::exchange(*g, ServiceChild{std::move(mark), std::move(child), id});
  }
  // The replaced child dies with its handle, outside the lock.
  co_return id;
}

// The folders whose packages are the program's own: only scripts there count as services.
std::vector<fs::path> own_roots(const ServiceManager& m) {
  return own_package_roots(m.host().environment(), m.host().exe_dir);
}

// Ends `pid` while it still runs the service program `base_name` in a form lookup can start,
// checked again at the moment it is ended.
bool end_service_process(const platform::ProcessTable& table, std::uint32_t pid, std::string_view base_name,
                         const std::vector<fs::path>& roots) {
  auto entry = table.own_process(pid);
  if (!entry) return false;
  auto name = service_program_identity(*entry, base_name, roots);
  return name && table.terminate_program(pid, *name, 2000);
}

// Kills our own processes that run `name` in a form lookup can start. Returns whether any was found.
asio::awaitable<bool> kill_leftovers(ManagerPtr m, std::string name, std::string tag) {
  auto table = m->host().processes;
  auto& blocking = *m->host().blocking;
  const auto roots = own_roots(*m);
  bool running = co_await is_process_running_async(name, table, roots, blocking);
  if (!running) co_return false;
  SPDLOG_LOGGER_WARN(log(), "[{}] 检测到残留 {} 进程，正在终止", tag, name);
  auto pids = co_await find_processes_by_name_async(name, table, roots, blocking);
  if (!pids) co_return false;
  for (auto pid : *pids) {
    SPDLOG_LOGGER_INFO(log(), "[{}] 终止残留进程 PID: {}", tag, pid);
    auto end = [table, pid, name, roots] { return end_service_process(*table, pid, name, roots); };
    co_await m->host().blocking->run(std::move(end));
  }
  co_await sleep_for(500ms);
  co_return true;
}

// Whether the PID file's process is the file server, in any form lookup can start. Gives the
// name to verify it by when ending it.
std::optional<std::string> file_server_identity(const platform::ProcessEntry& e, const std::vector<fs::path>& roots) {
  return service_program_identity(e, "brelm-file-server", roots);
}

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

// `hand_over`: a child that exits with status 0 has handed over to a daemon, and only the port
// decides.
asio::awaitable<std::string> wait_for_port(const platform::ProcessGroup& group, std::string host,
                                                        std::uint16_t port, std::chrono::seconds limit,
                                                        std::chrono::milliseconds attempt,
                                                        std::chrono::milliseconds pause, std::string exited_text,
                                                        std::string timeout_text, bool* exited,
                                                        bool hand_over = false) {
  auto failed = [&group, hand_over] {
    auto status = group.exit_status();
    return status && !(hand_over && status->success());
  };
  const auto begin = std::chrono::steady_clock::now();
  for (;;) {
    if (failed()) {
      *exited = true;
      co_return exited_text;
    }
    bool ready = co_await probe_tcp(host, port, attempt);
    if (ready) co_return std::string();
    if (failed()) {
      *exited = true;
      co_return exited_text;
    }
    if (std::chrono::steady_clock::now() - begin > limit) co_return timeout_text;
    co_await sleep_for(pause);
  }
}

// The launch guard, plus what a name alone cannot tell here: a "brelm-file-server" that is a
// shell script would still run through a command interpreter.
bool refuse_file_server_launch(const std::string& program, const ServiceManager& m, const platform::Environment& env) {
  if (is_unsafe_file_server_launch(program)) return true;
  if (fs::path(program).filename() != "brelm-file-server") return false;
  auto path = program.find('/') != std::string::npos
                  ? std::optional<fs::path>(program)
                  : platform::find_executable(program, env.get("PATH").value_or(""));
  if (!path) return false;  // nothing to start; the spawn reports it
  auto text = m.host().fs->read_text(path->string());
  if (!text || !text->starts_with("#!")) return false;
  auto line = std::string_view(*text).substr(0, text->find('\n'));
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

}  // namespace

// ---- vocabulary ----

std::string to_string(ServiceType type) {
  switch (type) {
    case ServiceType::BrelmFileServer: return "BrelmFileServer";
    case ServiceType::BrelmLanproxy: return "BrelmLanproxy";
    case ServiceType::Veltra: return "Veltra";
    case ServiceType::McpProxy: return "McpProxy";
  }
  return "Unknown";
}

std::string to_string(const ServiceState& state) {
  switch (state.kind()) {
    case ServiceState::Kind::Stopped: return "Stopped";
    case ServiceState::Kind::Running: return "Running";
    case ServiceState::Kind::Starting: return "Starting";
    case ServiceState::Kind::Stopping: return "Stopping";
    case ServiceState::Kind::Error: return "Error(" + shared_types::debug_quote(state.error_text()) + ")";
  }
  return "Stopped";
}

// ---- service marks ----

ServiceMark::ServiceMark(std::string tag) : tag_(std::move(tag)) {
  std::random_device random;
  for (int i = 0; i < 4; ++i) token_ += fmt::format("{:08x}", random());
}

ServiceMark::ServiceMark(ServiceMark&& o) noexcept
    : tag_(std::move(o.tag_)), token_(std::exchange(o.token_, std::string())) {}

ServiceMark& ServiceMark::operator=(ServiceMark&& o) noexcept {
  if (this != &o) {
    end_carriers();
    tag_ = std::move(o.tag_);
    token_ = std::exchange(o.token_, std::string());
  }
  return *this;
}

ServiceMark::~ServiceMark() { end_carriers(); }

std::pair<std::string, std::string> ServiceMark::variable() const {
  return {std::string(kServiceMarkVariable), token_};
}

void ServiceMark::end_carriers() {
  if (token_.empty()) return;
  const auto entry = std::string(kServiceMarkVariable) + "=" + std::exchange(token_, std::string());
  const auto ended = platform::kill_processes_with_environment(entry, std::chrono::seconds(5));
  if (ended > 0) SPDLOG_LOGGER_WARN(log(), "[{}] 已结束脱离服务进程树的残留进程 {} 个", tag_, ended);
}

// ---- manager ----

ServiceHost system_service_host(asio::any_io_executor ex) {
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
  if (!host_.environment) host_.environment = [] { return platform::Environment::capture(); };
  if (!host_.processes) host_.processes = platform::system_process_table();
  if (!host_.fs) host_.fs = &platform::real_file_system();
  if (!host_.blocking) host_.blocking = std::make_shared<platform::BlockingPool>(2);
  if (!host_.tasks) host_.tasks = std::make_shared<platform::TaskOwner>(host_.executor, "service output");
}

std::map<std::string, std::string> service_child_env(const platform::Environment& env, std::string path,
                                                     const std::vector<std::pair<std::string, std::string>>& extra) {
  std::map<std::string, std::string> out;
  for (auto& [name, value] : dependencies::child_env_whitelist(env)) out.insert_or_assign(name, value);
  out.insert_or_assign("PATH", std::move(path));
  for (auto& [name, value] : extra) out.insert_or_assign(name, value);
  return out;
}

asio::awaitable<bool> probe_tcp(std::string host, std::uint16_t port, std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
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
  auto r = co_await (attempt(ex, std::move(host), port) || timer.async_wait(asio::use_awaitable));
  co_return r.index() == 0 && std::get<0>(r);
}

// ---- status ----

asio::awaitable<std::vector<ServiceInfo>> get_services_status(ManagerPtr m) {
  std::vector<ServiceInfo> out;
  {
    auto g = co_await m->file_server_slot().lock();
    auto [state, pid] = child_state(*g);
    out.push_back({ServiceType::BrelmFileServer, state, std::nullopt});
    SPDLOG_LOGGER_DEBUG(log(), state.is_running() ? "[Services] 文件服务运行中" : "[Services] 文件服务已停止");
  }
  {
    auto g = co_await m->lanproxy_slot().lock();
    auto [state, pid] = child_state(*g);
    out.push_back({ServiceType::BrelmLanproxy, state, pid});
    if (state.is_running()) {
      SPDLOG_LOGGER_DEBUG(log(), "[Services] 代理服务运行中, PID: {}", debug_opt_pid(pid));
    } else {
      SPDLOG_LOGGER_DEBUG(log(), "[Services] 代理服务已停止");
    }
  }
  {
    auto g = co_await m->agent_runner_slot().lock();
    auto state = *g && **g && (**g)->is_started() ? ServiceState::running() : ServiceState::stopped();
    out.push_back({ServiceType::Veltra, state, std::nullopt});
    SPDLOG_LOGGER_DEBUG(log(), "[Services] Agent 服务状态: {}", to_string(state));
  }
  {
    auto g = co_await m->mcp_proxy_slot().lock();
    auto [state, pid] = child_state(*g);
    out.push_back({ServiceType::McpProxy, state, pid});
    if (state.is_running()) {
      SPDLOG_LOGGER_DEBUG(log(), "[Services] MCP Proxy 运行中, PID: {}", debug_opt_pid(pid));
    } else {
      SPDLOG_LOGGER_DEBUG(log(), "[Services] MCP Proxy 已停止");
    }
  }
  co_return out;
}

// ---- stops ----

asio::awaitable<StartResult> stop_all_services(ManagerPtr m) {
  // The fixed order; a step that fails is logged and the next one still runs.
  struct Step {
    const char* heading;
    asio::awaitable<StartResult> (*stop)(ManagerPtr);
    const char* name;
  };
  static constexpr Step kSteps[] = {
      {"1/4 停止 Agent 服务 (veltra)...", &stop_agent_runner, "Agent 服务"},
      {"2/4 停止文件服务 (brelm-file-server)...", &stop_file_server, "文件服务"},
      {"3/4 停止代理服务 (brelm-lanproxy)...", &stop_lanproxy, "代理服务"},
      {"4/4 停止 MCP Proxy 服务...", &stop_mcp_proxy, "MCP Proxy "},
  };
  SPDLOG_LOGGER_INFO(log(), "[Services] ========== 停止所有服务 ==========");
  for (const auto& step : kSteps) {
    SPDLOG_LOGGER_INFO(log(), "[Services] {}", step.heading);
    auto stopped = co_await step.stop(m);
    if (stopped) {
      SPDLOG_LOGGER_INFO(log(), "[Services]   - {}已停止", step.name);
    } else {
      SPDLOG_LOGGER_WARN(log(), "[Services]   - {}停止失败: {}", step.name, stopped.error());
    }
  }
  SPDLOG_LOGGER_INFO(log(), "[Services] ========== 所有服务停止完成 ==========");
  co_return StartResult{};
}

asio::awaitable<StartResult> stop_agent_runner(ManagerPtr m) {
  SPDLOG_LOGGER_INFO(log(), "[Veltra] 正在停止 Agent Runner...");
  auto g = co_await m->agent_runner_slot().lock();
  if (!*g || !**g) {
    SPDLOG_LOGGER_INFO(log(), "[Veltra] Agent Runner 未运行");
  } else {
    co_await (**g)->stop();
    SPDLOG_LOGGER_INFO(log(), "[Veltra] Agent Runner 已停止");
  }
  g->reset();
  co_return StartResult{};
}

asio::awaitable<StartResult> stop_file_server(ManagerPtr m) {
  SPDLOG_LOGGER_INFO(log(), "[FileServer] ========== 停止文件服务 ==========");
  {
    auto g = co_await m->file_server_slot().lock();
    auto child = std::exchange(*g, std::nullopt);
    if (child) {
      auto out = co_await end_child(*child, 2);
      switch (out.kind) {
        case StopOutcome::Kind::Exited:
          SPDLOG_LOGGER_DEBUG(log(), "[FileServer] Start process exited with status: {}", debug_code(out.status));
          break;
        case StopOutcome::Kind::WaitFailed:
          SPDLOG_LOGGER_DEBUG(log(), "[FileServer] Error waiting for start process: {}", platform::describe(out.status));
          break;
        case StopOutcome::Kind::TimedOut:
          SPDLOG_LOGGER_DEBUG(log(), "[FileServer] Start process wait timed out");
          break;
      }
    }
  }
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
  co_return StartResult{};
}

asio::awaitable<StartResult> stop_lanproxy(ManagerPtr m) {
  SPDLOG_LOGGER_INFO(log(), "Stopping brelm-lanproxy...");
  auto g = co_await m->lanproxy_slot().lock();
  auto child = std::exchange(*g, std::nullopt);
  if (!child) {
    SPDLOG_LOGGER_WARN(log(), "brelm-lanproxy is not running");
    co_return StartResult{};
  }
  auto out = co_await end_child(*child, 5);
  switch (out.kind) {
    case StopOutcome::Kind::Exited:
      if (out.status.success()) {
        SPDLOG_LOGGER_INFO(log(), "brelm-lanproxy stopped gracefully");
      } else {
        SPDLOG_LOGGER_INFO(log(), "brelm-lanproxy stopped with exit code: {}", debug_code(out.status));
      }
      break;
    case StopOutcome::Kind::WaitFailed:
      SPDLOG_LOGGER_WARN(log(), "Error waiting for brelm-lanproxy: {}", platform::describe(out.status));
      break;
    case StopOutcome::Kind::TimedOut:
      SPDLOG_LOGGER_WARN(log(), "brelm-lanproxy stop timed out, process may still be terminating");
      break;
  }
  co_return StartResult{};
}

asio::awaitable<StartResult> stop_mcp_proxy(ManagerPtr m) {
  SPDLOG_LOGGER_INFO(log(), "[McpProxy] 正在停止 MCP Proxy...");
  auto g = co_await m->mcp_proxy_slot().lock();
  auto child = std::exchange(*g, std::nullopt);
  if (!child) {
    SPDLOG_LOGGER_WARN(log(), "[McpProxy] MCP Proxy is not running");
  } else {
    auto out = co_await end_child(*child, 5);
    switch (out.kind) {
      case StopOutcome::Kind::Exited:
        if (out.status.success()) {
          SPDLOG_LOGGER_INFO(log(), "[McpProxy] MCP Proxy stopped gracefully");
        } else {
          SPDLOG_LOGGER_INFO(log(), "[McpProxy] MCP Proxy stopped with exit code: {}", debug_code(out.status));
        }
        break;
      case StopOutcome::Kind::WaitFailed:
        SPDLOG_LOGGER_WARN(log(), "[McpProxy] Error waiting for mcp-proxy: {}", platform::describe(out.status));
        break;
      case StopOutcome::Kind::TimedOut:
        SPDLOG_LOGGER_WARN(log(), "[McpProxy] MCP Proxy stop timed out");
        break;
    }
    child.reset();
  }
  co_await kill_chrome_devtools_leftovers(m);
  co_return StartResult{};
}

asio::awaitable<void> kill_chrome_devtools_leftovers(ManagerPtr m) {
  auto table = m->host().processes;
  // Chrome started by chrome-devtools-mcp keeps its profile in .../chrome-devtools-mcp/chrome-profile
  // (chrome-profile-<channel> for other channels): any command line that holds that text.
  auto scan = [table] {
    constexpr std::string_view kProfile = "chrome-devtools-mcp/chrome-profile";
    std::vector<std::pair<std::uint32_t, std::string>> found;
    for (auto& e : table->own_processes()) {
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
  if (!targets.empty()) co_await sleep_for(500ms);
}

// ---- process helper commands ----

asio::awaitable<bool> run_command_with_timeout(ManagerPtr m, std::string program, std::vector<std::string> args,
                                               std::uint64_t timeout_secs) {
  auto env = m->host().environment();
  auto path = dependencies::runtime_path_entries(env);
  auto plan = plan_windows_launch(program, args, launch_context(*m, env));
  auto requested = fs::path(program).filename().string();
  std::transform(requested.begin(), requested.end(), requested.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  if (requested == "brelm-file-server" || requested == "brelm-file-server.cmd" ||
      requested == "brelm-file-server.exe") {
    auto lookup_env = env;
    lookup_env.set("PATH", path);
    if (refuse_file_server_launch(plan.program, *m, lookup_env)) {
      SPDLOG_LOGGER_WARN(log(), "[FileServer] 硬防线: 禁止不安全启动链路。program={} resolved={} args={}", program, plan.program,
                  format_command_line(plan.args));
      co_return false;
    }
  }
  SPDLOG_LOGGER_DEBUG(log(), "[Service] 运行命令(超时={}s): program={} args={}", timeout_secs, plan.program,
               format_command_line(plan.args));
  platform::CommandSpec spec;
  spec.program = plan.program;
  spec.args = plan.args;
  spec.env = service_child_env(env, path, {});
  constexpr std::uint64_t kMaxSecs = 365ull * 24 * 3600;
  spec.time_limit = std::chrono::seconds(static_cast<std::int64_t>(std::min(timeout_secs, kMaxSecs)));
  auto r = co_await platform::run_command(std::move(spec));
  if (!r) {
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
  auto work = [env, table, roots = own_roots(*m)] {
    auto pid = read_file_server_pid(env);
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
  auto work = [env, table, roots = own_roots(*m)] {
    auto pid = read_file_server_pid(env);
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
  auto g = co_await m->agent_runner_slot().lock();
  if (*g && **g) {
    SPDLOG_LOGGER_INFO(log(), "[Veltra] 停止旧的 Agent Runner...");
    co_await (**g)->stop();
  }
  *g = std::move(runner);
  SPDLOG_LOGGER_INFO(log(), "[Veltra] Agent Runner 已启动");
}

namespace {

asio::awaitable<void> cleanup_file_server_leftovers(ManagerPtr m) {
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
  std::optional<std::string> node;
  if (auto p = env.get("BRELM_NODE_EXE"); p && disk.exists(*p)) node = p;
  if (!node) {
    for (auto& dir : platform::split_path_list(dependencies::runtime_path_entries(env))) {
      auto d = trim(dir);
      if (d.empty()) continue;
      if (auto c = fs::path(d) / "node"; disk.exists(c.string())) {
        node = c.string();
        break;
      }
    }
  }
  if (!node) return std::nullopt;
  SPDLOG_LOGGER_INFO(log(), "[FileServer] sidecar 直启模式: node + server.js");
  return LaunchPlan{*node, {script.string()}};
}


std::vector<std::string> file_server_dirs(const FileServerConfig& c) {
  return {c.log_base_dir, c.project_source_dir, c.computer_workspace_dir, c.computer_log_dir};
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

std::vector<std::pair<std::string, std::string>> file_server_env(const FileServerConfig& c) {
  return {{"NODE_ENV", c.env},
          {"PORT", std::to_string(c.port)},
          {"INIT_PROJECT_NAME", c.project_name},
          {"INIT_PROJECT_DIR", c.init_project_dir},
          {"UPLOAD_PROJECT_DIR", c.upload_project_dir},
          {"PROJECT_SOURCE_DIR", c.project_source_dir},
          {"DIST_TARGET_DIR", c.dist_target_dir},
          {"LOG_BASE_DIR", c.log_base_dir},
          {"COMPUTER_WORKSPACE_DIR", c.computer_workspace_dir},
          {"COMPUTER_LOG_DIR", c.computer_log_dir}};
}

// The MCP proxy's default server opens a visible browser: it needs the user's desktop session.
std::vector<std::pair<std::string, std::string>> desktop_session_env(const platform::Environment& env) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
    if (auto value = env.get(name)) out.emplace_back(name, *value);
  }
  return out;
}

std::vector<std::string> mcp_proxy_args(const McpProxyConfig& c) {
  return {"proxy", "--port", std::to_string(c.port), "--host", c.host, "--config", c.config_json};
}

std::vector<std::string> lanproxy_args(const LanproxyConfig& c) {
  return {"-s", c.server_host, "-p", std::to_string(c.server_port), "-k", c.client_key, "--ssl=true"};
}

}  // namespace

asio::awaitable<StartResult> start_file_server(ManagerPtr m, FileServerConfig c) {
  SPDLOG_LOGGER_INFO(log(), "[FileServer] ========== 启动文件服务 ==========");
  (void)co_await stop_file_server(m);
  co_await sleep_for(300ms);
  co_await cleanup_file_server_leftovers(m);

  SPDLOG_LOGGER_INFO(log(), "[FileServer] 可执行文件路径: {}", c.bin_path);
  SPDLOG_LOGGER_INFO(log(), "[FileServer] 端口: {}", c.port);
  for (const auto& path : file_server_dirs(c)) {
    auto create = [path] {
      std::error_code ec;
      fs::create_directories(path, ec);
      return ec ? ec.message() : std::string();
    };
    auto err = co_await m->host().blocking->run(std::move(create));
    if (err.empty()) {
      SPDLOG_LOGGER_INFO(log(), "[FileServer] 确保目录存在: {}", path);
    } else {
      SPDLOG_LOGGER_WARN(log(), "[FileServer] 创建目录失败 {}: {}", path, err);
    }
  }

  auto env = m->host().environment();
  auto path = dependencies::append_appdata_npm(env);
  auto args = file_server_args(c);
  const auto& disk = *m->host().fs;
  auto plan = resolve_sidecar_launch(c.bin_path, env, disk);
  const bool sidecar = plan.has_value();
  if (!plan) {
    auto plan_env = env;
    plan_env.set("PATH", path);
    plan = plan_windows_launch(c.bin_path, args, launch_context(*m, plan_env));
    SPDLOG_LOGGER_WARN(log(), "[FileServer] sidecar 直启解析失败，回退旧 CLI start 模式");
  }
  {
    auto lookup_env = env;
    lookup_env.set("PATH", path);
    if (refuse_file_server_launch(plan->program, *m, lookup_env)) {
      auto text = fmt::format("[FileServer] 硬防线触发：禁止不安全启动链路。bin_path={} resolved={} args={}",
                              c.bin_path, plan->program, format_command_line(plan->args));
      SPDLOG_LOGGER_ERROR(log(), "{}", text);
      co_return std::unexpected(text);
    }
  }
  SPDLOG_LOGGER_INFO(log(), "[FileServer] 实际启动命令: program={} args={}", plan->program, format_command_line(plan->args));

  if (!is_port_available(c.port)) {
    auto text = fmt::format("[FileServer] 端口 {} 已被其他程序占用，无法启动文件服务", c.port);
    SPDLOG_LOGGER_ERROR(log(), "{}", text);
    co_return std::unexpected(text);
  }

  platform::SpawnOptions opts;
  opts.program = plan->program;
  opts.args = plan->args;
  ServiceMark mark("FileServer");
  auto extra = file_server_env(c);
  extra.push_back(mark.variable());
  opts.env = service_child_env(env, path, extra);
  opts.pipe_stdin = false;
  opts.pipe_stdout = c.capture_output_to_log;
  opts.pipe_stderr = c.capture_output_to_log;
  // The start command may hand over to a daemon and exit 0; the daemon then runs on under the
  // guard and still ends with the slot's child or with us.
  opts.hand_over = true;
  auto spawned = platform::spawn(m->host().executor, std::move(opts));
  if (!spawned) {
    SPDLOG_LOGGER_ERROR(log(), "[FileServer] 启动失败: {}", spawned.error().message);
    co_return std::unexpected("Failed to start brelm-file-server: " + spawned.error().message);
  }
  if (c.capture_output_to_log) {
    spawn_output_readers(*m->host().tasks, "FileServer", spawned->take_stdout(), spawned->take_stderr());
  }
  auto group = spawned->group();
  auto id = co_await store_child(*m, m->file_server_slot(), std::move(mark), std::move(*spawned));

  bool exited = false;
  auto failure = co_await wait_for_port(
      group, std::string("127.0.0.1"), c.port, 10s, 500ms, 100ms,
      std::string("[FileServer] 进程启动后立即退出，请检查配置或 brelm-file-server 可执行文件"),
      fmt::format("Timeout waiting for port {} to be ready after {}s", c.port, 10), &exited, true);
  if (failure.empty()) {
    SPDLOG_LOGGER_INFO(log(), "Port {} is ready", c.port);
    SPDLOG_LOGGER_INFO(log(), "[FileServer] 进程启动成功");
    co_return StartResult{};
  }
  const bool own = co_await remove_own_child(m->file_server_slot(), id);
  if (!own) {
    // The PID file may already be the newer start's: nothing of it is touched.
    co_return std::unexpected(superseded_text("FileServer"));
  }
  SPDLOG_LOGGER_ERROR(log(), "[FileServer] 端口就绪检查失败: {}", failure);
  if (sidecar) {
    co_await kill_file_server_from_pid_file(m);
  } else {
    (void)co_await run_command_with_timeout(m, c.bin_path, std::vector<std::string>(1, std::string("stop")), 5);
  }
  co_return std::unexpected(failure);
}

asio::awaitable<StartResult> start_lanproxy(ManagerPtr m, LanproxyConfig c) {
  SPDLOG_LOGGER_INFO(log(), "[Lanproxy] ========== 启动代理服务 ==========");
  co_await kill_leftovers(m, std::string("brelm-lanproxy"), std::string("Lanproxy"));

  const auto masked = shared_types::mask_secret(c.client_key);
  SPDLOG_LOGGER_INFO(log(), "[Lanproxy] 可执行文件路径: {}", c.bin_path);
  SPDLOG_LOGGER_INFO(log(), "[Lanproxy] 服务器地址: {}:{}", c.server_host, c.server_port);
  SPDLOG_LOGGER_INFO(log(), "[Lanproxy] 客户端密钥: {}", masked);
  SPDLOG_LOGGER_INFO(log(), "[Lanproxy] 启动命令: {} -s {} -p {} -k {} --ssl=true", c.bin_path, c.server_host, c.server_port,
              masked);

  auto env = m->host().environment();
  platform::SpawnOptions opts;
  opts.program = c.bin_path;
  opts.args = lanproxy_args(c);
  ServiceMark mark("Lanproxy");
  opts.env = service_child_env(env, dependencies::append_appdata_npm(env), {mark.variable()});
  opts.pipe_stdin = false;
  auto spawned = platform::spawn(m->host().executor, std::move(opts));
  if (!spawned) {
    SPDLOG_LOGGER_ERROR(log(), "[Lanproxy] 启动失败: {}", spawned.error().message);
    co_return std::unexpected("Failed to start brelm-lanproxy: " + spawned.error().message);
  }
  // Its output goes to the log like the other services' (a desktop program has no console), with
  // its key masked should it print it.
  spawn_output_readers(*m->host().tasks, "Lanproxy", spawned->take_stdout(), spawned->take_stderr(),
                       std::vector<std::string>{c.client_key});
  auto group = spawned->group();
  auto id = co_await store_child(*m, m->lanproxy_slot(), std::move(mark), std::move(*spawned));

  co_await sleep_for(500ms);
  if (group.has_exited()) {
    const bool own = co_await remove_own_child(m->lanproxy_slot(), id);
    if (!own) co_return std::unexpected(superseded_text("Lanproxy"));
    co_return std::unexpected(std::string("[Lanproxy] 进程启动后立即退出，请检查配置"));
  }
  SPDLOG_LOGGER_INFO(log(), "[Lanproxy] 进程启动成功");
  co_return StartResult{};
}

asio::awaitable<StartResult> start_mcp_proxy(ManagerPtr m, McpProxyConfig c) {
  SPDLOG_LOGGER_INFO(log(), "[McpProxy] ========== 启动 MCP Proxy 服务 ==========");
  SPDLOG_LOGGER_INFO(log(), "[McpProxy] 配置: bin_path={}, port={}, host={}, config_json={}, node_bin_path={}, log_dir={}",
              c.bin_path, c.port, c.host, config_log_form(c.config_json), debug_opt_text(c.node_bin_path),
              debug_opt_text(c.log_dir));

  SPDLOG_LOGGER_INFO(log(), "[McpProxy] 开始清理残留进程...");
  co_await kill_chrome_devtools_leftovers(m);
  {
    auto table = m->host().processes;
    const auto roots = own_roots(*m);
    auto pids = co_await find_processes_by_name_async(std::string("chrome-devtools-mcp"), table, roots,
                                                      *m->host().blocking);
    if (pids) {
      for (auto pid : *pids) {
        SPDLOG_LOGGER_WARN(log(), "[McpProxy] 终止残留 chrome-devtools-mcp 进程 PID: {}", pid);
        auto end = [table, pid, roots] { return end_service_process(*table, pid, "chrome-devtools-mcp", roots); };
        bool ended = co_await m->host().blocking->run(std::move(end));
        if (!ended) SPDLOG_LOGGER_WARN(log(), "[McpProxy] 终止进程 {} 失败: {}", pid, "process is gone or no longer the same program");
      }
      co_await sleep_for(500ms);
    }
  }
  co_await kill_leftovers(m, std::string("mcp-proxy"), std::string("McpProxy"));
  SPDLOG_LOGGER_INFO(log(), "[McpProxy] 残留进程清理完成");

  SPDLOG_LOGGER_INFO(log(), "[McpProxy] 可执行文件路径: {}", c.bin_path);
  SPDLOG_LOGGER_INFO(log(), "[McpProxy] 监听地址: {}:{}", c.host, c.port);
  if (c.log_dir) SPDLOG_LOGGER_INFO(log(), "[McpProxy] 日志目录: {}", *c.log_dir);

  auto env = m->host().environment();
  auto path = dependencies::append_appdata_npm(env);
  if (c.node_bin_path && !c.node_bin_path->empty()) {
    SPDLOG_LOGGER_INFO(log(), "[McpProxy] 添加 Node.js bin 到 PATH 最前面: {}", *c.node_bin_path);
    path = *c.node_bin_path + std::string(1, platform::kPathListSeparator) + path;
  }

  auto args = mcp_proxy_args(c);
  if (c.log_dir) {
    auto dir = trim(*c.log_dir);
    if (!dir.empty()) {
      auto create = [dir] {
        std::error_code ec;
        fs::create_directories(dir, ec);
        return ec ? ec.message() : std::string();
      };
      auto err = co_await m->host().blocking->run(std::move(create));
      if (!err.empty()) SPDLOG_LOGGER_WARN(log(), "[McpProxy] 创建日志目录失败 {}: {}", dir, err);
      args.push_back("--log-dir");
      args.push_back(dir);
    }
  }

  auto plan_env = env;
  plan_env.set("PATH", path);
  auto plan = plan_windows_launch(c.bin_path, args, launch_context(*m, plan_env));
  // The configuration may carry MCP servers' secrets: it is logged with them masked.
  auto shown = plan.args;
  for (auto& a : shown) {
    if (a == c.config_json) a = config_log_form(a);
  }
  SPDLOG_LOGGER_INFO(log(), "[McpProxy] 实际启动命令: program={} args={}", plan.program, format_command_line(shown));

  if (!is_port_available(c.port)) {
    auto text = fmt::format("[McpProxy] 端口 {} 已被其他程序占用，无法启动 MCP Proxy", c.port);
    SPDLOG_LOGGER_ERROR(log(), "{}", text);
    co_return std::unexpected(text);
  }

  platform::SpawnOptions opts;
  opts.program = plan.program;
  opts.args = plan.args;
  ServiceMark mark("McpProxy");
  auto extra = desktop_session_env(env);
  extra.push_back(mark.variable());
  opts.env = service_child_env(env, path, extra);
  opts.pipe_stdin = false;
  auto spawned = platform::spawn(m->host().executor, std::move(opts));
  if (!spawned) {
    SPDLOG_LOGGER_ERROR(log(), "[McpProxy] 启动失败: {}", spawned.error().message);
    co_return std::unexpected("Failed to start mcp-proxy: " + spawned.error().message);
  }
  std::vector<std::string> secrets;
  if (auto doc = nlohmann::json::parse(c.config_json, nullptr, false); !doc.is_discarded()) {
    collect_json_secrets(doc, secrets);
  }
  spawn_output_readers(*m->host().tasks, "McpProxy", spawned->take_stdout(), spawned->take_stderr(),
                       std::move(secrets));
  auto group = spawned->group();
  auto id = co_await store_child(*m, m->mcp_proxy_slot(), std::move(mark), std::move(*spawned));

  const std::string exited_text = "[McpProxy] 进程启动后立即退出，请检查配置或 mcp-proxy 可执行文件";
  co_await sleep_for(500ms);
  if (group.has_exited()) {
    const bool own = co_await remove_own_child(m->mcp_proxy_slot(), id);
    if (!own) co_return std::unexpected(superseded_text("McpProxy"));
    co_return std::unexpected(exited_text);
  }

  const std::string probe_host = c.host == "0.0.0.0" ? std::string("127.0.0.1") : c.host;
  const auto address = fmt::format("{}:{}", probe_host, c.port);
  bool exited = false;
  auto failure = co_await wait_for_port(
      group, probe_host, c.port, 15s, 700ms, 500ms, exited_text,
      fmt::format("MCP Proxy 健康检查超时: 等待 {}s 后 {} 仍未就绪", 15, address), &exited);
  if (failure.empty()) {
    SPDLOG_LOGGER_INFO(log(), "[McpProxy] 服务就绪 (port {})", c.port);
    SPDLOG_LOGGER_INFO(log(), "[McpProxy] 进程启动成功");
    co_return StartResult{};
  }
  const bool own = co_await remove_own_child(m->mcp_proxy_slot(), id);
  if (!own) co_return std::unexpected(superseded_text("McpProxy"));
  SPDLOG_LOGGER_ERROR(log(), "[McpProxy] 健康检查失败: {}", failure);
  co_return std::unexpected(failure);
}

}  // namespace brelm::brelm_agent_core::services
