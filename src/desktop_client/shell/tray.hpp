#pragma once
// The tray icon and its menu. The entries are plain data (tray_menu_entries) so that the rules
// for them can be checked without a display; Tray puts them on an Ayatana AppIndicator.
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace brelm::desktop_client::shell {

struct TrayMenuEntry {
  enum class Kind { item, separator, check };
  std::string id;
  std::string text;
  Kind kind = Kind::item;
  bool enabled = true;
  bool checked = false;
};

// The eight entries in order: show, separator, restart, stop (enabled by `stop_enabled`),
// separator, start at login (checked by `autolaunch`), separator, quit.
std::vector<TrayMenuEntry> tray_menu_entries(bool stop_enabled, bool autolaunch);

// Window thread only. The icon is an image file; `on_click` gets the id of the clicked entry.
class Tray {
 public:
  using OnClick = std::function<void(const std::string& id)>;
  virtual ~Tray() = default;
  // Replaces the whole menu.
  virtual void set_menu(const std::vector<TrayMenuEntry>& entries) = 0;

  static std::unique_ptr<Tray> create(const std::string& id, const std::string& icon_path,
                                      OnClick on_click);
};

}  // namespace brelm::desktop_client::shell
