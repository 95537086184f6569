#pragma once

// A bounded multi-producer, single-consumer channel for coroutines on any executor and thread.
// Closing it (or dropping every sender) still delivers what was queued; dropping the receiver
// discards the queue and makes every further send fail.
// As with any Asio operation raced in awaitable operators, an item taken by a recv at the very
// moment the other side wins is dropped with that branch's result, and one queued by a send is
// reported as not sent. Raced, wait with ready() or room(), which take and queue nothing, then
// try_recv() or try_send().

#include <platform/detail/wait_list.hpp>

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace brelm::platform {

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(std::max<std::size_t>(cap, 1)) {}
  std::mutex mu;
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t senders = 0;
  bool closed = false;         // receiver refused further sends
  bool receiver_gone = false;  // receiver dropped
  WaitList recv_waiters;
  WaitList send_waiters;

  bool refusing() const { return closed || receiver_gone; }
};

}  // namespace detail

template <class T>
class Receiver;
template <class T>
class Sender;

// Empties a channel's queue from outside, without keeping the channel open: what its reader has
// not taken yet is dropped at once (a reader that fell too far behind gives its memory back
// before it reads again).
template <class T>
class QueueDiscard {
 public:
  QueueDiscard() = default;
  // Returns how many items were dropped.
  std::size_t discard() const {
    auto state = state_.lock();
    if (!state) return 0;
    std::deque<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard lock(state->mu);
      dropped.swap(state->queue);
    }
    return dropped.size();
  }

 private:
  friend class Sender<T>;
  explicit QueueDiscard(std::weak_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  std::weak_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Sender {
 public:
  Sender() = default;  // a sender of no channel: every send fails
  Sender(const Sender& o) : state_(o.state_) { acquire(); }
  Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
  Sender& operator=(const Sender& o) {
    if (this != &o) {
      Sender copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Waits while the channel is full. False (and `v` dropped) once the receiver closed or is gone.
  boost::asio::awaitable<bool> send(T v) const {
    auto state = state_;
    if (!state) co_return false;
    for (;;) {
      {
        std::unique_lock lock(state->mu);
        if (state->refusing()) co_return false;
        if (state->queue.size() < state->capacity) {
          state->queue.push_back(std::move(v));
          auto waiters = state->recv_waiters.take_all();
          lock.unlock();
          detail::wake_all(waiters);
          co_return true;
        }
      }
      co_await detail::wait_until(state->mu, state->send_waiters, [&] {
        return state->refusing() || state->queue.size() < state->capacity;
      });
    }
  }

  // False when full or closed; `v` is then dropped.
  bool try_send(T v) const {
    if (!state_) return false;
    std::unique_lock lock(state_->mu);
    if (state_->refusing() || state_->queue.size() >= state_->capacity) return false;
    state_->queue.push_back(std::move(v));
    auto waiters = state_->recv_waiters.take_all();
    lock.unlock();
    detail::wake_all(waiters);
    return true;
  }

  // Waits until the channel has room (true) or refuses sends (false), and queues nothing: raced
  // in awaitable operators, it cannot queue an item whose send is then reported lost, as send() can.
  boost::asio::awaitable<bool> room() const {
    auto state = state_;
    if (!state) co_return false;
    for (;;) {
      {
        std::lock_guard lock(state->mu);
        if (state->refusing()) co_return false;
        if (state->queue.size() < state->capacity) co_return true;
      }
      co_await detail::wait_until(state->mu, state->send_waiters, [&] {
        return state->refusing() || state->queue.size() < state->capacity;
      });
    }
  }

  QueueDiscard<T> discard_handle() const { return QueueDiscard<T>(state_); }

  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return state_->refusing();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) { acquire(); }

  void acquire() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    ++state_->senders;
  }
  void release() {
    if (!state_) return;
    std::vector<detail::NotifierPtr> waiters;
    {
      std::lock_guard lock(state_->mu);
      if (--state_->senders == 0) waiters = state_->recv_waiters.take_all();
    }
    detail::wake_all(waiters);
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& o) noexcept : state_(std::move(o.state_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      drop();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  // The next item; nullopt once the channel is closed (or every sender is gone) and drained.
  boost::asio::awaitable<std::optional<T>> recv() {
    auto state = state_;
    if (!state) co_return std::nullopt;
    for (;;) {
      {
        std::unique_lock lock(state->mu);
        if (!state->queue.empty()) {
          std::optional<T> item(std::move(state->queue.front()));
          state->queue.pop_front();
          auto waiters = state->send_waiters.take_all();
          lock.unlock();
          detail::wake_all(waiters);
          co_return item;
        }
        if (state->closed || state->senders == 0) co_return std::nullopt;
      }
      co_await detail::wait_until(state->mu, state->recv_waiters, [&] {
        return !state->queue.empty() || state->closed || state->senders == 0;
      });
    }
  }

  // Waits until an item is queued (true) or the channel has ended with nothing left (false), and
  // takes nothing: raced in awaitable operators, it cannot lose an item as recv() can.
  boost::asio::awaitable<bool> ready() {
    auto state = state_;
    if (!state) co_return false;
    for (;;) {
      {
        std::lock_guard lock(state->mu);
        if (!state->queue.empty()) co_return true;
        if (state->closed || state->senders == 0) co_return false;
      }
      co_await detail::wait_until(state->mu, state->recv_waiters, [&] {
        return !state->queue.empty() || state->closed || state->senders == 0;
      });
    }
  }

  std::optional<T> try_recv() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mu);
    if (state_->queue.empty()) return std::nullopt;
    std::optional<T> item(std::move(state_->queue.front()));
    state_->queue.pop_front();
    auto waiters = state_->send_waiters.take_all();
    lock.unlock();
    detail::wake_all(waiters);
    return item;
  }

  // Refuses further sends; what is queued is still delivered.
  void close() {
    if (!state_) return;
    std::vector<detail::NotifierPtr> waiters;
    {
      std::lock_guard lock(state_->mu);
      state_->closed = true;
      waiters = state_->send_waiters.take_all();
      auto more = state_->recv_waiters.take_all();
      waiters.insert(waiters.end(), more.begin(), more.end());
    }
    detail::wake_all(waiters);
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

  void drop() {
    if (!state_) return;
    std::deque<T> discarded;  // destroyed outside the lock: items may hold senders of this channel
    std::vector<detail::NotifierPtr> waiters;
    {
      std::lock_guard lock(state_->mu);
      state_->receiver_gone = true;
      discarded.swap(state_->queue);
      waiters = state_->send_waiters.take_all();
    }
    detail::wake_all(waiters);
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A capacity of 0 is taken as 1.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace brelm::platform
