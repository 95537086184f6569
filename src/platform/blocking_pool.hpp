#pragma once
// Threads for blocking work (file reads, directory walks, downloads), so it never runs on an io
// thread. The pool has an owner: stop() refuses new work, tells running work to give up (work
// that can stop early polls stopping()) and joins the threads.

#include <platform/cancellation.hpp>

#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <cstddef>
#include <type_traits>
#include <utility>

namespace brelm::platform {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads = 4) : pool_(threads) {}
  ~BlockingPool() { stop(); }
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `fn` on a pool thread and resumes the caller on its own executor with the result (or
  // the exception `fn` threw). Throws operation_aborted once the pool is stopped.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F>> run(F fn) {
    if (is_stopped()) throw boost::system::system_error(boost::asio::error::operation_aborted);
    co_return co_await boost::asio::co_spawn(pool_.get_executor(), invoke_here(std::move(fn)),
                                             boost::asio::use_awaitable);
  }

  // Cancelled when stop() begins; long work checks it (a download's progress callback does).
  const CancellationToken& stopping() const { return stopping_; }

  // Whether stop() has begun: the pool's one stop state is its token.
  bool is_stopped() const { return stopping_.is_cancelled(); }

  // Refuses new work, cancels stopping() and waits for the threads. Idempotent; a second caller
  // also returns only once the threads are gone.
  void stop() {
    stopping_.cancel();
    std::call_once(joined_, [this] { pool_.join(); });
  }

 private:
  // A plain coroutine function rather than a capturing lambda: g++ 12 mishandles lambda captures
  // of coroutine lambdas.
  template <class F>
  static boost::asio::awaitable<std::invoke_result_t<F>> invoke_here(F fn) {
    co_return fn();
  }

  boost::asio::thread_pool pool_;
  CancellationToken stopping_;
  std::once_flag joined_;
};

}  // namespace brelm::platform
