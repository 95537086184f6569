#pragma once
// The supervisor of the four local services: the in-process agent runner and three outside
// programs (file server, LAN proxy client, MCP proxy). Each service has a slot behind its own
// async lock; the functions below start, stop and report them. Outside programs are started
// from an argument vector with a closed environment, in a process group of their own, and never
// through a shell.
#include <brelm_agent_core/runner/veltra_agent_runner.hpp>
#include <platform/async_mutex.hpp>
#include <platform/blocking_pool.hpp>
#include <platform/cancellation.hpp>
#include <platform/environment.hpp>
#include <platform/file_system.hpp>
#include <platform/process.hpp>
#include <platform/process_table.hpp>
#include <platform/task_owner.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace brelm::brelm_agent_core::services {

class OutputBudget;  // process_helpers.hpp
class PidFileNotes;  // process_helpers.hpp

// ---- vocabulary ----

enum class ServiceType { BrelmFileServer = 0, BrelmLanproxy = 1, Veltra = 2, McpProxy = 3 };
// How many services there are: ServiceType's values run from 0 to one below it. A table with a
// row per service checks itself against it when it is compiled.
inline constexpr std::size_t kServiceTypeCount = 4;
static_assert(std::to_underlying(ServiceType::McpProxy) + 1 == kServiceTypeCount);

struct ServiceStateError {
  std::string text;
  friend bool operator==(const ServiceStateError&, const ServiceStateError&) = default;
};

class ServiceState {
 public:
  enum class Kind { Stopped = 0, Running = 1, Starting = 2, Stopping = 3, Error = 4 };
  static ServiceState stopped() { return ServiceState(Kind::Stopped); }
  static ServiceState running() { return ServiceState(Kind::Running); }
  static ServiceState starting() { return ServiceState(Kind::Starting); }
  static ServiceState stopping() { return ServiceState(Kind::Stopping); }
  static ServiceState error(std::string text) { return ServiceState(Kind::Error, std::move(text)); }

  Kind kind() const { return kind_; }
  const std::string& error_text() const { return error_; }
  bool is_running() const { return kind_ == Kind::Running; }
  friend bool operator==(const ServiceState&, const ServiceState&) = default;

 private:
  explicit ServiceState(Kind k, std::string e = {}) : kind_(k), error_(std::move(e)) {}
  Kind kind_;
  std::string error_;
};

// "BrelmFileServer", "BrelmLanproxy", "Veltra", "McpProxy".
std::string to_string(ServiceType type);
// "Stopped", "Running", "Starting", "Stopping", or Error("text") with the text escaped.
std::string to_string(const ServiceState& state);

struct ServiceInfo {
  ServiceType service_type = ServiceType::BrelmFileServer;
  ServiceState state = ServiceState::stopped();
  std::optional<std::uint32_t> pid;
  friend bool operator==(const ServiceInfo&, const ServiceInfo&) = default;
};

// ---- configurations (filled by the callers from the settings store; no defaults applied here) ----

struct FileServerConfig {
  std::string bin_path = "brelm-file-server";
  std::string env = "production";
  std::string project_name = "brelm-template";
  std::string init_project_dir;
  std::string upload_project_dir;
  std::string project_source_dir;
  std::string dist_target_dir;
  std::string log_base_dir;
  std::string computer_workspace_dir;
  std::string computer_log_dir;
  std::uint16_t port = 60000;
  bool capture_output_to_log = true;
};

struct LanproxyConfig {
  std::string bin_path = "brelm-lanproxy";
  std::string server_host = "127.0.0.1";
  // The key the sign-in saved; there is no built-in one. A secret: masked in logs.
  std::string client_key;
  std::uint16_t server_port = 60003;
};

struct McpProxyConfig {
  std::string bin_path = "mcp-proxy";
  std::uint16_t port = 18099;
  std::string host = "127.0.0.1";
  std::string config_json;
  std::optional<std::string> node_bin_path;
  std::optional<std::string> log_dir;
  // How long its port may take to answer after the start before the start counts as failed.
  std::chrono::seconds ready_limit{15};
};

