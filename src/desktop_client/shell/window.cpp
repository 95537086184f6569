#include <desktop_client/shell/window.hpp>

#include <desktop_client/shell/assets.hpp>
#include <desktop_client/shell/autostart.hpp>
#include <desktop_client/shell/bridge.hpp>
#include <desktop_client/shell/service_tasks.hpp>
#include <desktop_client/shell/task_queue.hpp>
#include <desktop_client/shell/tray.hpp>
#include <desktop_client/shell/updater.hpp>

#include <platform/folders.hpp>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <glib-unix.h>
#include <sys/wait.h>
#include <spdlog/spdlog.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <fstream>
#include <utility>

#include <csignal>

namespace brelm::desktop_client::shell {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kScheme = "brelm";
constexpr const char* kStartPage = "brelm://app/index.html";
constexpr const char* kChannel = "brelm";

// Runs `fn` on the window's thread from its event loop, never inline, so that callers on any
// thread (or inside a GTK handler) never re-enter the caller.
void post_to_main(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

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

bool is_own_page(const char* uri) {
  return uri && g_str_has_prefix(uri, "brelm://app/");
}

class DesktopShell final : public EventSink, public AppActions, public ShellFacilities {
 public:
  DesktopShell(const AppConfig& config, const ShellOptions& options, ShellPorts ports,
               SingleInstance* instance, const platform::Environment& env)
      : config_(config), options_(options), ports_(std::move(ports)), instance_(instance),
        env_(env) {
    std::error_code ec;
    program_ = fs::read_symlink("/proc/self/exe", ec);
    dispatcher_ = ports_.make_dispatcher(*this, *this);
    services_ = std::make_unique<ServiceTasks>(
        ports_.services, post_to_main,
        [this] { return create_auto_launch(config_.product_name, env_); },
        [this](bool stop_enabled, bool autolaunch) {
          if (tray_) tray_->set_menu(tray_menu_entries(stop_enabled, autolaunch));
        });
    bridge_ = std::make_unique<Bridge>(
        AppInfo{config_.product_name, config_.version, config_.identifier}, *dispatcher_,
        ports_.store, *this);
  }

  ~DesktopShell() override {
    if (window_) gtk_widget_destroy(window_);
    if (context_) g_object_unref(context_);
  }

  ShellOutcome run() {
    build_window();
    setup_tray();
    spdlog::info("[Setup] 开始解析 CLI 参数...");
    watch_signals();
    watch_instance();
    if (!options_.minimized || !tray_) {
      gtk_widget_show_all(window_);
      gtk_window_present(GTK_WINDOW(window_));
    }
    gtk_main();
    exit_event();
    if (ports_.before_teardown) ports_.before_teardown();
    return outcome_;
  }

  // EventSink
  void emit(const std::string& event, const PageJson& payload) override {
    std::string script = fmt::format("window.__brelm_deliver && window.__brelm_deliver({}, {});",
                                     json(event).dump(), payload.dump());
    post_to_main([this, script = std::move(script)] {
      if (!web_view_ || !is_own_page(webkit_web_view_get_uri(web_view_))) return;
      webkit_web_view_evaluate_javascript(web_view_, script.c_str(),
                                          static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    });
  }

  // ShellFacilities
  bool tray_exists() const override { return tray_created_.load(); }

  void pick_folder(std::function<void(FolderChoice)> done) override {
    post_to_main([this, done = std::move(done)]() mutable {
      GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
          nullptr, window_ ? GTK_WINDOW(window_) : nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
      auto* pending = new std::function<void(FolderChoice)>(std::move(done));
      g_object_set_data_full(G_OBJECT(dialog), "brelm-done", pending, [](gpointer p) {
        // Destroyed without a response: the picker gave no answer.
        auto* fn = static_cast<std::function<void(FolderChoice)>*>(p);
        if (*fn) (*fn)(std::nullopt);
        delete fn;
      });
      g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer) {
                         auto* fn = static_cast<std::function<void(FolderChoice)>*>(
                             g_object_get_data(G_OBJECT(d), "brelm-done"));
                         std::optional<std::string> folder;
                         if (response == GTK_RESPONSE_ACCEPT) {
                           if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                             folder = name;
                             g_free(name);
                           }
                         }
                         if (fn && *fn) std::exchange(*fn, nullptr)(FolderChoice(std::move(folder)));
                         g_object_unref(d);
                       }),
                       nullptr);
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    });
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
  void check_update(CommandReply reply) override {
    updates_.post([this, reply = std::move(reply)] {
      Updater updater(config_.updater, config_.version, program_);
      auto found = updater.check();
      if (!found) return reply(std::unexpected(found.error()));
      if (!*found) {
        return reply(json{{"available", false}, {"current_version", config_.version}});
      }
      const auto& u = **found;
      reply(json{{"available", true}, {"version", u.version}, {"current_version", config_.version},
                 {"notes", u.notes}, {"date", u.date}});
    });
  }
  void install_update(CommandReply reply) override {
    updates_.post([this, reply = std::move(reply)] {
      Updater updater(config_.updater, config_.version, program_);
      auto found = updater.check();
      if (!found) return reply(std::unexpected(found.error()));
      if (!*found) return reply(std::unexpected(std::string("no newer version is offered")));
      std::uint64_t reported = 0;
      auto progress = [this, &reported](std::uint64_t done, std::uint64_t total) {
        if (done - reported < (64U << 10) && done != total) return;
        reported = done;
        emit(std::string(kUpdateProgressEvent), json{{"downloaded", done}, {"total", total}});
      };
      auto installed = updater.install(**found, progress);
      if (!installed) {
        spdlog::error("[Updater] 更新失败: {}", installed.error());
        return reply(std::unexpected(installed.error()));
      }
      reply(json{{"version", (*found)->version}});
    });
  }

