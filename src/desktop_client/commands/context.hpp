#pragma once
// What the page's commands work with: the process-wide managed states, the settings store, the
// program's folders and the shell's facilities. The desktop program fills one CommandContext at
// start-up; tests fill their own.
#include <brelm_agent_core/runner/veltra_agent_runner.hpp>
#include <brelm_agent_core/services/env_sync.hpp>
#include <brelm_agent_core/services/service_manager.hpp>
#include <desktop_client/commands/running_work.hpp>
#include <desktop_client/shell/command_interface.hpp>
#include <desktop_client/shell/settings_store.hpp>
#include <platform/async_mutex.hpp>
#include <platform/blocking_pool.hpp>
#include <platform/cancellation.hpp>
#include <platform/environment.hpp>
#include <platform/task_owner.hpp>
#include <system_permissions/manager.hpp>
#include <system_permissions/monitor_controller.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace brelm::desktop_client::commands {

// One operation on the services (a restart or stop of all, a single-service command, the tray's
// restart and stop) as its request arrived: its place in the line and what supersedes it.
struct OperationTurn {
  platform::AsyncMutex::Ticket ticket;
  // Cancelled when a stop of all services is requested after this operation: the operation then
  // gives up at once, even in the middle of its MCP package preparation.
  platform::CancellationToken superseded;
};

// The service supervisor as the commands share it. Every operation that starts or stops services
// takes its turn in `operation` when its request arrives, so operations run one at a time in the
// order they were sent, and the last request decides the outcome. Status reads take no turn: they
// are answered between a restart's steps. The agent runner lives in the manager's own slot only.
class ServiceOperations {
 public:
  explicit ServiceOperations(brelm_agent_core::services::ManagerPtr m) : manager(std::move(m)) {}
  brelm_agent_core::services::ManagerPtr manager;

  // The next place in line. `stops_all` (a stop of all services, or the program's end)
  // supersedes every operation requested before it.
  OperationTurn enter(bool stops_all);
  // Supersedes every operation requested so far without taking a place (an exit is coming).
  void supersede();
  // What a stop of `type` cancels: the starts and restarts of that service requested before it
  // (supersede_starts_of), so that the stop need not wait out their readiness limits.
  platform::CancellationToken starts_of(brelm_agent_core::services::ServiceType type);
  void supersede_starts_of(brelm_agent_core::services::ServiceType type);

 private:
  platform::AsyncMutex operation_;
  std::mutex mu_;  // keeps the order of places and of supersession the same
  platform::CancellationToken generation_;
  std::array<platform::CancellationToken, brelm_agent_core::services::kServiceTypeCount> starts_of_;
};

// How many heavy commands run at once; the others wait in line without holding a thread.
inline constexpr std::size_t kHeavyCommandsAtOnce = 2;
// The threads of the desktop commands' blocking work (the network probe).
inline constexpr std::size_t kDesktopBlockingThreads = 2;
// How many detections (probes of the installed tools and runtimes, their lists) run at once, in a
// line of their own: they never wait behind installs, which may hang on the network for minutes.
inline constexpr std::size_t kDetectionsAtOnce = 4;

// The permission back end the permission commands share: made by the first of them, then kept.
struct PermissionsState {
  using ManagerFactory = std::function<std::shared_ptr<system_permissions::PermissionManager>()>;
  // A null factory makes the desktop manager over the real system; tests hand in fakes.
  explicit PermissionsState(ManagerFactory factory = {}) : make_manager(std::move(factory)) {}
  ManagerFactory make_manager;
  platform::AsyncMutex mutex;  // serialises only the creation of `manager`
  std::shared_ptr<system_permissions::PermissionManager> manager;
};

// The permission monitor and its event forwarder, kept for the life of the program. The controller
// is made by the first monitor command, emitting "permission_change" to that command's event sink.
class MonitorState {
 public:
  // A null factory makes a monitor over its own desktop manager; tests hand in fakes.
  explicit MonitorState(system_permissions::MonitorController::MonitorFactory factory = {})
      : make_monitor_(std::move(factory)) {}
  system_permissions::MonitorController& controller(shell::EventSink* events);

 private:
  system_permissions::MonitorController::MonitorFactory make_monitor_;
  std::mutex mu_;
  std::unique_ptr<system_permissions::MonitorController> controller_;
};

// The process-wide states by type; a null one is not registered.
struct ManagedStates {
  std::shared_ptr<ServiceOperations> services;
  std::shared_ptr<PermissionsState> permissions;
  std::shared_ptr<MonitorState> monitor;
};

