#include <agent_config/package_lock.hpp>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace brelm::agent_config {

namespace {

// One slot per waiter, on the waiter's own executor: a hand-over is a thread-safe try_send.
using Notifier = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct KeyState {
  bool locked = false;
  std::deque<std::shared_ptr<Notifier>> waiters;
};

std::mutex g_mu;
std::map<std::string, KeyState>& keys() {
  static std::map<std::string, KeyState> k;
  return k;
}

// With g_mu held: hands the lock to the next waiter (returned, to be woken after unlocking) or
// frees it.
std::shared_ptr<Notifier> pass_on(const std::string& key) {
  auto it = keys().find(key);
  if (it == keys().end()) return nullptr;
  KeyState& st = it->second;
  if (st.waiters.empty()) {
    keys().erase(it);
    return nullptr;
  }
  auto next = std::move(st.waiters.front());
  st.waiters.pop_front();
  return next;  // stays locked: ownership moves to `next`
}

}  // namespace

PackageLockGuard& PackageLockGuard::operator=(PackageLockGuard&& o) noexcept {
  if (this != &o) {
    release();
    key_ = std::move(o.key_);
    held_ = o.held_;
    o.held_ = false;
  }
  return *this;
}

void PackageLockGuard::release() {
  if (!held_) return;
  held_ = false;
  std::shared_ptr<Notifier> next;
  {
    std::lock_guard lock(g_mu);
    next = pass_on(key_);
  }
  if (next) next->try_send(boost::system::error_code{});
}

boost::asio::awaitable<PackageLockGuard> lock_package(std::string key) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto notifier = std::make_shared<Notifier>(ex, 1);
  {
    std::lock_guard lock(g_mu);
    KeyState& st = keys()[key];
    if (!st.locked) {
      st.locked = true;
      co_return PackageLockGuard(key);
    }
    st.waiters.push_back(notifier);
  }
  bool cancelled = false;
  try {
    co_await notifier->async_receive(boost::asio::use_awaitable);
  } catch (...) {
    cancelled = true;
  }
  if (cancelled) {
    std::shared_ptr<Notifier> next;
    {
      std::lock_guard lock(g_mu);
      auto& waiters = keys()[key].waiters;
      if (auto it = std::find(waiters.begin(), waiters.end(), notifier); it != waiters.end()) {
        waiters.erase(it);  // still queued: just leave
      } else {
        next = pass_on(key);  // the lock was handed to us already: pass it on
      }
    }
    if (next) next->try_send(boost::system::error_code{});
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  co_return PackageLockGuard(key);
}

}  // namespace brelm::agent_config
