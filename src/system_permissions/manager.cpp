/*
 * Answers permission checks and requests on the desktop through a SystemFacilities object, by
 * default the Linux one. check derives each kind's state from elevation, a consent file or a fixed
 * answer; request reads the consent switch for microphone, camera and location, grants whatever
 * check already reports as Authorized, and otherwise refuses with a message and a guide to the
 * GNOME panel, first opening a page or the elevation prompt when interactive. The coroutines only
 * fetch the executor and call these synchronous helpers, so file reads and process starts run on
 * the caller's thread.
 */
#include <system_permissions/manager.hpp>

#include <system_permissions/linux_facilities.hpp>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <array>

namespace brelm::system_permissions {

namespace {

using K = PermissionKind;
using S = PermissionStatus;

// Cast to nanoseconds to match Timestamp.
Timestamp now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

// The returned name is both the consent file's name and a page that linux_settings_panel maps.
std::optional<std::string_view> consent_switch(PermissionKind kind) {
  switch (kind) {
    case K::Microphone: return "microphone";
    case K::Camera: return "camera";
    case K::Location: return "location";
    default: return std::nullopt;
  }
}

// The settings panel a request opens for `page`, as the user sees it.
std::string place(std::string_view page) {
  // Falls back to plain "GNOME Settings" for a page without a panel.
  return linux_settings_place(page).value_or("GNOME Settings");
}

// A grant carries no message and no guide.
RequestResult granted(PermissionKind kind) { return {kind, true, S::Authorized, std::nullopt, std::nullopt}; }

RequestResult refused(PermissionKind kind, PermissionStatus status, std::string message,
                      std::optional<std::string> guide) {
  return {kind, false, status, std::move(message), std::move(guide)};
}

class DesktopPermissionManager final : public PermissionManager {
 public:
  explicit DesktopPermissionManager(std::shared_ptr<SystemFacilities> facilities)
      : facilities_(std::move(facilities)) {}

  // Thirteen kinds: every kind but SpeechRecognition and AppleScript.
  boost::asio::awaitable<std::vector<PermissionKind>> supported_permissions() override {
    co_return std::vector<PermissionKind>{K::Accessibility, K::ScreenRecording, K::Microphone,
                                          K::Camera,        K::Notifications,   K::Location,
                                          K::Clipboard,     K::BrelmCode,       K::ClaudeCode,
                                          K::FileSystemRead, K::FileSystemWrite,
                                          K::KeyboardMonitoring, K::Network};
  }

  boost::asio::awaitable<PermissionState> check_permission(PermissionKind kind) override {
    co_return check(kind);
  }

  boost::asio::awaitable<std::vector<PermissionState>> check_permissions(
      std::vector<PermissionKind> kinds) override {
    std::vector<PermissionState> out;
    out.reserve(kinds.size());
    for (auto kind : kinds) out.push_back(check(kind));
    co_return out;
  }

  boost::asio::awaitable<RequestResult> request_permission(PermissionKind kind,
                                                           RequestOptions options) override {
    auto ex = co_await boost::asio::this_coro::executor;
    co_return request(ex, kind, options);
  }

  boost::asio::awaitable<std::vector<RequestResult>> request_permissions(
      std::vector<PermissionKind> kinds, RequestOptions options) override {
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<RequestResult> out;
    out.reserve(kinds.size());
    for (auto kind : kinds) out.push_back(request(ex, kind, options));
    co_return out;
  }

  boost::asio::awaitable<std::expected<void, PermissionError>> open_permission_settings(
      PermissionKind kind) override {
    auto ex = co_await boost::asio::this_coro::executor;
    co_return open_settings(ex, kind);
  }

 private:
  // granted_at is the moment of the check itself. Clipboard and Network are always Authorized with
  // nothing to request; ScreenRecording, Notifications, BrelmCode, ClaudeCode, both file system
  // kinds and KeyboardMonitoring fall to NotDetermined.
  PermissionState check(PermissionKind kind) {
    auto authorized_if = [&](bool yes) {
      return yes ? PermissionState{kind, S::Authorized, true, now()}
                 : PermissionState{kind, S::Denied, true, std::nullopt};
    };
    switch (kind) {
      case K::Accessibility: return authorized_if(facilities_->is_elevated());
      case K::Microphone:
      case K::Camera:
      // consent_switch names exactly these three kinds, so the dereference always has a value.
      case K::Location: return authorized_if(facilities_->consent_store_allows(*consent_switch(kind)));
      case K::Clipboard:
      case K::Network: return {kind, S::Authorized, false, now()};
      case K::SpeechRecognition:
      case K::AppleScript: return {kind, S::Unavailable, false, std::nullopt};
      default: return {kind, S::NotDetermined, true, std::nullopt};
    }
  }

