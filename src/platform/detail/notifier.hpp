#pragma once

// The one Asio channel of the program: a one-slot notifier that wakes one waiting coroutine, and
// what keeps it safe at its context's end.
//
// When an io_context is destroyed, Asio shuts its services down newest first: the channel service
// abandons every channel's waiting operation, but leaves each channel marked as having a waiter;
// the scheduler then destroys the pending coroutine frames. A send into such a channel (a frame's
// destructor that wakes another frame, or a thread outside the context) takes the missing waiter
// and crashes. ContextEnd is a service of the context made right after the channel service, so it
// shuts down before it: from then on every notify() of the context does nothing, and a notify()
// already in progress ends before the channel service starts.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <shared_mutex>

namespace brelm::platform::detail {

class ContextEnd final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit ContextEnd(boost::asio::execution_context& context) : service(context) {
    // Asio allows a service to use another from its constructor, and adds the inner one first: the
    // channel service is older, and so shuts down later, whichever of the two a context needed first.
    // The channel service's type is an Asio detail, and the order of shutdown is Asio's own
    // behaviour, not its promise: a Boost upgrade must run tests/platform/context_end_test.cpp first.
    boost::asio::use_service<boost::asio::experimental::detail::channel_service<boost::asio::detail::mutex>>(context);
  }

  // Runs `f` unless the context has begun to end; true when it ran.
  template <class F>
  bool unless_ended(F&& f) {
    std::shared_lock lock(mu_);
    if (ended_) return false;
    f();
    return true;
  }

  bool ended() {
    std::shared_lock lock(mu_);
    return ended_;
  }

 private:
  void shutdown() override {
    std::unique_lock lock(mu_);  // waits for a notify() in progress
    ended_ = true;
  }

  std::shared_mutex mu_;
  bool ended_ = false;
};

// Wakes one coroutine of its own executor's context, from any thread. A wakeup that comes before
// the wait is kept (one slot), and stopping the context destroys a pending wait like any other
// Asio operation; per-operation cancellation (awaitable operators) works as for timers.
class Notifier {
 public:
  explicit Notifier(const boost::asio::any_io_executor& ex)
      : slot_(ex, 1),
        end_(boost::asio::use_service<ContextEnd>(boost::asio::query(ex, boost::asio::execution::context))) {}
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // A full slot already holds a wakeup; once the context has begun to end, nobody is woken.
  void notify() {
    end_.unless_ended([this] { slot_.try_send(boost::system::error_code{}); });
  }

  // Awaited on the notifier's own executor only. Throws boost::system::system_error when the wait
  // is cancelled.
  boost::asio::awaitable<void> wait() {
    if (end_.ended()) throw boost::system::system_error(boost::asio::error::operation_aborted);
    co_await slot_.async_receive(boost::asio::use_awaitable);
  }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
  ContextEnd& end_;
};

}  // namespace brelm::platform::detail
