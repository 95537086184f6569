/*
 * Polls a PermissionManager at a fixed interval and publishes each status difference to a
 * broadcast channel. start_permission_monitor spawns run_permission_monitor as a BackgroundTask on
 * the caller's executor, giving it copies of the manager pointer, the sender and the clamped
 * interval. stop_permission_monitor takes the task out under mu_, asks it to stop and awaits its
 * end. The sender belongs to the monitor object, so receivers outlive any one loop, while the
 * recorded statuses live only in the loop's frame.
 */
#include <system_permissions/monitor.hpp>

#include <system_permissions/background_task.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <unordered_map>

namespace brelm::system_permissions {

namespace {

namespace asio = boost::asio;

// One run of the loop, from a start to the next stop. Its statuses live in its own frame, so a
// stop forgets them and the next start begins with a silent cycle again.
asio::awaitable<void> run_permission_monitor(std::shared_ptr<PermissionManager> manager,
                                             BroadcastSender<PermissionChange> sender,
                                             std::chrono::milliseconds interval,
                                             platform::CancellationToken stop) {
  using namespace asio::experimental::awaitable_operators;
  // Only the status is compared: a state whose other fields change while its status stays the same
  // is not published.
  std::unordered_map<PermissionKind, PermissionStatus> last_statuses;

  auto cycle = [&]() -> asio::awaitable<std::vector<PermissionState>> {
    auto kinds = co_await manager->supported_permissions();
    co_return co_await manager->check_permissions(std::move(kinds));
  };

  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The first tick is due at once; a tick missed while a cycle ran long comes straight after it.
  auto next_tick = std::chrono::steady_clock::now();

  // The silent first cycle runs before the first wait, and the first tick is already due, so the
  // first comparing cycle follows at once. With 2000 ms, cycles run at about 0, 0, 2000 and 4000
  // ms.
  for (const auto& state : co_await cycle()) last_statuses[state.permission] = state.status;

  for (;;) {
    if (stop.is_cancelled()) co_return;
    // Deadlines are absolute, so a cycle's own length does not shift later ticks. With 100 ms, a
    // cycle running from 100 to 450 ms lets the deadlines 200, 300 and 400 fire without waiting.
    timer.expires_at(next_tick);
    next_tick += interval;
    auto woke = co_await (timer.async_wait(asio::use_awaitable) || stop.cancelled());
    // The second check covers a timer that won the race in the same moment a stop came.
    if (woke.index() == 1 || stop.is_cancelled()) co_return;

    for (const auto& state : co_await cycle()) {
      // A kind first seen in a later cycle is only recorded; a kind no longer returned keeps its
      // old entry.
      auto [it, inserted] = last_statuses.try_emplace(state.permission, state.status);
      if (inserted || it->second == state.status) continue;
      sender.publish(PermissionChange{state.permission, state});
      it->second = state.status;
    }
  }
}

class IntervalPermissionMonitor final : public PermissionMonitor {
 public:
  // The clamp keeps next_tick moving: with a zero interval every deadline would stay in the past
  // and the loop would never wait.
  IntervalPermissionMonitor(std::shared_ptr<PermissionManager> manager,
                            std::chrono::milliseconds interval)
      : manager_(std::move(manager)),
        interval_(std::max(interval, std::chrono::milliseconds(1))),
        sender_(kPermissionChangeCapacity) {}

  ~IntervalPermissionMonitor() override {
    // The loop holds only its own references; asking it to stop is enough for it to end soon.
    std::lock_guard lock(mu_);
    loop_task_.request_stop();
  }

  asio::awaitable<std::expected<void, PermissionError>> start_permission_monitor() override {
    auto ex = co_await asio::this_coro::executor;
    std::lock_guard lock(mu_);
    // An ended loop is replaced by a fresh one; both paths return success, so this implementation
    // reports no error.
    if (loop_task_.valid() && !loop_task_.finished()) co_return std::expected<void, PermissionError>{};
    loop_task_ = BackgroundTask::spawn(
        ex,
        [manager = manager_, sender = sender_, interval = interval_](platform::CancellationToken stop) {
          return run_permission_monitor(manager, sender, interval, std::move(stop));
        });
    co_return std::expected<void, PermissionError>{};
  }

  asio::awaitable<void> stop_permission_monitor() override {
    BackgroundTask task;
    {
      std::lock_guard lock(mu_);
      // The task is taken out under the lock and joined after it, so mu_ is not held while the
      // loop finishes its current cycle.
      task = std::move(loop_task_);
    }
    task.request_stop();
    co_await task.join();
  }

  PermissionChangeReceiver subscribe_permission_changes() override { return sender_.subscribe(); }

  asio::awaitable<std::vector<PermissionState>> check_permissions_now() override {
    auto kinds = co_await manager_->supported_permissions();
    co_return co_await manager_->check_permissions(std::move(kinds));
  }

 private:
  std::shared_ptr<PermissionManager> manager_;
  std::chrono::milliseconds interval_;
  BroadcastSender<PermissionChange> sender_;
  std::mutex mu_;
  BackgroundTask loop_task_;
};

}  // namespace

std::shared_ptr<PermissionMonitor> new_permission_monitor(std::shared_ptr<PermissionManager> manager,
                                                          std::chrono::milliseconds interval) {
  return std::make_shared<IntervalPermissionMonitor>(std::move(manager), interval);
}

}  // namespace brelm::system_permissions
