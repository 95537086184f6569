#pragma once
// Idle-agent cleanup: at a fixed interval, removes agents that have been Idle longer than the idle
// timeout (ending their processes) and progress buffers that no registered agent owns any more.
#include <agent_runner/agent_registry.hpp>
#include <agent_runner/session_cache.hpp>
#include <platform/cancellation.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace brelm::agent_runner {

struct CleanupConfig {
  std::chrono::seconds idle_timeout{86400};
  std::chrono::seconds cleanup_interval{30};  // never zero: a zero interval is clamped to 1 s
};

// "CleanupConfig { idle_timeout: 86400s, cleanup_interval: 30s }".
std::string debug_form(const CleanupConfig& c);

// The interval the loop runs with: a zero (or negative) interval would spin, so it becomes 1 s.
std::chrono::seconds effective_cleanup_interval(const CleanupConfig& c);

struct CleanupStats {
  std::uint64_t total_cleaned = 0;
  std::uint64_t success_cleaned = 0;
  std::uint64_t failed_cleaned = 0;
  std::uint64_t orphaned_sessions_cleaned = 0;
  std::uint64_t sse_messages_cleaned = 0;
  std::optional<std::chrono::system_clock::time_point> last_cleanup;
};

std::string debug_form(const CleanupStats& s);
// "2025-01-01 00:00:00.5 UTC" (fraction only when not zero).
std::string display_utc(std::chrono::system_clock::time_point t);

struct RunnerState;  // runner_state.hpp

// The cleanup works on the registry, session cache and request context of `state`.

// One pass. `now` is taken once for the whole pass.
CleanupStats cleanup_cycle(const CleanupConfig& config, RunnerState& state,
                           std::optional<std::chrono::system_clock::time_point> now = std::nullopt);
// (orphaned sessions with messages removed, their message buffers); an orphan kept for its
// turn's end counts in neither.
std::pair<std::uint64_t, std::uint64_t> cleanup_orphaned_sse_sessions(RunnerState& state);
// The same, given the sessions the registry held when the cycle looked: a look that may be out of
// date by the time an entry is removed, so each removal checks the registry again.
std::pair<std::uint64_t, std::uint64_t> cleanup_orphaned_sse_sessions(
    RunnerState& state, const std::set<std::string, std::less<>>& active);
// Removes one project's agent and ends its process; always a success.
void remove_idle_agent(const std::string& project_id, const CleanupConfig& config,
                       std::chrono::system_clock::time_point now, RunnerState& state);

// The loop: a cycle at once, then one per interval (missed ticks come at once), until `stop`.
boost::asio::awaitable<void> run_cleanup_task(CleanupConfig config, platform::CancellationToken stop,
                                              std::shared_ptr<RunnerState> state);

// The runner's task: runs the loop until the runner's shutdown signal fires.
boost::asio::awaitable<void> cleanup_driver(CleanupConfig config, platform::CancellationToken shutdown,
                                            std::shared_ptr<RunnerState> state);

}  // namespace brelm::agent_runner