 private:
  // ---- window and page -------------------------------------------------------------------
  void build_window() {
    context_ = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context_, kScheme, &DesktopShell::serve_asset, nullptr,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    // The built page loads its scripts as modules, which are fetched in CORS mode.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    if (options_.automation) {
      webkit_web_context_set_automation_allowed(context_, TRUE);
      g_signal_connect(context_, "automation-started", G_CALLBACK(&DesktopShell::on_automation),
                       this);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (auto bridge_js = find_asset("bridge.js")) {
      const std::string source(bridge_js->data);
      WebKitUserScript* script = webkit_user_script_new(
          source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }
    g_signal_connect(content, "script-message-with-reply-received::brelm",
                     G_CALLBACK(&DesktopShell::on_script_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kChannel,
                                                                           nullptr);

    web_view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                             "user-content-manager", content,
                                             "is-controlled-by-automation",
                                             options_.automation ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    g_signal_connect(web_view_, "decide-policy", G_CALLBACK(&DesktopShell::on_decide_policy), this);
    g_signal_connect(web_view_, "load-changed", G_CALLBACK(&DesktopShell::on_load_changed), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(window_, config_.window.label.c_str());
    gtk_window_set_title(GTK_WINDOW(window_), config_.window.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), config_.window.width, config_.window.height);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(web_view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(&DesktopShell::on_delete), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(&DesktopShell::on_focus_in), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(&DesktopShell::on_focus_out), this);
    webkit_web_view_load_uri(web_view_, kStartPage);
  }

  static void serve_asset(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto asset = find_asset(path ? path : "");
    if (!asset) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path);
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_data(
        asset->data.data(), static_cast<gssize>(asset->data.size()), nullptr);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(asset->data.size()),
                                     asset->mime_type.c_str());
    g_object_unref(stream);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self_ptr) {
    auto* self = static_cast<DesktopShell*>(self_ptr);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string target = uri ? uri : "";
    const bool own = is_own_page(uri) || target == "about:blank";
    if (own && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // Everything else leaves the program: it opens in the user's browser, or nowhere.
    webkit_policy_decision_ignore(decision);
    if (is_openable_url(target)) {
      if (auto opened = self->open_url(target); !opened) {
        spdlog::warn("[Window] 打开链接失败: {}", opened.error());
      }
    } else if (!own) {
      spdlog::warn("[Window] 已阻止导航: {}", target);
    }
    return TRUE;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_FINISHED) {
      spdlog::info("[Window] 页面已加载: {}", webkit_web_view_get_uri(view));
    }
  }

