#include <desktop_client/shell/window.hpp>

#include <desktop_client/shell/assets.hpp>
#include <desktop_client/shell/autostart.hpp>
#include <desktop_client/shell/bridge.hpp>
#include <desktop_client/shell/message_pieces.hpp>
#include <desktop_client/shell/service_tasks.hpp>
#include <desktop_client/shell/task_queue.hpp>
#include <desktop_client/shell/tray.hpp>
#include <desktop_client/shell/tray_host.hpp>
#include <desktop_client/shell/updater.hpp>

#include <platform/folders.hpp>
#include <platform/http_client.hpp>
#include <platform/text.hpp>

#include <desktop_client/shell/logging.hpp>

#include <fmt/format.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <glib-unix.h>
#include <sys/wait.h>
#include <spdlog/spdlog.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <fstream>
#include <utility>

#include <csignal>
#include <cstdlib>

namespace brelm::desktop_client::shell {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kScheme = "brelm";
constexpr const char* kStartPage = "brelm://app/index.html";
constexpr const char* kChannel = "brelm";
// How long the end waits for each queue: the services' stop (its own waits are bounded, this is
// the backstop), and the page's calls (a store save of the largest file on a slow disk; network
// calls stop within a second once every transfer is stopped).
constexpr std::chrono::seconds kServicesDrain{60};
constexpr std::chrono::seconds kCallsDrain{30};

// Runs `fn` on the window's thread from its event loop, never inline, so that callers on any
// thread (or inside a GTK handler) never re-enter the caller.
// Nothing thrown by a posted task leaves the window's loop: it is logged and the loop goes on.
void post_to_main(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        try {
          (*static_cast<std::function<void()>*>(p))();
        } catch (const std::exception& e) {
          SPDLOG_ERROR("[Window] 窗口线程任务失败: {}", platform::decode_utf8_lossy(e.what()));
        } catch (...) {
          SPDLOG_ERROR("[Window] 窗口线程任务失败: {}", "unknown exception");
        }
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
    if (display_owner() == this) display_owner() = nullptr;
    if (host_deadline_) g_source_remove(host_deadline_);
    if (window_) gtk_widget_destroy(window_);
    if (context_) g_object_unref(context_);
  }

  ShellOutcome run() {
    build_window();
    setup_app();
    watch_display();
    watch_instance();
    if (!options_.minimized || !tray_) {
      gtk_widget_show_all(window_);
      gtk_window_present(GTK_WINDOW(window_));
    } else {
      // Hidden only while a tray host can bring the window back: the host's first answer
      // decides, and a bus that never answers must not leave the program invisible.
      awaiting_host_ = true;
      host_deadline_ = g_timeout_add_seconds(
          5,
          +[](gpointer self_ptr) -> gboolean {
            auto* self = static_cast<DesktopShell*>(self_ptr);
            self->host_deadline_ = 0;
            if (std::exchange(self->awaiting_host_, false)) {
              SPDLOG_WARN("[Window] 系统托盘宿主未应答，显示窗口");
              self->show_window();
            }
            return G_SOURCE_REMOVE;
          },
          this);
    }
    gtk_main();
    on_run_event();
    if (ports_.before_teardown) ports_.before_teardown();
    return outcome_;
  }

