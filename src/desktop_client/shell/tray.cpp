/*
 * Builds the tray menu as plain entries and shows it on an Ayatana AppIndicator. create makes the
 * indicator active and wraps it in IndicatorTray. set_menu builds a new GTK menu from the entries
 * on each call. It tags each entry that has an id with its own copy of that id, and the shared
 * activate handler reads the tag back and hands it to on_click.
 */
#include <desktop_client/shell/tray.hpp>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

namespace brelm::desktop_client::shell {

std::vector<TrayMenuEntry> tray_menu_entries(bool stop_enabled, bool autolaunch) {
  using K = TrayMenuEntry::Kind;
  // Separators carry an empty id, so set_menu connects no handler to them and gives them no tag.
  return {
      {"show", "显示主窗口", K::item, true, false},
      {"", "", K::separator, true, false},
      {"services_restart", "重启服务", K::item, true, false},
      {"services_stop", "停止服务", K::item, stop_enabled, false},
      {"", "", K::separator, true, false},
      {"autolaunch", "开机自启动", K::check, true, autolaunch},
      {"", "", K::separator, true, false},
      {"quit", "退出", K::item, true, false},
  };
}

namespace {

class IndicatorTray final : public Tray {
 public:
  IndicatorTray(AppIndicator* indicator, OnClick on_click)
      : indicator_(indicator), on_click_(std::move(on_click)) {}
  ~IndicatorTray() override { g_object_unref(indicator_); }

  void set_menu(const std::vector<TrayMenuEntry>& entries) override {
    GtkWidget* menu = gtk_menu_new();
    for (const auto& e : entries) {
      GtkWidget* item = nullptr;
      switch (e.kind) {
        case TrayMenuEntry::Kind::separator:
          item = gtk_separator_menu_item_new();
          break;
        case TrayMenuEntry::Kind::check:
          item = gtk_check_menu_item_new_with_label(e.text.c_str());
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), e.checked);
          break;
        case TrayMenuEntry::Kind::item:
          item = gtk_menu_item_new_with_label(e.text.c_str());
          break;
      }
      gtk_widget_set_sensitive(item, e.enabled);
      // An entry without an id is shown but calls nothing when clicked. The id copy belongs to the
      // widget and is freed by g_free along with it.
      if (!e.id.empty()) {
        g_object_set_data_full(G_OBJECT(item), "brelm-id", g_strdup(e.id.c_str()), g_free);
        // The tray itself is the user data; on_activate casts it back to reach on_click_.
        g_signal_connect(item, "activate", G_CALLBACK(&IndicatorTray::on_activate), this);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);
    // The indicator takes its own reference and drops the old menu.
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
  }

 private:
  static void on_activate(GtkMenuItem* item, gpointer self) {
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "brelm-id"));
    // Only tagged items were connected, but the null test keeps an untagged one from reaching
    // on_click_.
    if (id) static_cast<IndicatorTray*>(self)->on_click_(id);
  }

  AppIndicator* indicator_;
  OnClick on_click_;
};

}  // namespace

std::unique_ptr<Tray> Tray::create(const std::string& id, const std::string& icon_path,
                                   OnClick on_click) {
  // The deprecation warnings are silenced for this one call only.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  AppIndicator* indicator =
      app_indicator_new(id.c_str(), icon_path.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!indicator) return nullptr;
  // A new indicator starts passive, which hides it; it is made active so the icon shows at once.
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::make_unique<IndicatorTray>(indicator, std::move(on_click));
}

}  // namespace brelm::desktop_client::shell
