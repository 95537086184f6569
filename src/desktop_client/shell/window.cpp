#include <desktop_client/shell/window.hpp>

#include <desktop_client/shell/assets.hpp>
#include <desktop_client/shell/bridge.hpp>
#include <desktop_client/shell/command_channel.hpp>
#include <desktop_client/shell/window_thread.hpp>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <spdlog/spdlog.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace brelm::desktop_client::shell {

namespace {

using nlohmann::json;
using FolderChoice = ShellFacilities::FolderChoice;

constexpr const char* kScheme = "brelm";
constexpr const char* kStartPage = "brelm://app/index.html";
constexpr const char* kChannel = "brelm";

bool is_own_page(const char* uri) {
  return uri && g_str_has_prefix(uri, "brelm://app/");
}

// The embedded icon becomes every window's icon (_NET_WM_ICON), at the sizes desktops ask for.
void set_default_icon() {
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

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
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

// The folder picker over `parent`, opened in `start`; `done` is called exactly once.
void show_folder_picker(GtkWindow* parent, const std::filesystem::path& start,
                        std::function<void(FolderChoice)> done) {
  // The pages pick the workspace folder with it.
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      "选择工作目录", parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start.c_str());
  // The window takes no input while the user picks: its answer goes into the page that asked.
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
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
}

// Only the program's own page loads in the window. `handlers` is the window's WebWindow::Handlers.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer handlers) {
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
    if (auto opened = static_cast<const WebWindow::Handlers*>(handlers)->open_link(target); !opened) {
      SPDLOG_WARN("[Window] 打开链接失败: {}", opened.error());
    }
  } else if (!own) {
    SPDLOG_WARN("[Window] 已阻止导航: {}", target);
  }
  return TRUE;
}

class GtkWebWindow final : public WebWindow {
 public:
  GtkWebWindow(const AppConfig& config, bool automation, Handlers handlers)
      : config_(config), automation_(automation), handlers_(std::move(handlers)) {}
  ~GtkWebWindow() override;

  void emit(const std::string& event, const PageJson& payload) override;
  void build_window(Bridge& bridge) override;
  void show() override;
  void hide() override { gtk_widget_hide(window_); }
  void iconify() override { gtk_window_iconify(GTK_WINDOW(window_)); }
  bool hidden() const override { return window_ && !gtk_widget_get_visible(window_); }
  void pick_folder(const std::filesystem::path& start, std::function<void(FolderChoice)> done) override;

 private:
  // The web view's and the window's signals.
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self_ptr);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self_ptr);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self_ptr);
  static void on_automation(WebKitWebContext*, WebKitAutomationSession* session, gpointer self_ptr);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);

  const AppConfig& config_;
  bool automation_;
  Handlers handlers_;
  std::unique_ptr<CommandChannel> channel_;
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* web_view_ = nullptr;
  GtkWidget* window_ = nullptr;
  std::deque<std::chrono::steady_clock::time_point> web_process_ends_;
  // Who waits for the open folder picker's answer (the window's thread only); empty when none is
  // open. Shared with the picker's callback, which may outlive nothing else of the window.
  std::shared_ptr<std::vector<std::function<void(FolderChoice)>>> picker_waiting_ =
      std::make_shared<std::vector<std::function<void(FolderChoice)>>>();
};

GtkWebWindow::~GtkWebWindow() {
  if (window_) gtk_widget_destroy(window_);
  if (context_) g_object_unref(context_);
}

