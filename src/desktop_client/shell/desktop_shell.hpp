#pragma once
// The desktop program: the window "main" with its web view, the command channel, the tray, and
// the orderly ways to hide and to end. Runs GTK on the calling thread; service work runs on a
// thread of its own so that the window never waits for it.
#include <desktop_client/shell/app_config.hpp>
#include <desktop_client/shell/command_interface.hpp>
#include <desktop_client/shell/service_control.hpp>
#include <desktop_client/shell/single_instance.hpp>
#include <desktop_client/shell/store_access.hpp>

#include <platform/environment.hpp>

#include <functional>
#include <memory>
#include <string>

namespace brelm::desktop_client::shell {

struct ShellOptions {
  bool minimized = false;   // start hidden in the tray (the login entry passes this)
  bool automation = false;  // let WebKitWebDriver drive the window
};

// What the rest of the program plugs into the shell.
struct ShellPorts {
  ServiceControl& services;
  StoreAccess& store;
  // Builds the command dispatcher once the event sink and the window's facilities exist.
  std::function<std::unique_ptr<CommandDispatcher>(EventSink&, ShellFacilities&)> make_dispatcher;
  // Called once the loop has ended and the services are stopped, before the window and its event
  // sink go away: whatever still holds them lets go here.
  std::function<void()> before_teardown;
};

enum class ShellExit { exit, restart };

struct ShellOutcome {
  int code = 0;
  ShellExit how = ShellExit::exit;
  // A worker did not end within its time limit at the end (blocked in a system call, say): the
  // caller ends the process without joining or tearing down anything such a worker may use.
  bool stuck = false;
};

// False when no display can be opened.
bool open_display();

// Runs until the program is asked to end. `instance` (may be null) is the primary instance guard;
// its socket brings the window back when another start asks for it.
ShellOutcome run_desktop(const AppConfig& config, const ShellOptions& options, ShellPorts ports,
                         SingleInstance* instance, const platform::Environment& env);

}  // namespace brelm::desktop_client::shell