  // KeyboardMonitoring, for instance, has page "privacy-accessibility", which the facilities open
  // as the universal-access panel; SpeechRecognition fails as not supported before any program
  // starts.
  std::expected<void, PermissionError> open_settings(const boost::asio::any_io_executor& ex,
                                                     PermissionKind kind) {
    auto page = settings_page(kind);
    if (!is_supported(kind) || !page) return std::unexpected(PermissionError::not_supported(kind));
    if (auto r = facilities_->open_settings_page(ex, *page); !r) {
      return std::unexpected(PermissionError::open_settings_failed(r.error()));
    }
    return {};
  }

  // Pages a request shows are a courtesy: the answer stands either way, so a failure is logged.
  void show_page(const boost::asio::any_io_executor& ex, std::string_view page) {
    if (auto r = facilities_->open_settings_page(ex, page); !r) {
      SPDLOG_WARN("Could not open the settings page {}: {}", page, r.error());
    }
  }

  // The consent switch comes first, and its file is read only after the page is shown. A refused
  // microphone request reads "Please allow microphone access: write Allow into the consent file
  // <store>/microphone".
  RequestResult request(const boost::asio::any_io_executor& ex, PermissionKind kind,
                        const RequestOptions& options) {
    const bool show = options.interactive;
    if (auto name = consent_switch(kind)) {
      if (show) show_page(ex, *name);
      if (facilities_->consent_store_allows(*name)) return granted(kind);
      // The answer comes from our consent file, not from the panel shown beside it.
      const std::string lower = lowercase_identifier(display_name(kind));
      const std::string file = facilities_->consent_location(*name);
      return refused(kind, S::Denied,
                     fmt::format("Please allow {} access: write Allow into the consent file {}", lower, file),
                     fmt::format("{}, then the consent file {}", place(*name), file));
    }
    // A permission already in effect is granted: nothing to ask for and nothing to show.
    if (check(kind).status == S::Authorized) return granted(kind);
    switch (kind) {
      case K::Accessibility:
        if (show) {
          // The prompt's outcome never changes the answer: an elevated process was already granted
          // by the check above, and this path always refuses.
          if (auto r = facilities_->prompt_elevation(ex); !r) {
            SPDLOG_WARN("Could not ask for administrator rights: {}", r.error());
          }
        }
        return refused(kind, S::Denied, "Requires administrator privileges",
                       "Start Brelm Agent as root (for example with sudo): the pkexec prompt only asks "
                       "for your password, it does not raise the running program's rights");
      // Stays NotDetermined: the message defers to the desktop's screen-sharing prompt.
      case K::ScreenRecording:
        if (show) show_page(ex, "graphics");
        return refused(kind, S::NotDetermined,
                       "Screen recording is allowed by the desktop's screen-sharing prompt when it starts",
                       place("graphics"));
      case K::Notifications:
        if (show) show_page(ex, "notifications");
        return refused(kind, S::NotDetermined, "Please enable notifications in GNOME Settings",
                       place("notifications"));
      // check reports these Unavailable, so they always reach this refusal.
      case K::SpeechRecognition:
      case K::AppleScript:
        return refused(kind, S::Unavailable,
                       fmt::format("{} is not supported on this platform", display_name(kind)),
                       std::nullopt);
      // Reached by BrelmCode, ClaudeCode, both file system kinds and KeyboardMonitoring; the guide
      // falls back to the "privacy-apps" panel only when a kind has no page.
      default:
        if (show) {
          if (auto r = open_settings(ex, kind); !r) {
            SPDLOG_WARN("Could not open the settings of {}: {}", display_name(kind), r.error().message());
          }
        }
        return refused(kind, S::Denied, "Please check the permission in GNOME Settings",
                       place(settings_page(kind).value_or("privacy-apps")));
    }
  }

  std::shared_ptr<SystemFacilities> facilities_;
};

}  // namespace

// The default uses Linux facilities over the captured environment and the default consent store.
std::shared_ptr<PermissionManager> new_permission_manager() {
  return new_permission_manager(LinuxSystemFacilities::with_defaults());
}

std::shared_ptr<PermissionManager> new_permission_manager(std::shared_ptr<SystemFacilities> facilities) {
  return std::make_shared<DesktopPermissionManager>(std::move(facilities));
}

}  // namespace brelm::system_permissions
