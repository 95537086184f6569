#pragma once

// A cancellation token of our own: a cheap copyable handle to shared state, usable from any
// thread. Child tokens are cancelled with their parent, never the other way round.

#include <platform/detail/wait_list.hpp>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace brelm::platform {

class CancellationToken {
  struct State {
    std::mutex mu;
    std::condition_variable callback_done;
    std::atomic<bool> cancelled{false};
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, std::function<void()>> callbacks;
    std::uint64_t running_id = 0;  // the callback cancel() is running right now
    std::thread::id running_thread;
    std::vector<std::weak_ptr<State>> children;
    detail::WaitList waiters;
  };

 public:
  CancellationToken() : state_(std::make_shared<State>()) {}

  // Idempotent. Runs the registered callbacks on the calling thread, outside any lock.
  void cancel() const { cancel_state(state_); }

  bool is_cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

  CancellationToken child_token() const {
    CancellationToken child;
    bool already = false;
    {
      std::lock_guard lock(state_->mu);
      if (state_->cancelled.load(std::memory_order_relaxed)) {
        already = true;
      } else {
        auto& kids = state_->children;
        // Drop children that are gone so long-lived parents do not grow without bound.
        if (kids.size() >= 16 && kids.size() % 16 == 0) {
          std::erase_if(kids, [](const std::weak_ptr<State>& w) { return w.expired(); });
        }
        kids.push_back(child.state_);
      }
    }
    if (already) child.cancel();
    return child;
  }

  // Completes once the token is cancelled (at once if it already is). Throws
  // boost::system::system_error when the awaiting operation itself is cancelled.
  boost::asio::awaitable<void> cancelled() const {
    auto state = state_;  // keep the state alive for the whole wait
    while (!state->cancelled.load(std::memory_order_acquire)) {
      co_await detail::wait_until(state->mu, state->waiters,
                                  [&] { return state->cancelled.load(std::memory_order_relaxed); });
    }
  }

  // Unregisters its callback on destruction. If the callback is running on another thread at
  // that moment, destruction waits for it to finish, so the callback may use what it captured.
  class Registration {
   public:
    Registration() = default;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}
    Registration& operator=(Registration&& o) noexcept {
      if (this != &o) {
        reset();
        state_ = std::move(o.state_);
        id_ = std::exchange(o.id_, 0);
      }
      return *this;
    }
    ~Registration() { reset(); }

    void reset() {
      auto state = state_.lock();
      state_.reset();
      if (!state || id_ == 0) return;
      std::unique_lock lock(state->mu);
      if (state->callbacks.erase(id_) == 0) {
        if (state->running_thread != std::this_thread::get_id()) {
          state->callback_done.wait(lock, [&] { return state->running_id != id_; });
        }
      }
      id_ = 0;
    }

   private:
    friend class CancellationToken;
    Registration(std::weak_ptr<State> s, std::uint64_t id) : state_(std::move(s)), id_(id) {}
    std::weak_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  // Runs `fn` once when the token is cancelled; at once (on this thread) if it already is.
  [[nodiscard]] Registration on_cancel(std::function<void()> fn) const {
    {
      std::lock_guard lock(state_->mu);
      if (!state_->cancelled.load(std::memory_order_relaxed)) {
        auto id = state_->next_id++;
        state_->callbacks.emplace(id, std::move(fn));
        return Registration(state_, id);
      }
    }
    fn();
    return Registration();
  }

 private:
  static void cancel_state(const std::shared_ptr<State>& state) {
    std::vector<std::weak_ptr<State>> children;
    std::vector<detail::NotifierPtr> waiters;
    {
      std::unique_lock lock(state->mu);
      if (state->cancelled.load(std::memory_order_relaxed)) return;
      state->cancelled.store(true, std::memory_order_release);
      children = std::exchange(state->children, {});
      waiters = state->waiters.take_all();
      // One callback at a time, so a Registration being destroyed knows whether to wait.
      state->running_thread = std::this_thread::get_id();
      while (!state->callbacks.empty()) {
        auto node = state->callbacks.extract(state->callbacks.begin());
        state->running_id = node.key();
        lock.unlock();
        try {
          node.mapped()();
        } catch (...) {
          // A throwing callback must not stop the others or leave waiters blocked.
        }
        node.mapped() = nullptr;
        lock.lock();
        state->running_id = 0;
        state->callback_done.notify_all();
      }
      state->running_thread = {};
    }
    detail::wake_all(waiters);
    for (auto& weak : children) {
      if (auto child = weak.lock()) cancel_state(child);
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace brelm::platform
