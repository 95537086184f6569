/*
 * Runs the shell's service operations (window close, quit, the final exit, tray restart, stop and
 * autostart toggle) one after another on the `worker_` queue, and reaches the window's thread only
 * through `post_`. `quitting_` and `closing_` keep a close and repeated ends from running twice,
 * and `cancel_restart` lets any stop cut short a restart already running. `quit` starts a timer
 * thread and shares a `QuitWatch` with the worker's stop, so `end_loop` is posted once, by
 * whichever finishes first. `exit_event` then waits for the worker within what is left of the
 * quit's limit.
 */
#include <desktop_client/shell/service_tasks.hpp>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace brelm::desktop_client::shell {

ServiceTasks::ServiceTasks(ServiceControl& services, Post post, AutoLaunchFactory autolaunch,
                           MenuUpdate update_menu)
    : services_(services), post_(std::move(post)), autolaunch_(std::move(autolaunch)),
      update_menu_(std::move(update_menu)) {}

ServiceTasks::~ServiceTasks() {
  // Wakes the quit timer first, so the join below returns at once instead of sitting out the rest
  // of the quit's limit.
  if (quit_watch_) {
    {
      std::lock_guard lock(quit_watch_->mutex);
      quit_watch_->stopped = true;
    }
    quit_watch_->changed.notify_all();
  }
  if (quit_timer_.joinable()) quit_timer_.join();
  // The restart is cancelled before the worker is closed, so a restart still running gives up
  // between steps rather than holding up the close.
  cancel_restart();
  worker_.close();
}

// A stop always wins over a restart under way: the restart is asked to give up between steps.
void ServiceTasks::cancel_restart() {
  std::lock_guard lock(restart_mutex_);
  restart_stop_.request_stop();
}

void ServiceTasks::close_window(std::function<void()> hide, std::string done_line) {
  SPDLOG_INFO("[Window] 收到 CloseRequested 事件，停止所有服务并隐藏到托盘");
  // `closing_` stays true until the worker has stopped the services, so every close in between is
  // dropped.
  if (quitting_ || closing_.exchange(true)) return;
  cancel_restart();
  worker_.post([this, hide = std::move(hide), done_line = std::move(done_line)] {
    if (auto r = services_.stop_all_services(); !r) {
      SPDLOG_ERROR("[Window] 停止服务失败: {}", r.error());
    }
    closing_ = false;
    if (quitting_) return;
    post_([this, hide, done_line] {
      // Checked again here: a quit can come in between the post and the moment this runs on the
      // window's thread.
      if (quitting_) return;
      hide();
      SPDLOG_INFO("{}", done_line);
    });
  });
}