// The answer of the folder picker, as the shell gives it.
using FolderChoice = shell::ShellFacilities::FolderChoice;

// npm packages in the program's private prefix (its own Node.js and npm, never global).
class LocalPackages {
 public:
  struct InstallOutcome {
    bool success = false;
    std::optional<std::string> error;
  };
  virtual ~LocalPackages() = default;
  // Whether the package is installed in the prefix, or an error text.
  virtual boost::asio::awaitable<std::expected<bool, std::string>> check(std::string package) = 0;
  virtual boost::asio::awaitable<std::expected<InstallOutcome, std::string>> install(std::string package) = 0;
};

// What each family of commands uses besides what they all share, in a small struct of its own:
// a context filled for one family leaves the others' empty and starts nothing they would use.

// The desktop utilities (folder picker, log folder and files, start at login, network probe).
struct DesktopNeeds {
  // Blocking work of the network probe runs here, never on a task thread; the pool's end stops
  // what still runs on it and joins its threads. Made by whoever fills this family's needs; the
  // probe is refused without it.
  std::shared_ptr<platform::BlockingPool> blocking;
  // Why this run writes no log file (the console still logs); nothing while it does, or when unset.
  std::function<std::optional<std::string>()> file_log_off;
  // Shows the folder picker opened in `start`; `done` is called once, from any thread.
  std::function<void(const std::filesystem::path& start, std::function<void(FolderChoice)> done)> pick_folder;
  // Shows a folder in the file manager; `done` is called once, from any thread.
  std::function<void(const std::filesystem::path&, shell::FolderOpened done)> open_folder;
  std::string product_name = "Brelm Agent";
  // check_network_cn: public HTTPS addresses fetched in order; the first 2xx answer wins.
  std::vector<std::string> network_probe_urls;
  std::chrono::milliseconds network_probe_timeout{5000};
};

// The service commands, beside the supervisor of the managed states.
struct ServiceNeeds {
  // Sets a variable for later children (never setenv while threads run).
  std::function<void(std::string, std::string)> set_process_variable;
  brelm_agent_core::RunnerServerOptions runner_options;
  // Pause between a stop and the following start (port release).
  std::chrono::milliseconds restart_pause{500};
  std::chrono::milliseconds runner_pause{300};
};

// The package commands in the private prefix, and the MCP packages a service start prepares.
struct PackageNeeds {
  std::shared_ptr<LocalPackages> packages;
  // Time limits of npm pack, npm install and npm view in the private prefix.
  std::chrono::seconds pack_limit{60};
  std::chrono::seconds install_limit{120};
  std::chrono::seconds view_limit{60};
};

// The detections of the installed tools and runtimes.
struct DetectionNeeds {
  // A version probe (node or uv --version) that hangs must not hold its task forever.
  std::chrono::seconds probe_limit{30};
};

using EnvironmentSource = std::function<platform::Environment()>;
using StoreSource = std::function<std::expected<std::shared_ptr<shell::SettingsStore>, std::string>()>;
using EnvSync = std::function<std::expected<void, std::string>()>;

struct CommandContext {
  // Task commands run here (several threads); inline commands run on the caller's thread.
  boost::asio::any_io_executor executor;
  // The owner of the task commands: the program's end cancels them and waits for them with a
  // deadline (shutdown_command_tasks) before their threads go. Without one, task commands are
  // refused.
  std::shared_ptr<platform::TaskOwner> tasks;
  // Heavy commands (installs, fixes, network probes) take their turn
  // here, first-in first-out, a few at a time, so inline commands, status reads and service
  // operations are never behind a flood of them.
  std::shared_ptr<platform::AsyncMutex> heavy = std::make_shared<platform::AsyncMutex>(kHeavyCommandsAtOnce);
  // Detections take their turn here, likewise, beside the heavy commands' line.
  std::shared_ptr<platform::AsyncMutex> detections = std::make_shared<platform::AsyncMutex>(kDetectionsAtOnce);
  ManagedStates states;
  // The installs and service operations under way, for a page shown or loaded anew meanwhile.
  std::shared_ptr<RunningWork> work = std::make_shared<RunningWork>();

