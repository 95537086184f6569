#pragma once
// The runner's long-lived tasks besides the request tasks: the worker heartbeat and the HTTP
// service task (the cleanup driver is in idle_cleanup.hpp).
#include <platform/cancellation.hpp>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace brelm::agent_runner {

class AgentRegistry;  // agent_registry.hpp

inline constexpr std::chrono::milliseconds kHeartbeatPeriod{5000};

// Beats at once and then every `period` (missed beats come at once) until `stop` is cancelled:
// logs "💓 [Worker] 心跳 - 活跃会话: (无限制)" or "… {}/{}" and stores the time in milliseconds
// since the Unix epoch. The count is the one of `registry`.
boost::asio::awaitable<void> worker_heartbeat(std::shared_ptr<std::atomic<std::int64_t>> last_heartbeat_ms,
                                              std::shared_ptr<const AgentRegistry> registry,
                                              platform::CancellationToken stop,
                                              std::chrono::milliseconds period = kHeartbeatPeriod);

// Milliseconds since the Unix epoch of a UTC time, the sub-millisecond part dropped.
std::int64_t unix_millis(std::chrono::system_clock::time_point t);

// Runs the HTTP server until it ends: "HTTP 服务正常退出" on a normal end, "HTTP 服务错误: {}"
// on an error. No retry.
using ServeFn = std::function<boost::asio::awaitable<std::expected<void, std::string>>()>;
boost::asio::awaitable<void> http_service_task(ServeFn serve);

}  // namespace brelm::agent_runner
