#pragma once

// Waiting support shared by the cancellation token, the channel and the one-shot.
//
// Every waiter gets its own notifier, created on the waiter's own executor. A wakeup can come from
// any thread, is never lost when it races the start of the wait, and the waiter resumes on its own
// executor; frames destroyed at their context's end wake nobody (notifier.hpp).

#include <platform/detail/notifier.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace brelm::platform::detail {

// One waiter as wakers see it. The notifier itself lives in the waiting frame: a waker holding
// this entry after the wait ended (and its io_context is gone) must never be the one that
// destroys an Asio object, so it reaches the notifier only while the waiter still points to it.
struct Waiter {
  std::mutex mu;
  Notifier* notifier = nullptr;
};
using NotifierPtr = std::shared_ptr<Waiter>;

// The waiters of one condition. Guarded by the owner's mutex.
class WaitList {
 public:
  void add(NotifierPtr n) { waiters_.push_back(std::move(n)); }
  void remove(const NotifierPtr& n) {
    std::erase(waiters_, n);
  }
  // Takes every waiter out; wake them with wake_all() after releasing the mutex.
  [[nodiscard]] std::vector<NotifierPtr> take_all() { return std::exchange(waiters_, {}); }
  [[nodiscard]] bool empty() const { return waiters_.empty(); }

 private:
  std::vector<NotifierPtr> waiters_;
};

inline void wake_all(const std::vector<NotifierPtr>& waiters) {
  for (const auto& w : waiters) {
    std::lock_guard lock(w->mu);
    if (w->notifier) w->notifier->notify();
  }
}

// Suspends until `ready()` (checked under `mu`) holds or the waiter is woken; callers re-check
// their condition afterwards. Throws boost::system::system_error when the wait is cancelled.
// `mu` and `list` must outlive the wait (callers keep their shared state alive in the frame).
template <class Ready>
boost::asio::awaitable<void> wait_until(std::mutex& mu, WaitList& list, Ready ready) {
  auto ex = co_await boost::asio::this_coro::executor;
  Notifier notifier(ex);
  auto waiter = std::make_shared<Waiter>();
  waiter->notifier = &notifier;
  {
    std::lock_guard lock(mu);
    if (ready()) co_return;
    list.add(waiter);
  }
  // Runs before `notifier` is destroyed: afterwards no waker can reach it.
  struct Unregister {
    std::mutex& mu;
    WaitList& list;
    const NotifierPtr& w;
    ~Unregister() {
      {
        std::lock_guard lock(mu);
        list.remove(w);
      }
      std::lock_guard lock(w->mu);
      w->notifier = nullptr;
    }
  } unregister{mu, list, waiter};
  co_await notifier.wait();
}

}  // namespace brelm::platform::detail
