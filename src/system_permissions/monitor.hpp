#pragma once
// Re-checks the supported permissions at a fixed interval and broadcasts every change of a kind's
// status. The first cycle after each start only records; later cycles publish differences. Knows
// nothing of the user interface.
#include <system_permissions/broadcast.hpp>
#include <system_permissions/catalogue.hpp>
#include <system_permissions/manager.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <vector>

namespace brelm::system_permissions {

struct PermissionChange {
  PermissionKind permission{};
  PermissionState state;  // the new state exactly as the check returned it
  friend bool operator==(const PermissionChange&, const PermissionChange&) = default;
};

using PermissionChangeReceiver = BroadcastReceiver<PermissionChange>;

inline constexpr std::size_t kPermissionChangeCapacity = 64;

class PermissionMonitor {
 public:
  virtual ~PermissionMonitor() = default;
  // Starts the check loop on the awaiting coroutine's executor. A running monitor stays as it is.
  virtual boost::asio::awaitable<std::expected<void, PermissionError>> start_permission_monitor() = 0;
  // Ends the loop and returns after it has ended; the recorded statuses are forgotten.
  virtual boost::asio::awaitable<void> stop_permission_monitor() = 0;
  // A receiver of the changes published from now on; it survives stops and starts.
  virtual PermissionChangeReceiver subscribe_permission_changes() = 0;
  // The states of every supported kind, now; records and publishes nothing.
  virtual boost::asio::awaitable<std::vector<PermissionState>> check_permissions_now() = 0;
};

// An interval below 1 ms is taken as 1 ms.
std::shared_ptr<PermissionMonitor> new_permission_monitor(std::shared_ptr<PermissionManager> manager,
                                                          std::chrono::milliseconds interval);

}  // namespace brelm::system_permissions