void GtkWebWindow::emit(const std::string& event, const PageJson& payload) {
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

void GtkWebWindow::build_window(Bridge& bridge) {
  channel_ = std::make_unique<CommandChannel>(bridge);
  context_ = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context_, kScheme, &serve_asset, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  // The built page loads its scripts as modules, which are fetched in CORS mode.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  if (automation_) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(&GtkWebWindow::on_automation),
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
                   G_CALLBACK(&GtkWebWindow::on_script_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kChannel,
                                                                         nullptr);

  web_view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                           "user-content-manager", content,
                                           "is-controlled-by-automation",
                                           automation_ ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  g_signal_connect(web_view_, "decide-policy", G_CALLBACK(&on_decide_policy), &handlers_);
  g_signal_connect(web_view_, "load-changed", G_CALLBACK(&GtkWebWindow::on_load_changed), this);
  g_signal_connect(web_view_, "web-process-terminated",
                   G_CALLBACK(&GtkWebWindow::on_web_process_terminated), this);
  // The acceleration policy stays WebKit's own: with it forced off, WebKitWebDriver's
  // screenshots hang. A web process that dies (as one did in a software GL stack) is reloaded.

  set_default_icon();
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window_, config_.window.label.c_str());
  gtk_window_set_title(GTK_WINDOW(window_), config_.window.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), config_.window.width, config_.window.height);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(web_view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkWebWindow::on_delete), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(&GtkWebWindow::on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(&GtkWebWindow::on_focus_out), this);
  webkit_web_view_load_uri(web_view_, kStartPage);
}

void GtkWebWindow::show() {
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

void GtkWebWindow::pick_folder(const std::filesystem::path& start, std::function<void(FolderChoice)> done) {
  post_to_main([this, start, done = std::move(done)]() mutable {
    // One picker at a time: a request while one is open (a second click, Enter on the button)
    // gets that picker's answer; two pickers would each answer, and the last would win.
    auto waiting = picker_waiting_;
    waiting->push_back(std::move(done));
    if (waiting->size() > 1) {
      SPDLOG_INFO("[Window] 目录选择框已打开，不再打开第二个");
      return;
    }
    show_folder_picker(window_ ? GTK_WINDOW(window_) : nullptr, start, [waiting](FolderChoice choice) {
      for (auto& answer : std::exchange(*waiting, {})) answer(choice);
    });
  });
}

void GtkWebWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self_ptr) {
  if (event == WEBKIT_LOAD_COMMITTED) {
    // A new page: what the old one left in pieces goes.
    static_cast<GtkWebWindow*>(self_ptr)->channel_->page_loaded();
  }
  if (event == WEBKIT_LOAD_FINISHED) {
    SPDLOG_INFO("[Window] 页面已加载: {}", webkit_web_view_get_uri(view));
  }
}

// The web process has gone (a crash, or the system ended it for memory): the window would stay
// blank for good, so the page is loaded again in a new one. A page that keeps killing its
// process is not reloaded in a loop.
void GtkWebWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                             gpointer self_ptr) {
  auto* self = static_cast<GtkWebWindow*>(self_ptr);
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

gboolean GtkWebWindow::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                         WebKitScriptMessageReply* reply, gpointer self_ptr) {
  auto* self = static_cast<GtkWebWindow*>(self_ptr);
  // The channel answers only the program's own page.
  if (!self->web_view_ || !is_own_page(webkit_web_view_get_uri(self->web_view_))) {
    webkit_script_message_reply_return_error_message(reply, "refused");
    return TRUE;
  }
  self->channel_->receive(value, reply);
  return TRUE;
}

void GtkWebWindow::on_automation(WebKitWebContext*, WebKitAutomationSession* session, gpointer self_ptr) {
  auto* self = static_cast<GtkWebWindow*>(self_ptr);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, self->config_.product_name.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer p) -> WebKitWebView* {
                     auto* shell = static_cast<GtkWebWindow*>(p);
                     gtk_widget_show_all(shell->window_);
                     return shell->web_view_;
                   }),
                   self);
  SPDLOG_INFO("[Window] 自动化会话已开始");
}

gboolean GtkWebWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkWebWindow*>(self)->emit(std::string(kFocusEvent), true);
  return FALSE;
}

gboolean GtkWebWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkWebWindow*>(self)->emit(std::string(kBlurEvent), false);
  return FALSE;
}

gboolean GtkWebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkWebWindow*>(self)->handlers_.close_requested();
  return TRUE;
}

}  // namespace

std::unique_ptr<WebWindow> WebWindow::create(const AppConfig& config, bool automation, Handlers handlers) {
  return std::make_unique<GtkWebWindow>(config, automation, std::move(handlers));
}

}  // namespace brelm::desktop_client::shell
