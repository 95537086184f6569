#include <desktop_client/shell/desktop_shell.hpp>

#include <desktop_client/shell/autostart.hpp>
#include <desktop_client/shell/bridge.hpp>
#include <desktop_client/shell/program_life.hpp>
#include <desktop_client/shell/service_tasks.hpp>
#include <desktop_client/shell/update_tasks.hpp>
#include <desktop_client/shell/window.hpp>
#include <desktop_client/shell/window_thread.hpp>

#include <platform/http_client.hpp>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <sys/wait.h>

#include <chrono>
#include <utility>

namespace brelm::desktop_client::shell {

namespace {

// How long the end waits for each queue: the services' stop (its own waits are bounded, this is
// the backstop), and the page's calls (a store save of the largest file on a slow disk; network
// calls stop within a second once every transfer is stopped).
constexpr std::chrono::seconds kServicesDrain{60};
constexpr std::chrono::seconds kCallsDrain{30};

// Runs the opener on `target` and answers from its exit status: a non-zero status is a failure.
// An opener still running after a while counts as showing the folder (some run the file manager
// in the foreground); it is left running.
void watch_opener(std::string opener, std::string target, FolderOpened done) {
  struct Watch {
    std::string opener;
    FolderOpened done;
    void answer(std::expected<void, std::string> r) {
      if (!done) return;
      auto d = std::move(done);
      done = nullptr;
      d(std::move(r));
    }
  };
  auto watch = std::make_shared<Watch>(Watch{std::move(opener), std::move(done)});
  post_to_main([watch, target = std::move(target)] {
    // An argument vector, never a shell: the path cannot become a command.
    gchar* argv[] = {const_cast<gchar*>(watch->opener.c_str()), const_cast<gchar*>(target.c_str()), nullptr};
    GPid pid = 0;
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, argv, nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
                       nullptr, &pid, &error)) {
      std::string text = fmt::format("{}: {}", watch->opener, error->message);
      g_error_free(error);
      return watch->answer(std::unexpected(std::move(text)));
    }
    using Held = std::shared_ptr<Watch>;
    g_child_watch_add_full(
        G_PRIORITY_DEFAULT, pid,
        [](GPid child, gint status, gpointer p) {
          g_spawn_close_pid(child);
          Watch& w = **static_cast<Held*>(p);
          if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return w.answer({});
          const std::string how = WIFEXITED(status) ? fmt::format("exited with code {}", WEXITSTATUS(status))
                                  : WIFSIGNALED(status) ? fmt::format("ended by signal {}", WTERMSIG(status))
                                                        : std::string("ended abnormally");
          w.answer(std::unexpected(fmt::format("{} {}", w.opener, how)));
        },
        new Held(watch), [](gpointer p) { delete static_cast<Held*>(p); });
    g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, 10,
        [](gpointer p) -> gboolean {
          (*static_cast<Held*>(p))->answer({});
          return G_SOURCE_REMOVE;
        },
        new Held(watch), [](gpointer p) { delete static_cast<Held*>(p); });
  });
}

// Wires the window, the program's life beside it, the services' and the page's queues, and runs
// the loop until the program is asked to end.
class DesktopShell final : public AppActions, public ShellFacilities {
 public:
  DesktopShell(const AppConfig& config, const ShellOptions& options, ShellPorts ports,
               SingleInstance* instance, const platform::Environment& env)
      : config_(config), ports_(std::move(ports)), env_(env),
        window_(WebWindow::create(config_, options.automation,
                                  {[this] { life_->on_window_event(); },
                                   [this](const std::string& url) { return open_url(url); }})),
        services_(std::make_unique<ServiceTasks>(
            ports_.services, post_to_main, [this] { return create_auto_launch(config_.product_name, env_); },
            [this](bool stop_enabled, bool autolaunch) { life_->set_tray_menu(stop_enabled, autolaunch); })),
        life_(std::make_unique<ProgramLife>(options.minimized, *services_, *window_, instance, env_,
                                            [this](const char* message, const char* failure) {
                                              begin_quit(message, failure, ShellExit::exit, 0);
                                            })),
        updates_(config_, *window_),
        dispatcher_(ports_.make_dispatcher(*window_, *this)),
        bridge_(std::make_unique<Bridge>(AppInfo{config_.product_name, config_.version, config_.identifier},
                                         *dispatcher_, ports_.store, *this)) {}