  // What several families read.
  // The environment model as it is now (platform::Environment::capture in the program).
  EnvironmentSource environment;
  // The one settings store the page writes and the back end reads.
  StoreSource store;
  // Keeps the environment of later children pointed at the program's own runtimes.
  EnvSync env_sync;
  brelm_agent_core::dependencies::RuntimeLocations runtime;
  // Page events; null drops them.
  shell::EventSink* events = nullptr;
  // Whether the tray icon was created; asked on the window's thread.
  std::function<bool()> tray_exists;

  DesktopNeeds desktop;
  ServiceNeeds service;
  PackageNeeds npm;
  DetectionNeeds detection;
};

// What each family of commands may touch: a view of the one context, made for each call. A view
// refers to the context's members (the context outlives every command: the dispatcher's tasks
// keep it alive), so it is copied by value, also into a command's coroutine. A test of one family
// fills only what that family's view names.

// The commands answered at once.
struct InlineSlice {
  InlineSlice(const CommandContext& c) : environment(c.environment), tray_exists(c.tray_exists), work(c.work) {}
  const EnvironmentSource& environment;
  const std::function<bool()>& tray_exists;
  const std::shared_ptr<RunningWork>& work;
};

// The desktop utilities and start at login.
struct DesktopSlice {
  DesktopSlice(const CommandContext& c) : environment(c.environment), store(c.store), desktop(c.desktop) {}
  const EnvironmentSource& environment;
  const StoreSource& store;
  const DesktopNeeds& desktop;
};

// The operating-system permissions and their monitor.
struct PermissionSlice {
  PermissionSlice(const CommandContext& c)
      : permissions(c.states.permissions), monitor(c.states.monitor), events(c.events) {}
  const std::shared_ptr<PermissionsState>& permissions;
  const std::shared_ptr<MonitorState>& monitor;
  shell::EventSink* events;
};

// Preflight's checks and fixes.
struct PreflightSlice {
  PreflightSlice(const CommandContext& c) : environment(c.environment), store(c.store) {}
  const EnvironmentSource& environment;
  const StoreSource& store;
};

// The bundled Node.js and uv: their detection and installation.
struct RuntimeSlice {
  RuntimeSlice(const CommandContext& c)
      : environment(c.environment), env_sync(c.env_sync), runtime(c.runtime), detection(c.detection) {}
  const EnvironmentSource& environment;
  const EnvSync& env_sync;
  const brelm_agent_core::dependencies::RuntimeLocations& runtime;
  const DetectionNeeds& detection;
};

// The dependency manager's list, checks and installs.
struct DependencySlice {
  DependencySlice(const CommandContext& c) : environment(c.environment), env_sync(c.env_sync), events(c.events) {}
  const EnvironmentSource& environment;
  const EnvSync& env_sync;
  shell::EventSink* events;
};

// The packages in the program's private npm prefix.
struct PackageSlice {
  PackageSlice(const CommandContext& c)
      : environment(c.environment), store(c.store), env_sync(c.env_sync), runtime(c.runtime), events(c.events),
        npm(c.npm) {}
  const EnvironmentSource& environment;
  const StoreSource& store;
  const EnvSync& env_sync;
  const brelm_agent_core::dependencies::RuntimeLocations& runtime;
  shell::EventSink* events;
  const PackageNeeds& npm;
};

// The MCP proxy's configuration and the packages its start prepares.
struct McpSlice {
  McpSlice(const CommandContext& c) : environment(c.environment), runtime(c.runtime), npm(c.npm) {}
  const EnvironmentSource& environment;
  const brelm_agent_core::dependencies::RuntimeLocations& runtime;
  const PackageNeeds& npm;
};

// The services: their operations, status reads and configurations from the settings store. The
// MCP proxy's start is one of them, so its view is part of theirs.
struct ServiceSlice : McpSlice {
  ServiceSlice(const CommandContext& c)
      : McpSlice(c), executor(c.executor), store(c.store), env_sync(c.env_sync), events(c.events),
        service(c.service) {}
  const boost::asio::any_io_executor& executor;
  const StoreSource& store;
  const EnvSync& env_sync;
  shell::EventSink* events;
  const ServiceNeeds& service;
};

// The program's end: refuses new task commands, cancels the running ones and waits up to
// `deadline` for them to end (twice: after the cancel, then once more). Blocks; never call it on
// a thread of the context's executor. True when every task ended.
bool shutdown_command_tasks(const CommandContext& ctx, std::chrono::milliseconds deadline);

// The addresses check_network_cn probes: a public DNS resolver over HTTPS, a web portal's icon,
// a cloud vendor's home page.
std::vector<std::string> default_network_probe_urls();

}  // namespace brelm::desktop_client::commands
