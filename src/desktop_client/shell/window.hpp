#pragma once
// The window "main" and its web view. Only the program's own page loads there, served from the
// assets it carries (brelm://app/); only a link the user clicks leaves, for the user's browser.
// The page's calls reach the bridge through the command channel (command_channel.hpp), a page
// whose web process died is loaded again, and the page hears when the window gains or loses the
// focus. With automation, WebKitWebDriver may drive the window.
#include <desktop_client/shell/app_config.hpp>
#include <desktop_client/shell/command_interface.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace brelm::desktop_client::shell {

class Bridge;  // bridge.hpp

// Window's thread only, but for the event sink's emit and pick_folder, which any thread may call.
// Events sent while no page of the program's own is loaded are dropped.
class WebWindow : public EventSink {
 public:
  struct Handlers {
    // The user asked to close the window: it stays until hidden.
    std::function<void()> close_requested;
    // Opens a link the user clicked (an address is_openable_url lets through) in the user's browser.
    std::function<std::expected<void, std::string>(const std::string& url)> open_link;
  };

  // Nothing is made until build_window.
  static std::unique_ptr<WebWindow> create(const AppConfig& config, bool automation, Handlers handlers);

  // Makes the window, not shown yet, and loads the page; its calls go to `bridge`.
  virtual void build_window(Bridge& bridge) = 0;
  // Shows the window and brings it to the front.
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void iconify() = 0;
  // Built, and not visible.
  virtual bool hidden() const = 0;
  // Shows the folder picker for the workspace folder over the window, opened in `start`; `done`
  // is called exactly once.
  virtual void pick_folder(const std::filesystem::path& start,
                           std::function<void(ShellFacilities::FolderChoice)> done) = 0;
};

}  // namespace brelm::desktop_client::shell
