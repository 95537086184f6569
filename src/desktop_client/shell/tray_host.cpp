/*
 * Tracks whether a StatusNotifier host is registered, in three layers driven by GLib's main loop.
 * A name watch follows the watcher. A signal subscription listens to whichever process owns that
 * name. An asynchronous property read gives the actual answer. Each appearance of the watcher
 * replaces the subscription and asks again, and each host signal asks again; a vanished watcher or
 * a failed read counts as no host. set passes on only changes, and the shared cancellable lets the
 * destructor end reads still in flight.
 */
#include <desktop_client/shell/tray_host.hpp>

#include <gio/gio.h>
#include <spdlog/spdlog.h>

namespace brelm::desktop_client::shell {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";

}  // namespace

TrayHostWatch::TrayHostWatch(std::function<void(bool)> on_change)
    : on_change_(std::move(on_change)), cancel_(g_cancellable_new()) {
  // Reports the watcher's name as it is owned and released, starting with its current state;
  // without a session bus it reports it vanished.
  watch_id_ = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                               &TrayHostWatch::on_appeared, &TrayHostWatch::on_vanished, this, nullptr);
}

TrayHostWatch::~TrayHostWatch() {
  g_cancellable_cancel(cancel_);  // answers still on their way see the cancellation, not us
  unsubscribe();
  if (watch_id_) g_bus_unwatch_name(watch_id_);
  g_object_unref(cancel_);
}

void TrayHostWatch::on_appeared(GDBusConnection* connection, const gchar*, const gchar* owner, gpointer p) {
  auto* self = static_cast<TrayHostWatch*>(p);
  // The watcher can appear again under a new owner; the old subscription and connection are
  // dropped first, so at most one is held.
  self->unsubscribe();
  self->connection_ = G_DBUS_CONNECTION(g_object_ref(connection));
  // Filtered by sender to the current owner and by the watcher's path, so signals of the same
  // names from other senders are not delivered here.
  self->signal_id_ = g_dbus_connection_signal_subscribe(
      connection, owner, kWatcherInterface, nullptr, kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      &TrayHostWatch::on_signal, self, nullptr);
  // Asks at once rather than waiting for a signal, so the first answer comes right after the
  // watcher appears.
  self->query();
}

void TrayHostWatch::on_vanished(GDBusConnection*, const gchar*, gpointer p) {
  auto* self = static_cast<TrayHostWatch*>(p);
  self->unsubscribe();
  // No watcher means no host can be registered, so the answer is false without a query.
  self->set(false);
}

void TrayHostWatch::on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                              GVariant*, gpointer p) {
  // Another host may still be there when one leaves: ask the watcher rather than count.
  if (g_str_has_prefix(signal, "StatusNotifierHost")) static_cast<TrayHostWatch*>(p)->query();
}

void TrayHostWatch::query() {
  // With no connection there is no watcher to ask; the next on_appeared queries instead.
  if (!connection_) return;
  // The 5000 ms timeout bounds a watcher that never answers. The answer arrives in on_answer on
  // the main context, with this object as its data.
  g_dbus_connection_call(connection_, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kWatcherInterface, "IsStatusNotifierHostRegistered"),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, cancel_, &TrayHostWatch::on_answer,
                         this);
}

void TrayHostWatch::on_answer(GObject* source, GAsyncResult* result, gpointer p) {
  GError* error = nullptr;
  GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (!answer) {
    // A cancelled read means the destructor has run, so the object behind p must not be touched;
    // only the error is freed.
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (!cancelled) SPDLOG_DEBUG("[Tray] 查询系统托盘宿主失败: {}", error->message);
    g_error_free(error);
    if (!cancelled) static_cast<TrayHostWatch*>(p)->set(false);
    return;
  }
  GVariant* value = nullptr;
  g_variant_get(answer, "(v)", &value);
  // Anything but a boolean true, including a value of another type, counts as no host.
  const bool registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(answer);
  static_cast<TrayHostWatch*>(p)->set(registered);
}

void TrayHostWatch::unsubscribe() {
  // The signal is unsubscribed while the connection is still held, then the connection's reference
  // is dropped; both are reset, so a second call does nothing.
  if (signal_id_ && connection_) g_dbus_connection_signal_unsubscribe(connection_, signal_id_);
  signal_id_ = 0;
  if (connection_) g_object_unref(connection_);
  connection_ = nullptr;
}

void TrayHostWatch::set(bool present) {
  // Equal answers are dropped: two host signals whose reads both give true notify on_change only
  // once.
  if (present_ == present) return;
  present_ = present;
  SPDLOG_INFO("[Tray] 系统托盘宿主{}", present ? "可用" : "不可用");
  if (on_change_) on_change_(present);
}

}  // namespace brelm::desktop_client::shell
