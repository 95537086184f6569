#pragma once
// The one lock for coroutines: lock() suspends instead of blocking a thread, so it may be held
// across awaits, and it passes to the waiters first-in, first-out. A place in the line can be
// taken at once (queue()) and waited for later, so requests are served in the order they were
// made, not in the order their coroutines happen to reach the lock on a pool of threads. With
// `holders` above one it is a bounded gate: at most that many hold it at once, the rest queue.
//
// Guards and tickets keep the lock's state alive, so either may outlive the AsyncMutex object.
// Not recursive. Usable from any executor and thread.
#include <platform/detail/wait_list.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace brelm::platform {

class AsyncMutex {
  struct Entry {
    bool granted = false;  // guarded by State::mu
    detail::WaitList waiters;
  };

  struct State {
    explicit State(std::size_t n) : free(n) {}
    std::mutex mu;
    std::size_t free;
    std::deque<std::shared_ptr<Entry>> line;

    // Under `mu`: hands the free places to the front of the line; wake the result afterwards.
    std::vector<detail::NotifierPtr> grant() {
      std::vector<detail::NotifierPtr> woken;
      while (free > 0 && !line.empty()) {
        auto entry = std::move(line.front());
        line.pop_front();
        entry->granted = true;
        --free;
        for (auto& w : entry->waiters.take_all()) woken.push_back(std::move(w));
      }
      return woken;
    }

    void give_back() {
      std::vector<detail::NotifierPtr> woken;
      {
        std::lock_guard lock(mu);
        ++free;
        woken = grant();
      }
      detail::wake_all(woken);
    }
  };

 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : state_(std::move(o.state_)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        state_ = std::move(o.state_);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    explicit operator bool() const { return state_ != nullptr; }
    // Passes the lock to the next in line (or frees it). Idempotent.
    void release() {
      if (auto s = std::exchange(state_, nullptr)) s->give_back();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  // A place in the line. Dropping it leaves the line; dropping it after its turn came (without
  // taking the guard) passes the turn on.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& o) noexcept : state_(std::move(o.state_)), entry_(std::move(o.entry_)) {}
    Ticket& operator=(Ticket&& o) noexcept {
      if (this != &o) {
        leave();
        state_ = std::move(o.state_);
        entry_ = std::move(o.entry_);
      }
      return *this;
    }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { leave(); }

    explicit operator bool() const { return entry_ != nullptr; }

   private:
    friend class AsyncMutex;
    Ticket(std::shared_ptr<State> s, std::shared_ptr<Entry> e) : state_(std::move(s)), entry_(std::move(e)) {}

    void leave() {
      auto state = std::exchange(state_, nullptr);
      auto entry = std::exchange(entry_, nullptr);
      if (!state) return;
      std::vector<detail::NotifierPtr> woken;
      {
        std::lock_guard lock(state->mu);
        if (entry->granted) {
          ++state->free;
          woken = state->grant();
        } else {
          std::erase(state->line, entry);
        }
      }
      detail::wake_all(woken);
    }

    std::shared_ptr<State> state_;
    std::shared_ptr<Entry> entry_;
  };

  explicit AsyncMutex(std::size_t holders = 1) : state_(std::make_shared<State>(holders == 0 ? 1 : holders)) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Takes a place at the end of the line now, without waiting.
  Ticket queue() {
    auto entry = std::make_shared<Entry>();
    {
      std::lock_guard lock(state_->mu);
      if (state_->free > 0 && state_->line.empty()) {
        --state_->free;
        entry->granted = true;
      } else {
        state_->line.push_back(entry);
      }
    }
    return Ticket(state_, std::move(entry));
  }

  // Waits for the ticket's turn. Cancelling the wait leaves the line.
  static boost::asio::awaitable<Guard> acquire(Ticket ticket) {
    auto state = ticket.state_;
    auto entry = ticket.entry_;
    for (;;) {
      {
        std::lock_guard lock(state->mu);
        if (entry->granted) {
          // The turn moves from the ticket to the guard without being given back in between.
          ticket.state_.reset();
          ticket.entry_.reset();
          co_return Guard(std::move(state));
        }
      }
      co_await detail::wait_until(state->mu, entry->waiters, [&] { return entry->granted; });
    }
  }

  // Queues and waits, as long as it takes.
  boost::asio::awaitable<Guard> lock() { return acquire(queue()); }

  // The lock now, or an empty guard when it is held or others wait for it.
  Guard try_lock() {
    std::lock_guard lock(state_->mu);
    if (state_->free == 0 || !state_->line.empty()) return Guard();
    --state_->free;
    return Guard(state_);
  }

  // Places taken or waited for right now (holders plus the line); for tests and diagnostics.
  std::size_t waiting() const {
    std::lock_guard lock(state_->mu);
    return state_->line.size();
  }

 private:
  std::shared_ptr<State> state_;
};

// A value behind an AsyncMutex: only the guard's holder touches it. The guard keeps the value
// alive, so it may outlive the slot.
template <class T>
class AsyncSlot {
  struct Inner {
    AsyncMutex mutex;
    std::optional<T> value;  // only touched by the lock's holder
  };

 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        lock_ = std::move(o.lock_);
        inner_ = std::move(o.inner_);
      }
      return *this;
    }
    ~Guard() { release(); }

    std::optional<T>& operator*() const { return inner_->value; }
    std::optional<T>* operator->() const { return &inner_->value; }
    explicit operator bool() const { return inner_ != nullptr; }

    void release() {
      lock_.release();
      inner_.reset();
    }

   private:
    friend class AsyncSlot;
    Guard(std::shared_ptr<Inner> inner, AsyncMutex::Guard lock) : inner_(std::move(inner)), lock_(std::move(lock)) {}
    std::shared_ptr<Inner> inner_;
    AsyncMutex::Guard lock_;  // released before inner_ goes
  };

  AsyncSlot() : inner_(std::make_shared<Inner>()) {}

  // Waits as long as it takes, first-in first-out.
  boost::asio::awaitable<Guard> lock() {
    auto inner = inner_;
    auto g = co_await inner->mutex.lock();
    co_return Guard(std::move(inner), std::move(g));
  }

  // The lock now, or an empty guard when someone holds it or waits for it.
  Guard try_lock() {
    auto g = inner_->mutex.try_lock();
    if (!g) return Guard();
    return Guard(inner_, std::move(g));
  }

 private:
  std::shared_ptr<Inner> inner_;
};

}  // namespace brelm::platform
