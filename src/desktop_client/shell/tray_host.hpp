#pragma once
// Whether a tray is there to see: a StatusNotifier host (the desktop's tray area) registered with
// the StatusNotifierWatcher on the session bus. An indicator created without one shows nowhere,
// so the window must not hide into it. Follows the host as it comes and goes.
#include <functional>
#include <optional>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GCancellable GCancellable;
typedef struct _GVariant GVariant;
typedef struct _GAsyncResult GAsyncResult;
typedef struct _GObject GObject;
typedef void* gpointer;
typedef char gchar;

namespace brelm::desktop_client::shell {

class TrayHostWatch {
 public:
  // Window thread only (GLib's default main context). `on_change` gets every new answer, the
  // first one included; a session bus that cannot be reached answers false.
  explicit TrayHostWatch(std::function<void(bool present)> on_change);
  ~TrayHostWatch();
  TrayHostWatch(const TrayHostWatch&) = delete;
  TrayHostWatch& operator=(const TrayHostWatch&) = delete;

  // Nothing until the bus has answered.
  std::optional<bool> present() const { return present_; }

 private:
  static void on_appeared(GDBusConnection* connection, const gchar* name, const gchar* owner, gpointer self);
  static void on_vanished(GDBusConnection* connection, const gchar* name, gpointer self);
  static void on_signal(GDBusConnection* connection, const gchar* sender, const gchar* path,
                        const gchar* interface, const gchar* signal, GVariant* parameters, gpointer self);
  static void on_answer(GObject* source, GAsyncResult* result, gpointer self);
  void query();
  void unsubscribe();
  void set(bool present);

  std::function<void(bool)> on_change_;
  std::optional<bool> present_;
  unsigned watch_id_ = 0;
  unsigned signal_id_ = 0;
  GDBusConnection* connection_ = nullptr;
  GCancellable* cancel_ = nullptr;
};

}  // namespace brelm::desktop_client::shell
