/*
 * Runs the worker's long-lived coroutines: a heartbeat that logs the active session count and
 * stores the current wall-clock time in milliseconds on each beat, and a wrapper that awaits the
 * HTTP serve function and logs how it ended. The heartbeat paces itself on the steady clock and
 * ends when its cancellation token fires.
 */
#include <agent_runner/background_tasks.hpp>

#include <agent_runner/agent_registry.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

namespace brelm::agent_runner {
namespace asio = boost::asio;

std::int64_t unix_millis(std::chrono::system_clock::time_point t) {
  // floor, not a truncating cast, so a time before the epoch rounds down: -1.5 ms gives -2.
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

namespace {

// Waits until `deadline` or until `stop` is cancelled; false when stopped.
asio::awaitable<bool> sleep_until(std::chrono::steady_clock::time_point deadline, platform::CancellationToken stop) {
  using namespace asio::experimental::awaitable_operators;
  if (stop.is_cancelled()) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  try {
    // Index 0 means the timer finished first; checking the token again catches a cancel that
    // arrives at the same moment.
    auto r = co_await (timer.async_wait(asio::use_awaitable) || stop.cancelled());
    co_return r.index() == 0 && !stop.is_cancelled();
  } catch (const boost::system::system_error&) {
  } catch (const asio::multiple_exceptions&) {
  }
  // If the wait throws, the result depends only on the token: the loop goes on unless a stop was
  // requested.
  co_return !stop.is_cancelled();
}

}  // namespace

asio::awaitable<void> worker_heartbeat(std::shared_ptr<std::atomic<std::int64_t>> last_heartbeat_ms,
                                       std::shared_ptr<const AgentRegistry> registry,
                                       platform::CancellationToken stop, std::chrono::milliseconds period) {
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    const auto now = std::chrono::system_clock::now();
    if (UNLIMITED_MODE.load()) {
      SPDLOG_INFO("💓 [Worker] 心跳 - 活跃会话: (无限制)");
    } else {
      SPDLOG_INFO("💓 [Worker] 心跳 - 活跃会话: {}/{}", registry->registry_counts().first,
                   kSessionSlotLimit);
    }
    last_heartbeat_ms->store(unix_millis(now));
    // The first beat comes at once; beats missed while the task did not run come at once too
    // (their deadline has passed).
    next += period;
    if (!co_await sleep_until(next, stop)) co_return;
  }
}

asio::awaitable<void> http_service_task(ServeFn serve) {
  std::expected<void, std::string> r;
  try {
    r = co_await serve();
  } catch (const std::exception& e) {
    // An exception derived from std::exception is logged the same way as a returned error.
    r = std::unexpected(std::string(e.what()));
  }
  if (r) {
    SPDLOG_INFO("HTTP 服务正常退出");
  } else {
    SPDLOG_ERROR("HTTP 服务错误: {}", r.error());
  }
}

}  // namespace brelm::agent_runner
