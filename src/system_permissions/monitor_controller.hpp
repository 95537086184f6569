#pragma once
// What the permission-monitor commands keep for the life of the program: at most one monitor,
// created by the first start, and at most one forwarder that turns its changes into interface
// events. A start while a forwarder runs keeps that forwarder, so each change is emitted once.
#include <platform/async_mutex.hpp>
#include <system_permissions/background_task.hpp>
#include <system_permissions/monitor.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace brelm::system_permissions {

// The interval and channel size the desktop program monitors with.
inline constexpr std::chrono::milliseconds kDesktopMonitorInterval{2000};

// The payload of the interface event "permission_change".
struct PermissionChangeEvent {
  std::string permission;  // display name of the kind, lower-cased ("keyboard monitoring")
  std::string status;      // enumerator name of the new status ("Denied")
  bool can_request = false;
  friend bool operator==(const PermissionChangeEvent&, const PermissionChangeEvent&) = default;
};

PermissionChangeEvent to_change_event(const PermissionChange& change);

class MonitorController {
 public:
  using MonitorFactory = std::function<std::shared_ptr<PermissionMonitor>()>;
  // Delivers one event; must not block. Exceptions it throws are swallowed.
  using Emit = std::function<void(const PermissionChangeEvent&)>;

  // Defaults: a monitor over new_permission_manager() checking every kDesktopMonitorInterval.
  explicit MonitorController(Emit emit, MonitorFactory factory = {});
  ~MonitorController();

  // Creates the monitor on first use, starts it and, unless one already runs, a forwarder on the
  // awaiting coroutine's executor. The error is the monitor's start error.
  boost::asio::awaitable<std::expected<void, PermissionError>> start();
  // Stops the monitor (it stays for the next start) and ends the forwarder; returns after both
  // have ended. Harmless when nothing runs.
  boost::asio::awaitable<void> stop();

  // The monitor, once a start created it.
  std::shared_ptr<PermissionMonitor> monitor() const;
  // Whether a forwarder runs: only the tests ask, to see a stop end it.
  bool forwarding() const;

 private:
  Emit emit_;
  MonitorFactory factory_;
  platform::AsyncMutex monitor_mu_;  // taken before forward_mu_, never both at once
  std::shared_ptr<PermissionMonitor> monitor_;
  platform::AsyncMutex forward_mu_;
  BackgroundTask forward_task_;
  mutable std::mutex peek_mu_;  // held for writes of monitor_ and forward_task_, and for the peeks
};

}  // namespace brelm::system_permissions
