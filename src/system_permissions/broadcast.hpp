#pragma once
// A bounded broadcast channel for coroutines on any executor and thread: every receiver sees every
// item published after it subscribed. The channel keeps the last `capacity` items; a receiver that
// falls further behind loses the oldest and is told on its next receive how many it missed.
// Publishing with no receiver discards the item. Once every sender is gone, receivers drain what
// is kept and then learn that the channel is closed.

#include <platform/detail/wait_list.hpp>

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace brelm::system_permissions {

struct BroadcastRecvError {
  enum class Kind { Closed, Lagged };
  Kind kind = Kind::Closed;
  std::uint64_t missed = 0;  // for Lagged: how many items were lost
  friend bool operator==(const BroadcastRecvError&, const BroadcastRecvError&) = default;
};

namespace detail {

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(std::max<std::size_t>(cap, 1)) {}
  std::mutex mu;
  std::deque<T> items;         // sequence numbers first_seq .. next_seq-1
  std::uint64_t first_seq = 0;
  std::uint64_t next_seq = 0;
  std::size_t capacity;
  std::size_t senders = 0;
  std::size_t receivers = 0;
  platform::detail::WaitList waiters;
};

}  // namespace detail

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
 public:
  // A new channel with one sender and no receiver.
  explicit BroadcastSender(std::size_t capacity)
      : state_(std::make_shared<detail::BroadcastState<T>>(capacity)) {
    state_->senders = 1;
  }
  BroadcastSender(const BroadcastSender& o) : state_(o.state_) {
    std::lock_guard lock(state_->mu);
    ++state_->senders;
  }
  BroadcastSender(BroadcastSender&& o) noexcept : state_(std::move(o.state_)) {}
  BroadcastSender& operator=(const BroadcastSender&) = delete;
  BroadcastSender& operator=(BroadcastSender&&) = delete;
  ~BroadcastSender() {
    if (!state_) return;  // moved from
    std::vector<platform::detail::NotifierPtr> waiters;
    {
      std::lock_guard lock(state_->mu);
      if (--state_->senders == 0) waiters = state_->waiters.take_all();
    }
    platform::detail::wake_all(waiters);
  }

  // Returns the number of receivers that will see the item (0: it was discarded).
  // Publishing on a moved-from sender is a broken invariant.
  std::size_t publish(T item) const {
    std::vector<platform::detail::NotifierPtr> waiters;
    std::size_t receivers = 0;
    {
      std::lock_guard lock(state_->mu);
      receivers = state_->receivers;
      if (receivers == 0) return 0;
      state_->items.push_back(std::move(item));
      ++state_->next_seq;
      if (state_->items.size() > state_->capacity) {
        state_->items.pop_front();
        ++state_->first_seq;
      }
      waiters = state_->waiters.take_all();
    }
    platform::detail::wake_all(waiters);
    return receivers;
  }

  // A receiver of the items published from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mu);
    return state_->receivers;
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;  // a receiver of no channel: closed
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  BroadcastReceiver(BroadcastReceiver&& o) noexcept
      : state_(std::move(o.state_)), next_(o.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      state_ = std::move(o.state_);
      next_ = o.next_;
    }
    return *this;
  }
  ~BroadcastReceiver() { drop(); }

  // The next item, Lagged (after which the oldest kept item comes next) or Closed.
  boost::asio::awaitable<std::expected<T, BroadcastRecvError>> recv() {
    auto state = state_;
    if (!state) co_return std::unexpected(BroadcastRecvError{});
    for (;;) {
      if (auto r = this->try_recv_internal(); r) co_return std::move(*r);
      co_await platform::detail::wait_until(state->mu, state->waiters, [&] {
        return next_ < state->next_seq || state->senders == 0;
      });
    }
  }

  // Like recv, but never waits: nullopt when nothing is there yet.
  std::optional<std::expected<T, BroadcastRecvError>> try_recv() {
    if (!state_) return std::unexpected(BroadcastRecvError{});
    return try_recv_internal();
  }

 private:
  friend class BroadcastSender<T>;
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s) : state_(std::move(s)) {
    std::lock_guard lock(state_->mu);
    ++state_->receivers;
    next_ = state_->next_seq;
  }

  std::optional<std::expected<T, BroadcastRecvError>> try_recv_internal() {
    auto& s = *state_;
    std::lock_guard lock(s.mu);
    if (next_ < s.first_seq) {
      const auto missed = s.first_seq - next_;
      next_ = s.first_seq;
      return std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::Lagged, missed});
    }
    if (next_ < s.next_seq) {
      T item = s.items[static_cast<std::size_t>(next_ - s.first_seq)];
      ++next_;
      return item;
    }
    if (s.senders == 0) return std::unexpected(BroadcastRecvError{});
    return std::nullopt;
  }

  void drop() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mu);
      --state_->receivers;
    }
    state_.reset();
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;
};

}  // namespace brelm::system_permissions
