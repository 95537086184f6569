#pragma once
// The service side of the window, the tray and the exit paths. Every service operation runs on
// one worker thread, in order; results reach the window's thread only through `post`, which never
// waits. So the window's thread never waits for the services, and the worker never waits for the
// window's thread: neither can hold up the other.
#include <desktop_client/shell/autostart.hpp>
#include <desktop_client/shell/service_control.hpp>
#include <desktop_client/shell/task_queue.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <optional>
#include <thread>
#include <expected>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>

namespace brelm::desktop_client::shell {

class ServiceTasks {
 public:
  // Hands a function to the window's thread and returns at once.
  using Post = std::function<void(std::function<void()>)>;
  // Builds the login entry (create_auto_launch in the program).
  using AutoLaunchFactory = std::function<std::expected<AutoLaunch, std::string>()>;
  // Rebuilds the tray menu; called on the window's thread.
  using MenuUpdate = std::function<void(bool stop_enabled, bool autolaunch)>;

  ServiceTasks(ServiceControl& services, Post post, AutoLaunchFactory autolaunch,
               MenuUpdate update_menu);
  ~ServiceTasks();

  // Window close: stops all services, then `hide` runs on the window's thread (unless the
  // program is ending by then) and `done_line` is logged. A close while one is under way is
  // ignored.
  void close_window(std::function<void()> hide, std::string done_line = "[Window] 窗口已隐藏到托盘");
  // Tray quit, signals, the page's exit and restart: stops all services, logs `done_line`, then
  // `end_loop` runs on the window's thread. A stop that has not come back within `limit` (its pool
  // taken by tasks that never end) is no longer waited for: `end_loop` runs then all the same.
  // False when an end was already under way.
  bool quit(std::string done_line, std::string failure_line, std::function<void()> end_loop,
            std::chrono::milliseconds limit = std::chrono::minutes(1));
  // The event loop has ended: stops everything once more and waits for it, at most `limit`, and
  // after a quit at most what is left of the quit's own limit: one time limit for the services on
  // every way out (false when it ran out: a service operation never came back, and the program
  // ends without it). Not on the worker.
  bool exit_event(std::chrono::milliseconds limit = std::chrono::minutes(1));

  void tray_restart();
  void tray_stop();
  void tray_toggle_autolaunch();

  // True when the login entry exists and is on; failures count as off.
  bool autolaunch_state() const;
  bool quitting() const { return quitting_; }

 private:
  void cancel_restart();
  void refresh_tray_menu();

  ServiceControl& services_;
  Post post_;
  AutoLaunchFactory autolaunch_;
  MenuUpdate update_menu_;
  std::atomic<bool> quitting_{false};
  std::atomic<bool> closing_{false};
  std::mutex restart_mutex_;
  std::stop_source restart_stop_;
  // The quit's deadline, and the thread that ends the loop at it when the stop has not come back.
  struct QuitWatch {
    std::mutex mutex;
    std::condition_variable changed;
    bool stopped = false;   // the stop came back, or the watch is no longer needed
    bool loop_ended = false;  // end_loop was handed to the window's thread
  };
  std::optional<std::chrono::steady_clock::time_point> quit_deadline_;
  std::shared_ptr<QuitWatch> quit_watch_;
  std::thread quit_timer_;
  TaskQueue worker_;  // last: joined first, while the members its tasks use still exist
};

}  // namespace brelm::desktop_client::shell
