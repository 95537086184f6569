/*
 * Keeps one monitor and one forwarder task and connects them. start creates the monitor through
 * the factory on first use and starts it, then subscribes and spawns forward_permission_changes,
 * which turns each PermissionChange into a PermissionChangeEvent for emit. monitor_mu_ orders the
 * monitor's creation and stopping, and forward_mu_ the forwarder's spawn and removal; peek_mu_
 * lets monitor() and forwarding() read without awaiting.
 */
#include <system_permissions/monitor_controller.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

namespace brelm::system_permissions {

namespace {

namespace asio = boost::asio;

// Ends silently when the channel closes or after it lagged behind and lost changes: the next
// start brings a new forwarder.
asio::awaitable<void> forward_permission_changes(PermissionChangeReceiver receiver,
                                                 MonitorController::Emit emit,
                                                 platform::CancellationToken stop) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    // The stop token races the receive, so a stop ends the loop even while no change arrives.
    auto next = co_await (receiver.recv() || stop.cancelled());
    if (next.index() == 1 || stop.is_cancelled()) co_return;
    auto& change = std::get<0>(next);
    if (!change) co_return;
    try {
      emit(to_change_event(*change));
    } catch (...) {
      // A failed emission is not the monitor's concern.
    }
  }
}

}  // namespace

PermissionChangeEvent to_change_event(const PermissionChange& change) {
  return {lowercase_identifier(display_name(change.permission)),
          std::string(to_string(change.state.status)), change.state.can_request};
}

MonitorController::MonitorController(Emit emit, MonitorFactory factory)
    : emit_(std::move(emit)), factory_(std::move(factory)) {
  if (!factory_) {
    // With the default, the real manager is built only when the first start calls the factory.
    factory_ = [] { return new_permission_monitor(new_permission_manager(), kDesktopMonitorInterval); };
  }
}

MonitorController::~MonitorController() {
  forward_task_.request_stop();
}

asio::awaitable<std::expected<void, PermissionError>> MonitorController::start() {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<PermissionMonitor> monitor;
  {
    auto guard = co_await monitor_mu_.lock();
    if (!monitor_) {
      // The factory runs outside peek_mu_; the short lock covers only the assignment the peeks
      // read.
      auto created = factory_();
      std::lock_guard lock(peek_mu_);
      monitor_ = std::move(created);
    }
    monitor = monitor_;
  }
  // A failed monitor start returns before any subscription is made or forwarder spawned.
  if (auto started = co_await monitor->start_permission_monitor(); !started) co_return started;

  auto guard = co_await forward_mu_.lock();
  // Subscribing only when a new forwarder is spawned keeps a single receiver, so each change is
  // emitted once.
  if (forward_task_.valid() && !forward_task_.finished()) co_return std::expected<void, PermissionError>{};
  auto task = BackgroundTask::spawn(
      ex,
      [receiver = std::make_shared<PermissionChangeReceiver>(monitor->subscribe_permission_changes()),
       emit = emit_](platform::CancellationToken stop) {
        return forward_permission_changes(std::move(*receiver), emit, std::move(stop));
      });
  {
    std::lock_guard lock(peek_mu_);
    forward_task_ = std::move(task);
  }
  co_return std::expected<void, PermissionError>{};
}

asio::awaitable<void> MonitorController::stop() {
  {
    auto guard = co_await monitor_mu_.lock();
    // Holding monitor_mu_ across the monitor's stop keeps a concurrent start from restarting it
    // halfway.
    if (monitor_) co_await monitor_->stop_permission_monitor();
  }
  BackgroundTask task;
  {
    auto guard = co_await forward_mu_.lock();
    std::lock_guard lock(peek_mu_);
    task = std::move(forward_task_);
  }
  // The forwarder is stopped and joined after both locks are released.
  task.request_stop();
  co_await task.join();
}

std::shared_ptr<PermissionMonitor> MonitorController::monitor() const {
  std::lock_guard lock(peek_mu_);
  return monitor_;
}

bool MonitorController::forwarding() const {
  std::lock_guard lock(peek_mu_);
  return forward_task_.valid() && !forward_task_.finished();
}

}  // namespace brelm::system_permissions