// ---- the manager ----

// What the supervisor needs of the machine; tests hand in their own.
struct ServiceHost {
  boost::asio::any_io_executor executor;
  // The environment model every child's environment is built from (never the C environment
  // directly once threads run).
  std::function<platform::Environment()> environment;
  std::shared_ptr<const platform::ProcessTable> processes;
  const platform::FileSystem* fs = nullptr;
  // The directory of the running program, for its bundled resources; empty when unknown.
  std::filesystem::path exe_dir;
  // Where process-table scans, signalling with a grace period and directory creation run; the
  // manager makes its own when none is given.
  std::shared_ptr<platform::BlockingPool> blocking;
  // The owner of the output readers of service children; the manager makes its own when none is
  // given. Closing and joining it at shutdown ends the readers.
  std::shared_ptr<platform::TaskOwner> tasks;
};
// The real machine on `ex`: the process environment model, the /proc table, the real disk.
ServiceHost system_service_host(boost::asio::any_io_executor ex);

// The name of the environment variable that marks every process of one service start.
inline constexpr std::string_view kServiceMarkVariable = "BRELM_SERVICE_MARK";

// A token, new for each start, that the service's program gets in its environment and passes on
// to everything it starts. The guard ends the service's whole tree; should the guard itself have
// been killed, what left the group or the session has gone to init, and the mark is then the
// only way to it: ending the holder ends every process of ours that still carries the mark.
class ServiceMark {
 public:
  explicit ServiceMark(std::string tag);
  ServiceMark(ServiceMark&& o) noexcept;
  ServiceMark& operator=(ServiceMark&& o) noexcept;
  ServiceMark(const ServiceMark&) = delete;
  ServiceMark& operator=(const ServiceMark&) = delete;
  ~ServiceMark();
  // The variable to put into the child's environment.
  std::pair<std::string, std::string> variable() const;
  // Ends every process that carries the mark (blocking, bounded).
  void end_carriers();

 private:
  std::string tag_;
  std::string token_;  // empty once moved from
};

// A started outside program as its slot holds it. `id` tells one start from another, so a
// failing start removes only its own child. Declared first, the mark is destroyed last: the
// guard ends the tree with the child, then the mark ends whatever had escaped it.
struct ServiceChild {
  ServiceMark mark;
  platform::ChildProcess process;
  std::uint64_t id = 0;
  // Set once its start has seen it ready; until then it reads Starting.
  bool ready = false;
  // Its start command may hand over to a daemon: an exit with status 0 is then no end of the
  // service while the guard (`watched`) still watches what it started.
  bool hand_over = false;
  bool watched = false;
  // Cancelled when the child leaves its slot (a stop took it, a later start replaced it) or its
  // start's operation was superseded: every wait of its start gives up then.
  platform::CancellationToken give_up;
};

// What a service's slot holds: the child of its latest start, or, once a start failed, why (the
// failure's text, without the tag of its log line), until the next start or stop.
struct ServiceSlot {
  std::optional<ServiceChild> child;
  std::optional<std::string> failure;
};

class ServiceManager {
 public:
  ServiceManager(ServiceHost host, FileServerConfig file_server, std::optional<LanproxyConfig> lanproxy,
                 McpProxyConfig mcp_proxy);

  const ServiceHost& host() const { return host_; }
  const FileServerConfig& file_server_config() const { return *file_server_config_; }
  const LanproxyConfig& lanproxy_config() const { return *lanproxy_config_; }
  const McpProxyConfig& mcp_proxy_config() const { return *mcp_proxy_config_; }

  platform::AsyncSlot<ServiceSlot>& file_server_slot() { return file_server_; }
  platform::AsyncSlot<ServiceSlot>& lanproxy_slot() { return lanproxy_; }
  platform::AsyncSlot<std::shared_ptr<VeltraAgentRunner>>& agent_runner_slot() { return agent_runner_; }
  platform::AsyncSlot<ServiceSlot>& mcp_proxy_slot() { return mcp_proxy_; }