  // EventSink
  void emit(const std::string& event, const PageJson& payload) override {
    // Outside text in a payload that is not UTF-8 is written with replacement characters rather
    // than throwing in whichever thread emits.
    constexpr auto lenient = json::error_handler_t::replace;
    std::string script = fmt::format("window.__brelm_deliver && window.__brelm_deliver({}, {});",
                                     json(event).dump(-1, ' ', false, lenient),
                                     payload.dump(-1, ' ', false, lenient));
    post_to_main([this, script = std::move(script)] {
      if (!web_view_ || !is_own_page(webkit_web_view_get_uri(web_view_))) return;
      webkit_web_view_evaluate_javascript(web_view_, script.c_str(),
                                          static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    });
  }

  // ShellFacilities
  // A tray counts only while a host shows it: an indicator alone is seen by nobody.
  bool tray_exists() const override { return tray_created_.load() && host_present_.load(); }

  void pick_folder(const std::filesystem::path& start, std::function<void(FolderChoice)> done) override {
    post_to_main([this, start, done = std::move(done)]() mutable {
      // The pages pick the workspace folder with it.
      GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
          "选择工作目录", window_ ? GTK_WINDOW(window_) : nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start.c_str());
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
      // Without a key nothing could be verified: the page says updates are not set up.
      if (!updater.configured()) {
        return reply(json{{"available", false}, {"configured", false}, {"current_version", config_.version}});
      }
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
        SPDLOG_ERROR("[Updater] 更新失败: {}", installed.error());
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
    g_signal_connect(web_view_, "web-process-terminated",
                     G_CALLBACK(&DesktopShell::on_web_process_terminated), this);
    // The acceleration policy stays WebKit's own: with it forced off, WebKitWebDriver's
    // screenshots hang. A web process that dies (as one did in a software GL stack) is reloaded.

    set_default_icon();
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(window_, config_.window.label.c_str());
    gtk_window_set_title(GTK_WINDOW(window_), config_.window.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), config_.window.width, config_.window.height);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(web_view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(&DesktopShell::on_window_event), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(&DesktopShell::on_focus_in), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(&DesktopShell::on_focus_out), this);
    webkit_web_view_load_uri(web_view_, kStartPage);
  }

  // The embedded icon becomes every window's icon (_NET_WM_ICON), at the sizes desktops ask for.
  static void set_default_icon() {
    auto asset = find_asset("icon.svg");
    if (!asset) return;
    GError* error = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_mime_type("image/svg+xml", &error);
    if (!loader) {
      SPDLOG_WARN("[Window] 无法加载窗口图标: {}", error ? error->message : "no SVG loader");
      if (error) g_error_free(error);
      return;
    }
    gdk_pixbuf_loader_set_size(loader, 256, 256);
    const bool written =
        gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(asset->data.data()), asset->data.size(), &error);
    // Closed in every case: a loader left open complains when it is freed.
    const bool loaded = gdk_pixbuf_loader_close(loader, written ? &error : nullptr) && written;
    GdkPixbuf* full = loaded ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (!full) {
      SPDLOG_WARN("[Window] 无法加载窗口图标: {}", error ? error->message : "empty image");
      if (error) g_error_free(error);
      g_object_unref(loader);
      return;
    }
    GList* icons = nullptr;
    for (int size : {16, 32, 48, 64, 128}) {
      icons = g_list_append(icons, gdk_pixbuf_scale_simple(full, size, size, GDK_INTERP_BILINEAR));
    }
    icons = g_list_append(icons, g_object_ref(full));
    gtk_window_set_default_icon_list(icons);
    g_list_free_full(icons, g_object_unref);
    g_object_unref(loader);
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
    // Nothing else loads here. Only a link the user clicked opens in the user's browser: frames,
    // refreshes, scripts and form posts of a page do not get to send the user anywhere.
    webkit_policy_decision_ignore(decision);
    const bool clicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                         webkit_navigation_action_is_user_gesture(action);
    if (clicked && is_openable_url(target)) {
      if (auto opened = self->open_url(target); !opened) {
        SPDLOG_WARN("[Window] 打开链接失败: {}", opened.error());
      }
    } else if (!own) {
      SPDLOG_WARN("[Window] 已阻止导航: {}", target);
    }
    return TRUE;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self_ptr) {
    if (event == WEBKIT_LOAD_COMMITTED) {
      // A new page: what the old one left in pieces goes.
      auto* self = static_cast<DesktopShell*>(self_ptr);
      self->answer_pieces_->forget_all();
      self->bridge_->page_loaded();
    }
    if (event == WEBKIT_LOAD_FINISHED) {
      SPDLOG_INFO("[Window] 页面已加载: {}", webkit_web_view_get_uri(view));
    }
  }

