#pragma once
// One slot of the service manager: an optional value behind an async lock. A coroutine waits for
// the lock without blocking its thread; the guard releases it on every path, exceptions included.
#include <platform/detail/wait_list.hpp>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace brelm::brelm_agent_core::services {

template <class T>
class AsyncSlot {
  struct State {
    std::mutex mu;
    bool locked = false;
    platform::detail::WaitList waiters;
    std::optional<T> value;  // only touched by the lock's holder
  };

 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : state_(std::exchange(o.state_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        state_ = std::exchange(o.state_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    std::optional<T>& operator*() const { return state_->value; }
    std::optional<T>* operator->() const { return &state_->value; }
    explicit operator bool() const { return state_ != nullptr; }

    void release() {
      if (!state_) return;
      std::unique_lock lock(state_->mu);
      state_->locked = false;
      auto woken = state_->waiters.take_all();
      lock.unlock();
      platform::detail::wake_all(woken);
      state_.reset();
    }

   private:
    friend class AsyncSlot;
    explicit Guard(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  AsyncSlot() : state_(std::make_shared<State>()) {}

  // Waits as long as it takes.
  boost::asio::awaitable<Guard> lock() {
    auto state = state_;
    for (;;) {
      {
        std::lock_guard g(state->mu);
        if (!state->locked) {
          state->locked = true;
          co_return Guard(state);
        }
      }
      co_await platform::detail::wait_until(state->mu, state->waiters, [&] { return !state->locked; });
    }
  }

  // The lock now, or an empty guard when someone holds it.
  Guard try_lock() {
    std::lock_guard g(state_->mu);
    if (state_->locked) return Guard();
    state_->locked = true;
    return Guard(state_);
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace brelm::brelm_agent_core::services
