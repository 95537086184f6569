#pragma once

// A one-shot value from one producer to one consumer, across threads and executors.
// A sender dropped without sending completes the receiver with nullopt.

#include <platform/detail/wait_list.hpp>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace brelm::platform {

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mu;
  std::optional<T> value;
  bool sender_done = false;  // sent or dropped
  bool receiver_gone = false;
  WaitList waiters;
};
}  // namespace detail

template <class T>
class OneshotReceiver;

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  OneshotSender(OneshotSender&& o) noexcept : state_(std::move(o.state_)) {}
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      finish(std::nullopt);
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneshotSender() { finish(std::nullopt); }

  // False when already sent or the receiver is gone (the value is then dropped).
  bool send(T v) {
    if (!state_) return false;
    return finish(std::optional<T>(std::move(v)));
  }

  // True once the receiver is gone (or this sender has been used).
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return state_->receiver_gone;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

  bool finish(std::optional<T> v) {
    auto state = std::move(state_);
    if (!state) return false;
    bool delivered = false;
    std::vector<detail::NotifierPtr> waiters;
    {
      std::lock_guard lock(state->mu);
      if (v && !state->receiver_gone) {
        state->value = std::move(v);
        delivered = true;
      }
      state->sender_done = true;
      waiters = state->waiters.take_all();
    }
    detail::wake_all(waiters);
    return delivered;  // an undelivered value is destroyed here, outside the lock
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  OneshotReceiver(OneshotReceiver&& o) noexcept : state_(std::move(o.state_)) {}
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { drop(); }

  // The value; nullopt when the sender was dropped unsent (or the value was already taken).
  boost::asio::awaitable<std::optional<T>> recv() {
    auto state = state_;
    if (!state) co_return std::nullopt;
    co_await ready();
    std::lock_guard lock(state->mu);
    std::optional<T> out = std::move(state->value);
    state->value.reset();
    co_return out;
  }

  // Waits until the value has come or the sender is gone, and takes nothing: raced in awaitable
  // operators, it cannot take a value and lose it with its branch as recv() can. try_recv() then
  // takes the value whichever branch won.
  boost::asio::awaitable<void> ready() {
    auto state = state_;
    if (!state) co_return;
    for (;;) {
      {
        std::lock_guard lock(state->mu);
        if (state->sender_done) co_return;
      }
      co_await detail::wait_until(state->mu, state->waiters, [&] { return state->sender_done; });
    }
  }

  // The value if it has arrived; nullopt otherwise.
  std::optional<T> try_recv() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mu);
    std::optional<T> out = std::move(state_->value);
    state_->value.reset();
    return out;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

  void drop() {
    auto state = std::move(state_);
    if (!state) return;
    std::optional<T> discarded;
    std::lock_guard lock(state->mu);
    state->receiver_gone = true;
    discarded = std::move(state->value);
    state->value.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace brelm::platform
