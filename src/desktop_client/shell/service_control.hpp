#pragma once
// What the shell needs of the service supervisor: the window close, the tray and every exit path
// stop all services through it. The supervisor plugs in by implementing ServiceControl.
#include <chrono>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>

namespace brelm::desktop_client::shell {

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // All three are called on the shell's service thread, one at a time, never on the window's
  // thread; they may block.
  // Stops every service (runner, file server, LAN proxy client, MCP proxy). Errors are texts the
  // shell logs; the shell carries on as if the stop had succeeded.
  virtual std::expected<void, std::string> stop_all_services() = 0;
  // Restarts every service. `stop` is requested when a stop or exit comes in meanwhile: the
  // restart should give up between its steps, because the stop wins.
  virtual std::expected<void, std::string> restart_all_services(std::stop_token stop) = 0;
  // Whether at least one service is running; nullopt when that could not be learned within
  // `limit` (the tray then disables its stop entry).
  virtual std::optional<bool> any_service_running(std::chrono::milliseconds limit) = 0;
};

}  // namespace brelm::desktop_client::shell
