/*
 * Queues tasks onto GLib's default main context as one-shot idle sources, each owning a heap copy
 * of its function that the source's destroy callback deletes.
 */
#include <desktop_client/shell/window_thread.hpp>

#include <platform/text.hpp>

#include <glib.h>
#include <spdlog/spdlog.h>

#include <exception>
#include <utility>

namespace brelm::desktop_client::shell {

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
        // Removing the source after its one run triggers that destroy callback, so each posted
        // task runs once.
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

}  // namespace brelm::desktop_client::shell
