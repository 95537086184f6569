#pragma once
// A mutex for coroutines: lock() suspends instead of blocking a thread, so it may be held across
// awaits. Not recursive. Usable from any executor and thread.
#include <platform/detail/wait_list.hpp>

#include <boost/asio/awaitable.hpp>

#include <mutex>
#include <utility>
#include <vector>

namespace brelm::system_permissions {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : mu_(std::exchange(o.mu_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        mu_ = std::exchange(o.mu_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (auto* m = std::exchange(mu_, nullptr)) m->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : mu_(m) {}
    AsyncMutex* mu_ = nullptr;
  };

  boost::asio::awaitable<Guard> lock() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (!locked_) {
          locked_ = true;
          co_return Guard(this);
        }
      }
      co_await platform::detail::wait_until(mu_, waiters_, [&] { return !locked_; });
    }
  }

 private:
  void unlock() {
    std::vector<platform::detail::NotifierPtr> waiters;
    {
      std::lock_guard lock(mu_);
      locked_ = false;
      waiters = waiters_.take_all();
    }
    platform::detail::wake_all(waiters);
  }

  std::mutex mu_;
  bool locked_ = false;
  platform::detail::WaitList waiters_;
};

}  // namespace brelm::system_permissions