  ShellOutcome run() {
    window_->build_window(*bridge_);
    life_->start();
    gtk_main();
    if (!on_run_event()) outcome_.stuck = true;
    if (ports_.before_teardown) ports_.before_teardown();
    return outcome_;
  }

  // ShellFacilities
  bool tray_exists() const override { return life_->tray_exists(); }

  void pick_folder(const std::filesystem::path& start, std::function<void(FolderChoice)> done) override {
    window_->pick_folder(start, std::move(done));
  }

  void open_folder(const std::filesystem::path& dir, FolderOpened done) override {
    watch_opener(config_.url_opener, dir.string(), std::move(done));
  }

  // AppActions
  std::expected<void, std::string> open_url(const std::string& url) override { return spawn_opener(url); }

  std::expected<void, std::string> spawn_opener(const std::string& url) {
    // An argument vector, never a shell: the address cannot become a command.
    gchar* argv[] = {const_cast<gchar*>(config_.url_opener.c_str()),
                     const_cast<gchar*>(url.c_str()), nullptr};
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                       &error)) {
      std::string text = error->message;
      g_error_free(error);
      return std::unexpected(fmt::format("{}: {}", config_.url_opener, text));
    }
    return {};
  }
  void restart() override {
    post_to_main([this] { begin_quit("[Process] 应用重启", "[Process] 停止服务失败", ShellExit::restart, 0); });
  }
  void exit(int code) override {
    post_to_main([this, code] { begin_quit("[Process] 应用退出", "[Process] 停止服务失败", ShellExit::exit, code); });
  }
  void check_update(CommandReply reply) override { updates_.check(std::move(reply)); }
  void install_update(CommandReply reply) override { updates_.install(std::move(reply)); }

 private:
  // Ends the program in order: the services stop on their thread, then the loop ends. Once only.
  void begin_quit(const char* message, const char* failure, ShellExit how, int code) {
    if (services_->quitting()) return;
    // An ending program takes no hand-over: a start from now on waits for it and runs in its place.
    life_->stop_listening();
    // Nothing the page started on the network holds up the end: every transfer stops now.
    platform::stop_all_http_transfers();
    outcome_ = {code, how};
    services_->quit(message, failure, [] { gtk_main_quit(); });
  }

  // The loop has ended, whoever asked: stop everything once more before the process ends.
  // Update checks and cloud calls not started yet are dropped, the running ones stop with every
  // transfer: the end waits on no network.
  // Each queue gets a time limit: past it the program ends anyway (false; see ShellOutcome::stuck).
  bool on_run_event() {
    platform::stop_all_http_transfers();
    bool ended = services_->exit_event(kServicesDrain);
    ended = bridge_->end_calls(kCallsDrain) && ended;
    ended = updates_.abandon(kCallsDrain) && ended;
    return ended;
  }

  const AppConfig& config_;
  ShellPorts ports_;
  platform::Environment env_;
  ShellOutcome outcome_;
  // Everything the commands may reach is made before the dispatcher. Gone in the reverse order:
  // the page's calls and the update tasks are joined while all they reach still exists, the
  // services' worker (which only posts to the window's thread) after the tray and the watches,
  // and the window, the page's event sink, last.
  std::unique_ptr<WebWindow> window_;
  std::unique_ptr<ServiceTasks> services_;
  std::unique_ptr<ProgramLife> life_;
  UpdateTasks updates_;
  std::unique_ptr<CommandDispatcher> dispatcher_;
  std::unique_ptr<Bridge> bridge_;
};

}  // namespace

bool open_display() { return gtk_init_check(nullptr, nullptr); }

ShellOutcome run_desktop(const AppConfig& config, const ShellOptions& options, ShellPorts ports,
                         SingleInstance* instance, const platform::Environment& env) {
  auto shell = std::make_unique<DesktopShell>(config, options, std::move(ports), instance, env);
  const ShellOutcome outcome = shell->run();
  // A task past its time limit may still use the shell when its call returns: the shell stays,
  // and the caller ends the process.
  if (outcome.stuck) (void)shell.release();
  return outcome;
}

}  // namespace brelm::desktop_client::shell
