#include <desktop_client/shell/program_life.hpp>

#include <desktop_client/shell/assets.hpp>
#include <desktop_client/shell/logging.hpp>
#include <desktop_client/shell/service_tasks.hpp>
#include <desktop_client/shell/single_instance.hpp>
#include <desktop_client/shell/tray.hpp>
#include <desktop_client/shell/tray_host.hpp>
#include <desktop_client/shell/window.hpp>
#include <desktop_client/shell/window_thread.hpp>

#include <platform/folders.hpp>
#include <platform/own_file.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <spdlog/spdlog.h>

#include <utility>

#include <csignal>
#include <cstdlib>

namespace brelm::desktop_client::shell {

namespace fs = std::filesystem;

namespace {

// Whose services the loss of the X server stops: Xlib's handler is handed nothing of ours.
ServiceTasks*& display_services() {
  static ServiceTasks* services = nullptr;
  return services;
}

int on_display_lost(Display*) {
  SPDLOG_WARN("[Window] 与显示服务器的连接已断开，停止所有服务并退出");
  if (auto* services = display_services()) services->exit_event();
  flush_log_files();
  std::_Exit(1);
}

}  // namespace

ProgramLife::ProgramLife(bool minimized, ServiceTasks& services, WebWindow& window, SingleInstance* instance,
                         const platform::Environment& env, Quit quit)
    : minimized_(minimized), services_(services), window_(window), instance_(instance), env_(env),
      quit_(std::move(quit)) {}

ProgramLife::~ProgramLife() {
  if (display_services() == &services_) display_services() = nullptr;
  if (host_deadline_) g_source_remove(host_deadline_);
}

void ProgramLife::start() {
  setup_app();
  watch_display();
  watch_instance();
  if (!minimized_ || !tray_) {
    window_.show();
    return;
  }
  // Hidden only while a tray host can bring the window back: the host's first answer decides,
  // and a bus that never answers must not leave the program invisible.
  awaiting_host_ = true;
  host_deadline_ = g_timeout_add_seconds(
      5,
      +[](gpointer self_ptr) -> gboolean {
        auto* self = static_cast<ProgramLife*>(self_ptr);
        self->host_deadline_ = 0;
        if (std::exchange(self->awaiting_host_, false)) {
          SPDLOG_WARN("[Window] 系统托盘宿主未应答，显示窗口");
          self->window_.show();
        }
        return G_SOURCE_REMOVE;
      },
      this);
}

// The one-time setup once the window exists: the tray, then the signal watch. Command-line
// handling is not enabled, which the log says.
void ProgramLife::setup_app() {
  setup_tray();
  SPDLOG_INFO("[Setup] 开始解析 CLI 参数...");
  watch_signals();
}

void ProgramLife::on_window_event() {
  // The window stays responsive while the services stop; it hides once they have. Without a
  // tray to return from it is minimised instead, so the user can still reach it.
  if (tray_exists()) {
    services_.close_window([this] { window_.hide(); });
  } else {
    services_.close_window([this] { window_.iconify(); }, "[Window] 没有可用的系统托盘，窗口已最小化");
  }
}

void ProgramLife::stop_listening() {
  instance_listener_.reset();
  if (instance_) instance_->close_socket();
}

// ---- tray ----------------------------------------------------------------------------------
void ProgramLife::setup_tray() {
  const fs::path icon = write_icon();
  tray_ = Tray::create("brelm-agent", icon.string(), [this](const std::string& id) { on_tray_click(id); });
  if (!tray_) {
    SPDLOG_ERROR("[Setup] 创建系统托盘失败: {}", "the indicator could not be created");
    return;
  }
  set_tray_menu(true, services_.autolaunch_state());
  tray_created_ = true;
  // The indicator shows only once a tray host takes it: what the log says waits for the host's
  // answer (host_answered), as tray_status does.
  SPDLOG_INFO("[Tray] 正在等待系统托盘宿主显示托盘图标");
  host_watch_ = std::make_unique<TrayHostWatch>([this](bool present) { host_answered(present); });
}

void ProgramLife::set_tray_menu(bool stop_enabled, bool autolaunch) {
  if (tray_) tray_->set_menu(tray_menu_entries(stop_enabled, autolaunch));
}

fs::path ProgramLife::write_icon() {
  const fs::path dir = platform::runtime_dir(env_);
  auto asset = find_asset("icon.svg");
  if (!asset || !platform::ensure_private_dir(dir)) return "brelm-agent";
  const fs::path path = dir / "brelm-agent.svg";
  // Written whole to a fresh file renamed over the name: whatever stands there (a link, a hard
  // link from a user file, a file of mode 000) gives way and is never written through. Only a
  // folder there cannot be renamed over; it is moved aside first.
  auto written = platform::replace_file(path, asset->data);
  std::error_code ec;
  if (!written && fs::is_directory(fs::symlink_status(path, ec)) && platform::set_aside(path)) {
    written = platform::replace_file(path, asset->data);
  }
  if (!written) {
    SPDLOG_WARN("[Tray] 无法写入托盘图标文件，改用图标名称: {}", written.error().reason);
    return "brelm-agent";
  }
  return path;
}

void ProgramLife::on_tray_click(const std::string& id) {
  if (id == "show") {
    window_.show();
  } else if (id == "services_restart") {
    services_.tray_restart();
  } else if (id == "services_stop") {
    services_.tray_stop();
  } else if (id == "autolaunch") {
    services_.tray_toggle_autolaunch();
  } else if (id == "quit") {
    quit_("[Tray] 应用退出", "[Tray] 退出前停止服务失败");
  }
}

// The tray host's answers: the first one settles a minimised start; a host that leaves while the
// window is hidden in its tray brings the window back.
void ProgramLife::host_answered(bool present) {
  host_present_ = present;
  if (present && !std::exchange(told_tray_shown_, true)) {
    SPDLOG_INFO("[Tray] 系统托盘已创建");
  } else if (!present && !told_tray_shown_ && !std::exchange(told_no_tray_, true)) {
    SPDLOG_WARN("[Tray] 没有系统托盘宿主，托盘图标不可见，托盘不可用");
  }
  if (std::exchange(awaiting_host_, false)) {
    if (host_deadline_) g_source_remove(std::exchange(host_deadline_, 0U));
    if (!present) {
      SPDLOG_INFO("[Window] 没有可用的系统托盘，启动时显示窗口");
      window_.show();
    }
    return;
  }
  if (!present && window_.hidden()) {
    SPDLOG_INFO("[Window] 系统托盘宿主已离开，显示窗口");
    window_.show();
  }
}

// ---- what ends the program -----------------------------------------------------------------
void ProgramLife::watch_signals() {
  // The log names the signal that came: a SIGTERM or SIGHUP is not the user's Ctrl+C.
  struct Watch {
    ProgramLife* self;
    const char* line;
  };
  auto on_signal = +[](gpointer watch_ptr) -> gboolean {
    const auto* watch = static_cast<const Watch*>(watch_ptr);
    SPDLOG_INFO("{}", watch->line);
    watch->self->quit_("[Signal] 子进程已清理，应用即将退出", "[Signal] 停止服务失败");
    return G_SOURCE_CONTINUE;
  };
  for (const auto& [signal, line] : {std::pair{SIGINT, "[Signal] 收到 Ctrl+C 信号，正在清理子进程..."},
                                     std::pair{SIGTERM, "[Signal] 收到 SIGTERM 信号，正在清理子进程..."},
                                     // The terminal or session that started the program went away:
                                     // the same orderly end, rather than the default that ends the
                                     // process with the services' stop undone.
                                     std::pair{SIGHUP, "[Signal] 收到 SIGHUP 信号，正在清理子进程..."}}) {
    g_unix_signal_add_full(G_PRIORITY_DEFAULT, signal, on_signal, new Watch{this, line},
                           [](gpointer watch) { delete static_cast<Watch*>(watch); });
  }
}

// Losing the X server ends the program the orderly way, as SIGTERM does. GTK's own handler would
// end the process at once, leaving the services' stop undone; Xlib ends the process when this
// handler returns, and the event loop cannot run any more, so the stop runs right here.
void ProgramLife::watch_display() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  display_services() = &services_;
  XSetIOErrorHandler(&on_display_lost);
}

void ProgramLife::watch_instance() {
  if (!instance_ || !instance_->primary()) return;
  // Read on a thread of its own: a connection that sends nothing never holds this thread.
  instance_listener_ = std::make_unique<InstanceListener>(*instance_, [this](std::string message) {
    if (message != "show") return;
    post_to_main([this] {
      SPDLOG_INFO("[Window] 另一个实例请求显示主窗口");
      window_.show();
    });
  });
}

}  // namespace brelm::desktop_client::shell