  std::uint64_t next_child_id() { return ++last_child_id_; }

  // What the output of the service tagged `tag` may still put into the log: one budget for all
  // its starts.
  std::shared_ptr<OutputBudget> output_budget(std::string_view tag);
  // What the log has said of the file server's PID file, for all reads of it.
  std::shared_ptr<PidFileNotes> pid_file_notes();

  // Why the last start of the agent runner failed, until the next start or stop of it.
  void set_agent_runner_failure(std::optional<std::string> text);
  std::optional<std::string> agent_runner_failure() const;

  // How many starts of `type` were asked for and have not ended (PendingStart): the service reads
  // Starting meanwhile, from the moment its start is asked, not only once its program runs.
  void start_asked(ServiceType type);
  void start_ended(ServiceType type);
  bool start_pending(ServiceType type) const;

 private:
  ServiceHost host_;
  platform::AsyncSlot<ServiceSlot> file_server_;
  std::shared_ptr<const FileServerConfig> file_server_config_;
  platform::AsyncSlot<ServiceSlot> lanproxy_;
  std::shared_ptr<const LanproxyConfig> lanproxy_config_;
  platform::AsyncSlot<std::shared_ptr<VeltraAgentRunner>> agent_runner_;
  platform::AsyncSlot<ServiceSlot> mcp_proxy_;
  std::shared_ptr<const McpProxyConfig> mcp_proxy_config_;
  std::atomic<std::uint64_t> last_child_id_{0};
  mutable std::mutex mu_;  // the budgets and the runner's failure
  std::map<std::string, std::shared_ptr<OutputBudget>, std::less<>> budgets_;
  std::shared_ptr<PidFileNotes> pid_file_notes_;
  std::optional<std::string> agent_runner_failure_;
  std::array<int, kServiceTypeCount> pending_starts_{};
};

using ManagerPtr = std::shared_ptr<ServiceManager>;
// What a start, stop or restart of services gives: nothing, or the failure's text.
using ServiceResult = std::expected<void, std::string>;

// A start of one service from the moment it is asked until it has ended, whatever it does before
// its program runs (reading settings, preparing packages, clearing leftovers): the service reads
// Starting meanwhile. Move-only.
class PendingStart {
 public:
  PendingStart(ManagerPtr manager, ServiceType type);
  PendingStart(PendingStart&& o) noexcept : manager_(std::move(o.manager_)), type_(o.type_) {}
  PendingStart& operator=(PendingStart&&) = delete;
  PendingStart(const PendingStart&) = delete;
  PendingStart& operator=(const PendingStart&) = delete;
  ~PendingStart() { end(); }
  void end();

 private:
  ManagerPtr manager_;
  ServiceType type_;
};

// Notes why a start of `type` failed, wherever it failed (before its program was launched too: a
// missing program or setting): the service reads Error with that cause (without the tags that
// head its log line) until its next start or stop. A start that gave up because a stop was asked
// for is no failure and is not noted.
boost::asio::awaitable<void> note_start_failure(ManagerPtr manager, ServiceType type, std::string text);

// ---- the walks over all services ----

// What the walks over all services (the status, the stop of all, the restart of all) know of one
// service. Each service's own description carries it, so that a service is added in one place.
struct ServiceEntry {
  ServiceType type = ServiceType::BrelmFileServer;
  // In the walks' lines: "[Services]   - {name}已停止", "[Services]   - {name}启动命令已发送".
  std::string_view name;
  std::string_view stop_step;  // the stop of all's step, after its number: "停止文件服务 (brelm-file-server)..."
  boost::asio::awaitable<ServiceResult> (*stop)(ManagerPtr) = nullptr;
  // Its status entry as its slot holds it (locked meanwhile), with the status's debug line.
  boost::asio::awaitable<ServiceInfo> (*status)(ManagerPtr) = nullptr;
};

