#pragma once
// The window's thread: the one that runs GTK's loop, and the only one that touches GTK and WebKit
// objects.
#include <functional>

namespace brelm::desktop_client::shell {

// Runs `fn` on the window's thread from its event loop, never inline, so that callers on any
// thread (or inside a GTK handler) never re-enter the caller.
// Nothing thrown by a posted task leaves the window's loop: it is logged and the loop goes on.
void post_to_main(std::function<void()> fn);

}  // namespace brelm::desktop_client::shell