  // The web process has gone (a crash, or the system ended it for memory): the window would stay
  // blank for good, so the page is loaded again in a new one. A page that keeps killing its
  // process is not reloaded in a loop.
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer self_ptr) {
    auto* self = static_cast<DesktopShell*>(self_ptr);
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;  // our own doing
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "exceeded the memory limit";
    const auto now = std::chrono::steady_clock::now();
    auto& recent = self->web_process_ends_;
    while (!recent.empty() && now - recent.front() > std::chrono::minutes(1)) recent.pop_front();
    recent.push_back(now);
    if (recent.size() > 5) {
      SPDLOG_ERROR("[Window] 网页进程已终止 ({})，一分钟内多次终止，不再重新加载页面", why);
      return;
    }
    SPDLOG_ERROR("[Window] 网页进程已终止 ({})，正在重新加载页面", why);
    post_to_main([self] {
      if (self->web_view_) webkit_web_view_load_uri(self->web_view_, kStartPage);
    });
  }

  // Holds what an answer needs until it is sent on the window's thread. WebKit and
  // JavaScriptCore objects are not thread-safe: they are answered and released on the window's
  // thread only, whichever thread lets go of the last reference (see make_pending).
  struct PendingReply {
    PendingReply(WebKitScriptMessageReply* r, JSCContext* c, std::shared_ptr<AnswerPieces> p)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))), pieces(std::move(p)) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    std::shared_ptr<AnswerPieces> pieces;
    bool answered = false;

    // The answer as the page gets it, written and (when large) cut into pieces on whichever
    // thread made it, so that a large one never holds up the window's thread. An answer that
    // cannot be written (text that is not UTF-8 in it) goes back as an error, never as an
    // exception out of the loop.
    struct Written {
      std::string text;
      std::vector<std::size_t> ends;  // where its pieces end; empty: it goes whole
    };
    static std::expected<Written, std::string> written(const CommandResult& result) {
      if (!result) return std::unexpected(result.error());
      try {
        Written w{result->dump(), {}};
        w.ends = AnswerPieces::cut(w.text);
        return w;
      } catch (const std::exception& e) {
        SPDLOG_WARN("[Window] 命令结果无法写出: {}", platform::decode_utf8_lossy(e.what()));
        return std::unexpected(fmt::format("the answer could not be written: {}", e.what()));
      }
    }

    // Window's thread only. The first answer counts. A large one is kept for the page to take in
    // pieces; the page gets its handle.
    void answer(std::expected<Written, std::string> text) {
      if (std::exchange(answered, true)) return;
      if (!text) return fail(text.error());
      if (text->ends.empty()) return give(reply, jsc_value_new_string(context, text->text.c_str()));
      const auto count = static_cast<double>(text->ends.size());
      const auto id = static_cast<double>(pieces->keep(std::move(text->text), std::move(text->ends)));
      JSCValue* handle = jsc_value_new_object(context, nullptr, nullptr);
      for (const auto& [name, number] : {std::pair{"large", id}, std::pair{"pieces", count}}) {
        JSCValue* v = jsc_value_new_number(context, number);
        jsc_value_object_set_property(handle, name, v);
        g_object_unref(v);
      }
      give(reply, handle);
    }
    static void give(WebKitScriptMessageReply* to, JSCValue* value) {
      webkit_script_message_reply_return_value(to, value);
      g_object_unref(value);
    }
    void fail(const std::string& message) { refuse(reply, message); }
    // The text as the page reads it: a NUL would cut it there.
    static void refuse(WebKitScriptMessageReply* to, const std::string& message) {
      std::string text = platform::decode_utf8_lossy(message);
      for (std::size_t at = text.find('\0'); at != std::string::npos; at = text.find('\0', at)) text.replace(at, 1, "\\u0000");
      webkit_script_message_reply_return_error_message(to, text.c_str());
    }

    ~PendingReply() {
      if (!answered) fail("the call was dropped without an answer");
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    }
  };

  // A shared PendingReply whose last holder, on any thread, hands its release to the window's
  // thread (run at once when that thread lets go of it).
  std::shared_ptr<PendingReply> make_pending(WebKitScriptMessageReply* reply, JSCContext* context) {
    return std::shared_ptr<PendingReply>(new PendingReply(reply, context, answer_pieces_), [](PendingReply* p) {
      g_main_context_invoke_full(
          nullptr, G_PRIORITY_DEFAULT,
          [](gpointer data) -> gboolean {
            delete static_cast<PendingReply*>(data);
            return G_SOURCE_REMOVE;
          },
          p, nullptr);
    });
  }

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self_ptr) {
    auto* self = static_cast<DesktopShell*>(self_ptr);
    // The channel answers only the program's own page.
    if (!self->web_view_ || !is_own_page(webkit_web_view_get_uri(self->web_view_))) {
      webkit_script_message_reply_return_error_message(reply, "refused");
      return TRUE;
    }
    if (jsc_value_is_object(value)) return on_piece_message(self, value, reply);
    if (!jsc_value_is_string(value)) {
      webkit_script_message_reply_return_error_message(reply, "malformed call");
      return TRUE;
    }
    auto deliver = self->deliverer(reply, value);
    try {
      self->bridge_->handle(string_of(value), deliver);
    } catch (const std::exception& e) {
      // Whatever a call throws, the page gets an error and the window's loop goes on.
      SPDLOG_ERROR("[Window] 命令处理失败: {}", platform::decode_utf8_lossy(e.what()));
      deliver(std::unexpected(fmt::format("the call failed: {}", e.what())));
    }
    return TRUE;
  }

  static std::string string_of(JSCValue* value) {
    gchar* text = jsc_value_to_string(value);
    std::string out(text ? text : "");
    g_free(text);
    return out;
  }

  // Answers a call through `reply` from any thread: written off the window's thread, sent on it.
  CommandReply deliverer(WebKitScriptMessageReply* reply, JSCValue* value) {
    auto pending = make_pending(reply, jsc_value_get_context(value));
    return [pending](CommandResult result) {
      post_to_main([pending, text = PendingReply::written(result)]() mutable { pending->answer(std::move(text)); });
    };
  }

  // The pieces of large messages (message_pieces.hpp): {piece, index, part, last} from the page,
  // {take, index} for a piece of a large answer.
  static gboolean on_piece_message(DesktopShell* self, JSCValue* value, WebKitScriptMessageReply* reply) {
    auto property = [value](const char* name) {
      JSCValue* v = jsc_value_object_get_property(value, name);
      return std::unique_ptr<JSCValue, decltype(&g_object_unref)>(v, &g_object_unref);
    };
    auto index = property("index");
    const double at = jsc_value_is_number(index.get()) ? jsc_value_to_double(index.get()) : -1;
    if (!(at >= 0 && at < 1e9)) {
      PendingReply::refuse(reply, "malformed call");
      return TRUE;
    }
    if (auto take = property("take"); jsc_value_is_number(take.get())) {
      auto piece = self->answer_pieces_->take(static_cast<std::uint64_t>(jsc_value_to_double(take.get())),
                                              static_cast<std::size_t>(at));
      if (!piece) {
        PendingReply::refuse(reply, piece.error());
      } else {
        PendingReply::give(reply, jsc_value_new_string(jsc_value_get_context(value), piece->c_str()));
      }
      return TRUE;
    }
    auto id = property("piece");
    auto part = property("part");
    if (!jsc_value_is_string(id.get()) || !jsc_value_is_string(part.get())) {
      PendingReply::refuse(reply, "malformed call");
      return TRUE;
    }
    auto last = property("last");
    self->bridge_->handle_piece(string_of(id.get()), static_cast<std::size_t>(at), string_of(part.get()),
                                jsc_value_to_boolean(last.get()), self->deliverer(reply, value));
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
    SPDLOG_INFO("[Window] 自动化会话已开始");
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
  static gboolean on_window_event(GtkWidget*, GdkEvent*, gpointer self_ptr) {
    auto* self = static_cast<DesktopShell*>(self_ptr);
    // The window stays responsive while the services stop; it hides once they have. Without a
    // tray to return from it is minimised instead, so the user can still reach it.
    if (self->tray_exists()) {
      self->services_->close_window([self] { gtk_widget_hide(self->window_); });
    } else {
      self->services_->close_window([self] { gtk_window_iconify(GTK_WINDOW(self->window_)); },
                                    "[Window] 没有可用的系统托盘，窗口已最小化");
    }
    return TRUE;
  }

  // The tray host's answers: the first one settles a minimised start; a host that leaves while
  // the window is hidden in its tray brings the window back.
  void host_answered(bool present) {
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
        show_window();
      }
      return;
    }
    if (!present && window_ && !gtk_widget_get_visible(window_)) {
      SPDLOG_INFO("[Window] 系统托盘宿主已离开，显示窗口");
      show_window();
    }
  }

  void begin_quit(const char* message, const char* failure, ShellExit how, int code) {
    if (services_->quitting()) return;
    // Nothing the page started on the network holds up the end: every transfer stops now.
    platform::stop_all_http_transfers();
    outcome_ = {code, how};
    services_->quit(message, failure, [] { gtk_main_quit(); });
  }

  void watch_signals() {
    auto on_signal = +[](gpointer self_ptr) -> gboolean {
      auto* self = static_cast<DesktopShell*>(self_ptr);
      SPDLOG_INFO("[Signal] 收到 Ctrl+C 信号，正在清理子进程...");
      self->begin_quit("[Signal] 子进程已清理，应用即将退出", "[Signal] 停止服务失败", ShellExit::exit, 0);
      return G_SOURCE_CONTINUE;
    };
    g_unix_signal_add(SIGINT, on_signal, this);
    g_unix_signal_add(SIGTERM, on_signal, this);
    // The terminal or session that started the program went away: the same orderly end, rather
    // than the default that ends the process with the services' stop undone.
    g_unix_signal_add(SIGHUP, on_signal, this);
  }

  // Losing the X server ends the program the orderly way, as SIGTERM does. GTK's own handler
  // would end the process at once, leaving the services' stop undone; Xlib ends the process when
  // this handler returns, and the event loop cannot run any more, so the stop runs right here.
  void watch_display() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return;
    display_owner() = this;
    XSetIOErrorHandler(&DesktopShell::on_display_lost);
  }

  static DesktopShell*& display_owner() {
    static DesktopShell* owner = nullptr;
    return owner;
  }

  static int on_display_lost(Display*) {
    SPDLOG_WARN("[Window] 与显示服务器的连接已断开，停止所有服务并退出");
    if (auto* self = display_owner()) self->services_->exit_event();
    flush_log_files();
    std::_Exit(1);
  }

  void watch_instance() {
    if (!instance_ || !instance_->primary()) return;
    // Read on a thread of its own: a connection that sends nothing never holds this thread.
    instance_listener_ = std::make_unique<InstanceListener>(*instance_, [this](std::string message) {
      if (message != "show") return;
      post_to_main([this] {
        SPDLOG_INFO("[Window] 另一个实例请求显示主窗口");
        show_window();
      });
    });
  }

  // The loop has ended, whoever asked: stop everything once more before the process ends.
  // Update checks and cloud calls not started yet are dropped, the running ones stop with every
  // transfer: the end waits on no network.
  // Each queue gets a time limit: past it the program ends anyway (see ShellOutcome::stuck).
  void on_run_event() {
    platform::stop_all_http_transfers();
    instance_listener_.reset();
    bool ended = services_->exit_event(kServicesDrain);
    ended = bridge_->end_calls(kCallsDrain) && ended;
    ended = updates_.abandon(kCallsDrain) && ended;
    if (!ended) outcome_.stuck = true;
  }

  // The one-time setup once the window exists: the tray, then the signal watch. Command-line
  // handling is not enabled, which the log says.
  void setup_app() {
    setup_tray();
    SPDLOG_INFO("[Setup] 开始解析 CLI 参数...");
    watch_signals();
  }

  // ---- tray ------------------------------------------------------------------------------
  void setup_tray() {
    const fs::path icon = write_icon();
    tray_ = Tray::create("brelm-agent", icon.string(),
                         [this](const std::string& id) { on_tray_click(id); });
    if (!tray_) {
      SPDLOG_ERROR("[Setup] 创建系统托盘失败: {}", "the indicator could not be created");
      return;
    }
    tray_->set_menu(tray_menu_entries(true, services_->autolaunch_state()));
    tray_created_ = true;
    // The indicator shows only once a tray host takes it: what the log says waits for the host's
    // answer (host_answered), as tray_status does.
    SPDLOG_INFO("[Tray] 托盘图标已创建，等待系统托盘宿主");
    host_watch_ = std::make_unique<TrayHostWatch>([this](bool present) { host_answered(present); });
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
  std::unique_ptr<InstanceListener> instance_listener_;
  platform::Environment env_;
  fs::path program_;
  std::unique_ptr<CommandDispatcher> dispatcher_;
  std::unique_ptr<Bridge> bridge_;
  std::shared_ptr<AnswerPieces> answer_pieces_ = std::make_shared<AnswerPieces>();  // window's thread only
  std::unique_ptr<Tray> tray_;
  std::atomic<bool> tray_created_{false};
  std::atomic<bool> host_present_{false};
  bool awaiting_host_ = false;  // a minimised start waits for the host's first answer
  bool told_tray_shown_ = false;  // "[Tray] 系统托盘已创建" is logged once a host shows the tray
  bool told_no_tray_ = false;
  guint host_deadline_ = 0;
  std::unique_ptr<TrayHostWatch> host_watch_;
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* web_view_ = nullptr;
  GtkWidget* window_ = nullptr;
  ShellOutcome outcome_;
  std::deque<std::chrono::steady_clock::time_point> web_process_ends_;
  // Declared last: destroyed (and joined) first, while everything their tasks use still exists.
  TaskQueue updates_;
  std::unique_ptr<ServiceTasks> services_;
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