// The services in the order the stop of all and the restart of all take them: agent runner, file
// server, LAN proxy client, MCP proxy.
std::span<const ServiceEntry* const, kServiceTypeCount> service_entries();
// The entry of one service; its stop is the one every caller uses.
const ServiceEntry& service_entry(ServiceType type);

// One entry per service, in the order of ServiceType: file server, LAN proxy client, agent runner,
// MCP proxy. A service reads Starting until its start has seen it ready, then Running; Stopped
// only when nothing was started or a stop was asked for; Error with the cause otherwise: how its
// program ended when it ended on its own (also with exit code 0), or why its last start failed.
boost::asio::awaitable<std::vector<ServiceInfo>> get_services_status(ManagerPtr manager);

// Stops the services in the order of service_entries(); each failure is logged and the sequence
// goes on. Always succeeds.
boost::asio::awaitable<ServiceResult> stop_all_services(ManagerPtr manager);
boost::asio::awaitable<ServiceResult> stop_agent_runner(ManagerPtr manager);
// Fails with "Failed to stop brelm-file-server daemon" when the PID-file process survives.
boost::asio::awaitable<ServiceResult> stop_file_server(ManagerPtr manager);
boost::asio::awaitable<ServiceResult> stop_lanproxy(ManagerPtr manager);
boost::asio::awaitable<ServiceResult> stop_mcp_proxy(ManagerPtr manager);
// Ends our own Chrome processes that use chrome-devtools-mcp's profile folder.
boost::asio::awaitable<void> kill_chrome_devtools_leftovers(ManagerPtr manager);

// Puts an already started runner into its slot, stopping the one that was there.
boost::asio::awaitable<void> start_agent_runner(ManagerPtr manager, std::shared_ptr<VeltraAgentRunner> runner,
                                                std::uint16_t port);
// Each returns once the service is ready (or, for the LAN proxy client, still running after
// half a second), or with a whole-sentence error text. The configuration given is used; the
// manager's own copy is what callers pass when they have nothing newer. A start gives up at once,
// ending what it started, when `superseded` is cancelled (a stop of all was asked for) or a later
// start or stop takes its slot; it then fails with start_superseded_text.
boost::asio::awaitable<ServiceResult> start_file_server(ManagerPtr manager, FileServerConfig config,
                                                      platform::CancellationToken superseded = {});
boost::asio::awaitable<ServiceResult> start_lanproxy(ManagerPtr manager, LanproxyConfig config,
                                                   platform::CancellationToken superseded = {});
boost::asio::awaitable<ServiceResult> start_mcp_proxy(ManagerPtr manager, McpProxyConfig config,
                                                    platform::CancellationToken superseded = {});
// "[{tag}] 启动已被之后的启动或停止操作取代，本次启动的进程已结束"
std::string start_superseded_text(std::string_view tag);

// ---- process helper commands ----

// Runs a short command with a closed environment and a time limit; true only for exit code 0.
boost::asio::awaitable<bool> run_command_with_timeout(ManagerPtr manager, std::string program,
                                                      std::vector<std::string> args, std::uint64_t timeout_secs);
// Ends the process the file server's PID file names, only while it is still our file server.
boost::asio::awaitable<void> kill_file_server_from_pid_file(ManagerPtr manager);
// Whether the process the PID file names still runs and is our file server.
boost::asio::awaitable<bool> file_server_pid_running(ManagerPtr manager);

// The child environment of a service: the whitelisted variables, then PATH, then `extra`.
std::map<std::string, std::string> service_child_env(const platform::Environment& env, std::string path,
                                                     const std::vector<std::pair<std::string, std::string>>& extra);

// Whether a TCP connection to host:port succeeds within `timeout`.
boost::asio::awaitable<bool> probe_tcp(std::string host, std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace brelm::brelm_agent_core::services
