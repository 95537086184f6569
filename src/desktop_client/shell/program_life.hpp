#pragma once
// The program's life beside its page: the one-time setup (the tray, the watch of the signals that
// end the program), where the window is at start (shown, or hidden in the tray while a tray host
// shows it), what brings it back (the tray, a later start, a tray host that leaves), what closing
// it does (the services stop, then it hides in the tray, or is minimised without one), and what
// ends the program (the tray's quit, SIGINT, SIGTERM and SIGHUP, the loss of the X server).
#include <platform/environment.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace brelm::desktop_client::shell {

class InstanceListener;  // single_instance.hpp
class ServiceTasks;      // service_tasks.hpp
class SingleInstance;    // single_instance.hpp
class Tray;              // tray.hpp
class TrayHostWatch;     // tray_host.hpp
class WebWindow;         // window.hpp

// Window's thread only, but tray_exists.
class ProgramLife {
 public:
  // Ends the program in order (the services stopped, then the loop ended), logging `message`
  // once they are stopped and `failure` with a stop's error.
  using Quit = std::function<void(const char* message, const char* failure)>;

  // `minimized`: the window starts hidden in the tray, if a tray host shows it. `instance` (may
  // be null) is the primary instance guard, whose socket brings the window back.
  ProgramLife(bool minimized, ServiceTasks& services, WebWindow& window, SingleInstance* instance,
              const platform::Environment& env, Quit quit);
  ~ProgramLife();
  ProgramLife(const ProgramLife&) = delete;
  ProgramLife& operator=(const ProgramLife&) = delete;

  // Once the window is built: the setup, the watches of the X server and of later starts, and
  // the window shown or left hidden.
  void start();
  // The window's close request.
  void on_window_event();
  // A tray counts only while a host shows it: an indicator alone is seen by nobody. Any thread.
  bool tray_exists() const { return tray_created_.load() && host_present_.load(); }
  void set_tray_menu(bool stop_enabled, bool autolaunch);
  // The program is ending: later starts are no longer taken, they wait for it to end.
  void stop_listening();

 private:
  void setup_app();
  void setup_tray();
  std::filesystem::path write_icon();
  void on_tray_click(const std::string& id);
  void host_answered(bool present);
  void watch_signals();
  void watch_display();
  void watch_instance();

  bool minimized_;
  ServiceTasks& services_;
  WebWindow& window_;
  SingleInstance* instance_;
  const platform::Environment& env_;
  Quit quit_;
  std::unique_ptr<InstanceListener> instance_listener_;
  std::unique_ptr<Tray> tray_;
  std::atomic<bool> tray_created_{false};
  std::atomic<bool> host_present_{false};
  bool awaiting_host_ = false;  // a minimised start waits for the host's first answer
  bool told_tray_shown_ = false;  // "[Tray] 系统托盘已创建" is logged once a host shows the tray
  bool told_no_tray_ = false;
  unsigned host_deadline_ = 0;
  std::unique_ptr<TrayHostWatch> host_watch_;
};

}  // namespace brelm::desktop_client::shell
