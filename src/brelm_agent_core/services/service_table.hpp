#pragma once
// The three outside services as data: one description each (its log tag, its leftovers, how its
// launch is planned from its configuration, how its readiness is decided, how its stop waits and
// what it cleans up afterwards), and the one start and the one stop that run over them. The
// named entries of service_manager.hpp (start_file_server, stop_lanproxy, ...) hand their
// description to these. Internal to the supervisor.
#include <brelm_agent_core/services/launch_plan.hpp>
#include <brelm_agent_core/services/process_helpers.hpp>
#include <brelm_agent_core/services/service_manager.hpp>

#include <spdlog/common.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brelm::brelm_agent_core::services {

// How a spawned child is judged ready.
struct Readiness {
  // The child must still run after this wait (zero: no such check); an exit fails the start with
  // `exited_text`.
  std::chrono::milliseconds alive_wait{0};
  std::string exited_text;
  // The port that must answer; each attempt is bounded by `attempt`, with `pause` between them.
  struct PortWait {
    std::string host;
    std::uint16_t port = 0;
    std::chrono::seconds limit{0};
    std::chrono::milliseconds attempt{0};
    std::chrono::milliseconds pause{0};
    std::string timeout_text;          // also the service's Error text, as the page words it
    std::string ready_line;            // logged once it answers
    std::string_view failed_line;      // "{}": the failure, logged at error once the start's own child is removed
    // A child that exits with status 0 has handed over to a daemon: only the port decides.
    bool hand_over = false;
  };
  std::optional<PortWait> port;
};

// One start's launch, as a description plans it from the configuration.
struct Launch {
  LaunchPlan plan;
  platform::Environment env;  // the environment the child's is built from
  std::string path;           // the child's PATH
  std::vector<std::pair<std::string, std::string>> extra_env;
  bool capture_output = true;          // stdout and stderr go to the log
  std::vector<std::string> secrets;    // masked in that output even printed bare
  std::optional<std::uint16_t> port;   // must be free before the spawn
  Readiness readiness;
  // What a start whose readiness wait failed does after removing its own child.
  std::function<boost::asio::awaitable<void>()> after_failed_wait;
};

// How a stop ends the child of the slot and what it logs.
struct StopSpec {
  std::string_view begin_line;        // info
  std::string_view not_running_line;  // warn, when the slot is empty; empty: no line
  std::uint64_t wait_seconds = 5;     // for the child's exit, after SIGTERM to its group
  spdlog::level::level_enum exit_level = spdlog::level::info;
  std::string_view graceful_line;     // exit status 0; empty: the exit-code line for every exit
  std::string_view exit_code_line;    // "{}": the exit code's debug form
  spdlog::level::level_enum trouble_level = spdlog::level::warn;
  std::string_view wait_failed_line;  // "{}": what the wait reported
  std::string_view timed_out_line;
  // Runs after the child is ended, also when there was none; with the slot still locked or not.
  boost::asio::awaitable<ServiceResult> (*after)(ManagerPtr) = nullptr;
  bool after_holds_slot = false;
};

// The status's debug lines of the slot; "{}": the pid, in `other` the state's text form.
struct StatusLines {
  std::string_view running;
  std::string_view stopped;
  std::string_view other;  // Starting, Error(...)
  bool reports_pid = true;
};

template <class Config>
struct ServiceSpec {
  ServiceEntry entry;        // what the walks over all services know of it
  std::string_view tag;      // "[tag]" of the log lines; the output readers' label; the mark's tag
  std::string_view program;  // in "Failed to start {program}: {}"
  platform::AsyncSlot<ServiceSlot>& (ServiceManager::*slot)();
  std::string_view start_line;
  void (*announce)(const Config&) = nullptr;  // lines before the leftovers are cleared
  boost::asio::awaitable<void> (*clear_leftovers)(ManagerPtr) = nullptr;
  boost::asio::awaitable<std::expected<Launch, std::string>> (*plan)(ManagerPtr, const Config&) = nullptr;
  std::string_view port_taken_text;  // "{}": the port, when Launch::port is taken
  StatusLines status;
  StopSpec stop;
};

const ServiceSpec<FileServerConfig>& file_server_service();
const ServiceSpec<LanproxyConfig>& lanproxy_service();
const ServiceSpec<McpProxyConfig>& mcp_proxy_service();

// ---- shared by the supervisor's files ----

inline LaunchContext launch_context(const ServiceManager& m, platform::Environment env) {
  return LaunchContext{std::move(env), m.host().fs, m.host().exe_dir};
}

// The folders whose packages the program can start as `base_name`: only scripts there count as
// that service.
inline std::vector<std::filesystem::path> own_roots(const ServiceManager& m, std::string_view base_name) {
  return own_package_roots(m.host().environment(), m.host().exe_dir, base_name);
}

// A pause on the running coroutine's executor, shared by the manager and the table.
boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d);

// The launch guard, plus what a name alone cannot tell here: a "brelm-file-server" that is a
// shell script would still run through a command interpreter.
bool refuse_file_server_launch(const std::string& program, const platform::FileSystem& disk,
                               const platform::Environment& env);

}  // namespace brelm::brelm_agent_core::services