  // Holds what an answer needs until it is sent on the window's thread.
  struct PendingReply {
    PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    ~PendingReply() {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    }
  };

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self_ptr) {
    auto* self = static_cast<DesktopShell*>(self_ptr);
    // The channel answers only the program's own page.
    if (!self->web_view_ || !is_own_page(webkit_web_view_get_uri(self->web_view_))) {
      webkit_script_message_reply_return_error_message(reply, "refused");
      return TRUE;
    }
    if (!jsc_value_is_string(value)) {
      webkit_script_message_reply_return_error_message(reply, "malformed call");
      return TRUE;
    }
    gchar* text = jsc_value_to_string(value);
    std::string message(text);
    g_free(text);
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    self->bridge_->handle(message, [pending](CommandResult result) {
      post_to_main([pending, result = std::move(result)] {
        if (result) {
          const std::string answer = result->dump();
          JSCValue* v = jsc_value_new_string(pending->context, answer.c_str());
          webkit_script_message_reply_return_value(pending->reply, v);
          g_object_unref(v);
        } else {
          webkit_script_message_reply_return_error_message(pending->reply, result.error().c_str());
        }
      });
    });
    return TRUE;
  }

  static void on_automation(WebKitWebContext*, WebKitAutomationSession* session, gpointer self_ptr) {
    auto* self = static_cast<DesktopShell*>(self_ptr);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->config_.product_name.c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer p) -> WebKitWebView* {
                       auto* shell = static_cast<DesktopShell*>(p);
                       gtk_widget_show_all(shell->window_);
                       return shell->web_view_;
                     }),
                     self);
    spdlog::info("[Window] 自动化会话已开始");
  }

  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<DesktopShell*>(self)->emit(std::string(kFocusEvent), true);
    return FALSE;
  }
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<DesktopShell*>(self)->emit(std::string(kBlurEvent), false);
    return FALSE;
  }

  void show_window() {
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
  }

  // ---- closing and ending ----------------------------------------------------------------
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self_ptr) {
    auto* self = static_cast<DesktopShell*>(self_ptr);
    // The window stays responsive while the services stop; it hides once they have.
    self->services_->close_window([self] { gtk_widget_hide(self->window_); });
    return TRUE;
  }

  void begin_quit(const char* message, const char* failure, ShellExit how, int code) {
    if (services_->quitting()) return;
    outcome_ = {code, how};
    services_->quit(message, failure, [] { gtk_main_quit(); });
  }

  void watch_signals() {
    auto on_signal = +[](gpointer self_ptr) -> gboolean {
      auto* self = static_cast<DesktopShell*>(self_ptr);
      spdlog::info("[Signal] 收到 Ctrl+C 信号，正在清理子进程...");
      self->begin_quit("[Signal] 子进程已清理，应用即将退出", "[Signal] 停止服务失败", ShellExit::exit, 0);
      return G_SOURCE_CONTINUE;
    };
    g_unix_signal_add(SIGINT, on_signal, this);
    g_unix_signal_add(SIGTERM, on_signal, this);
  }

  void watch_instance() {
    if (!instance_ || !instance_->primary()) return;
    g_unix_fd_add(
        instance_->listen_fd(), G_IO_IN,
        +[](gint, GIOCondition, gpointer self_ptr) -> gboolean {
          auto* self = static_cast<DesktopShell*>(self_ptr);
          for (const auto& message : self->instance_->take_messages()) {
            if (message == "show") {
              spdlog::info("[Window] 另一个实例请求显示主窗口");
              self->show_window();
            }
          }
          return G_SOURCE_CONTINUE;
        },
        this);
  }

  // The loop has ended, whoever asked: stop everything once more before the process ends.
  void exit_event() {
    services_->exit_event();
    updates_.close();
  }

  // ---- tray ------------------------------------------------------------------------------
  void setup_tray() {
    const fs::path icon = write_icon();
    tray_ = Tray::create("brelm-agent", icon.string(),
                         [this](const std::string& id) { on_tray_click(id); });
    if (!tray_) {
      spdlog::error("[Setup] 创建系统托盘失败: {}", "the indicator could not be created");
      return;
    }
    tray_->set_menu(tray_menu_entries(true, services_->autolaunch_state()));
    tray_created_ = true;
    spdlog::info("[Tray] 系统托盘已创建");
  }

  fs::path write_icon() {
    const fs::path dir = platform::runtime_dir(env_);
    auto asset = find_asset("icon.svg");
    if (!asset || !platform::ensure_private_dir(dir)) return "brelm-agent";
    const fs::path path = dir / "brelm-agent.svg";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << asset->data;
    return path;
  }

  void on_tray_click(const std::string& id) {
    if (id == "show") {
      show_window();
    } else if (id == "services_restart") {
      services_->tray_restart();
    } else if (id == "services_stop") {
      services_->tray_stop();
    } else if (id == "autolaunch") {
      services_->tray_toggle_autolaunch();
    } else if (id == "quit") {
      begin_quit("[Tray] 应用退出", "[Tray] 退出前停止服务失败", ShellExit::exit, 0);
    }
  }

  const AppConfig& config_;
  ShellOptions options_;
  ShellPorts ports_;
  SingleInstance* instance_;
  platform::Environment env_;
  fs::path program_;
  std::unique_ptr<CommandDispatcher> dispatcher_;
  std::unique_ptr<Bridge> bridge_;
  std::unique_ptr<Tray> tray_;
  std::atomic<bool> tray_created_{false};
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* web_view_ = nullptr;
  GtkWidget* window_ = nullptr;
  ShellOutcome outcome_;
  // Declared last: destroyed (and joined) first, while everything their tasks use still exists.
  TaskQueue updates_;
  std::unique_ptr<ServiceTasks> services_;
};

}  // namespace

bool open_display() { return gtk_init_check(nullptr, nullptr); }

ShellOutcome run_desktop(const AppConfig& config, const ShellOptions& options, ShellPorts ports,
                         SingleInstance* instance, const platform::Environment& env) {
  DesktopShell shell(config, options, std::move(ports), instance, env);
  return shell.run();
}

}  // namespace brelm::desktop_client::shell