bool ServiceTasks::quit(std::string done_line, std::string failure_line, std::function<void()> end_loop,
                        std::chrono::milliseconds limit) {
  // Only the first end goes on; each later call returns false and changes nothing.
  if (quitting_.exchange(true)) return false;
  cancel_restart();
  // Kept so that `exit_event` waits only for what is left of this limit, not for a fresh one.
  quit_deadline_ = std::chrono::steady_clock::now() + limit;
  auto watch = std::make_shared<QuitWatch>();
  quit_watch_ = watch;
  // Whoever comes first, the stop's end or the deadline, hands the loop's end over; once.
  auto end_once = [watch, post = post_, end_loop] {
    {
      std::lock_guard lock(watch->mutex);
      watch->stopped = true;
      // `stopped` wakes the timer, and `loop_ended` lets only the first caller, the worker or the
      // timer, post `end_loop`.
      if (std::exchange(watch->loop_ended, true)) return;
    }
    watch->changed.notify_all();
    post(end_loop);
  };
  worker_.post([this, done_line = std::move(done_line), failure_line = std::move(failure_line), end_once] {
    if (auto r = services_.stop_all_services(); !r) {
      SPDLOG_ERROR("{}: {}", failure_line, r.error());
    }
    SPDLOG_INFO("{}", done_line);
    end_once();
  });
  quit_timer_ = std::thread([watch, limit, end_once] {
    std::unique_lock lock(watch->mutex);
    // The predicate is true once the worker's stop has come back or the destructor set `stopped`;
    // in both cases the timer ends quietly.
    if (watch->changed.wait_for(lock, limit, [&] { return watch->stopped; })) return;
    lock.unlock();
    SPDLOG_ERROR("[Exit] 停止服务未在 {} 秒内完成，不再等待",
                 std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    end_once();
  });
  return true;
}

bool ServiceTasks::exit_event(std::chrono::milliseconds limit) {
  SPDLOG_INFO("[Exit] 应用正在退出，停止所有服务...");
  // Set without exchange: the loop may end without any quit, and this call must run either way.
  quitting_ = true;
  cancel_restart();
  auto stop = [this] {
    if (auto r = services_.stop_all_services(); !r) {
      SPDLOG_ERROR("[Exit] 停止服务失败: {}", r.error());
    }
  };
  if (quit_deadline_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*quit_deadline_ -
                                                                            std::chrono::steady_clock::now());
    // For example, a 60 s quit limit with 45 s gone leaves 15 s, so limit becomes 15 s; a deadline
    // already past clamps to 0.
    limit = std::clamp(left, std::chrono::milliseconds(0), limit);
  }
  // After whatever is queued before it; inline when the worker has gone already.
  if (!worker_.post(stop)) stop();
  if (!worker_.close(limit)) {
    SPDLOG_ERROR("[Exit] 停止服务未在 {} 秒内完成，不再等待",
                 std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    return false;
  }
  SPDLOG_INFO("[Exit] 所有服务已停止");
  return true;
}

void ServiceTasks::tray_restart() {
  worker_.post([this] {
    std::stop_token stop;
    {
      // Checked under the lock: an end that comes in later cancels this very restart.
      std::lock_guard lock(restart_mutex_);
      if (quitting_) return;
      // A fresh source for each restart: one that was already asked to stop stays stopped, and
      // `cancel_restart` must reach the current restart.
      restart_stop_ = std::stop_source();
      stop = restart_stop_.get_token();
    }
    SPDLOG_INFO("[Tray] 重启所有服务...");
    if (auto r = services_.restart_all_services(stop); !r) {
      SPDLOG_ERROR("[Tray] 重启服务失败: {}", r.error());
      return;
    }
    SPDLOG_INFO("[Tray] 所有服务已重启");
    refresh_tray_menu();
  });
}

void ServiceTasks::tray_stop() {
  worker_.post([this] {
    if (auto r = services_.stop_all_services(); !r) {
      SPDLOG_ERROR("[Tray] 停止服务失败: {}", r.error());
      return;
    }
    SPDLOG_INFO("[Tray] 所有服务已停止");
    refresh_tray_menu();
  });
}

void ServiceTasks::tray_toggle_autolaunch() {
  worker_.post([this] {
    auto entry = autolaunch_();
    if (!entry) {
      SPDLOG_ERROR("[Tray] 创建 AutoLaunch 失败: {}", entry.error());
      return;
    }
    auto state = entry->is_enabled();
    // A failed or empty `is_enabled` counts as off, so the toggle then enables.
    const bool was_on = state && *state;
    auto changed = was_on ? entry->disable() : entry->enable();
    if (!changed) {
      SPDLOG_ERROR("[Tray] 切换开机自启动失败: {}", changed.error());
      return;
    }
    SPDLOG_INFO("[Tray] 开机自启动已{}", was_on ? "禁用" : "启用");
    refresh_tray_menu();
  });
}

bool ServiceTasks::autolaunch_state() const {
  auto entry = autolaunch_();
  if (!entry) return false;
  auto on = entry->is_enabled();
  return on && *on;
}

// On the worker: learns the state, then hands the menu over without waiting for it.
void ServiceTasks::refresh_tray_menu() {
  const bool autolaunch = autolaunch_state();
  bool stop_enabled = false;
  if (auto running = services_.any_service_running(std::chrono::milliseconds(500))) {
    // When the state cannot be learned within 500 ms, `stop_enabled` stays false.
    stop_enabled = *running;
  } else {
    SPDLOG_WARN("[Tray] 获取服务状态超时，默认禁用停止服务");
  }
  // The values are captured by copy, so the menu update never reads worker state on the window's
  // thread.
  post_([this, stop_enabled, autolaunch] { update_menu_(stop_enabled, autolaunch); });
}

}  // namespace brelm::desktop_client::shell
