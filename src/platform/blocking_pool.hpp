#pragma once
// Threads for blocking work (file reads, directory walks, downloads), so it never runs on an io
// thread: a worker pool's, made as work needs them up to the bound the owner gives. The pool has
// an owner: stop() refuses new work, tells running work to give up (work that can stop early
// polls stopping()) and joins the threads.

#include <platform/cancellation.hpp>
#include <platform/worker_pool.hpp>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace brelm::platform {

// The threads of a program's (or a runtime's) one pool of blocking work.
inline constexpr std::size_t kBlockingThreads = 4;

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads) : pool_(threads, "阻塞任务") {}
  ~BlockingPool() { stop(); }
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `fn` on a pool thread and resumes the caller on its own executor with the result (or
  // the exception `fn` threw). Throws operation_aborted once the pool is stopped.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F>> run(F fn) {
    using R = std::invoke_result_t<F>;
    using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    if (is_stopped()) throw boost::system::system_error(boost::asio::error::operation_aborted);
    auto value = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                      void(std::exception_ptr, std::optional<Value>)>(
        [this](auto handler, F work) { start<Value>(std::move(handler), std::move(work)); }, boost::asio::use_awaitable,
        std::move(fn));
    if constexpr (!std::is_void_v<R>) co_return std::move(*value);
  }

  // Cancelled when stop() begins; long work checks it (a download's progress callback does).
  const CancellationToken& stopping() const { return stopping_; }

  // Whether stop() has begun: the pool's one stop state is its token.
  bool is_stopped() const { return stopping_.is_cancelled(); }

  // Refuses new work, cancels stopping() and waits for the threads; work queued already still
  // runs (and finds stopping() cancelled). Idempotent; a second caller also returns only once the
  // threads are gone.
  void stop() {
    stopping_.cancel();
    pool_.close();
  }

 private:
  // Queues `work`; its outcome is handed to `handler` on the handler's own executor, which is
  // kept busy meanwhile so that its loop does not end under the waiting caller.
  template <class Value, class Handler, class F>
  void start(Handler handler, F work) {
    auto tracked = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                       boost::asio::execution::outstanding_work.tracked);
    struct Pending {
      Handler handler;
      // The caller's executor, keeping its loop busy until the handler is posted: released after,
      // here, so that the loop cannot end (and its owner destroy it) while the post is still under
      // way. It is the pool's only copy of that executor, so nothing of the loop (a strand's state)
      // is let go of on this thread once the loop may have ended.
      std::optional<decltype(tracked)> busy;
      F work;
      void finish(std::exception_ptr error, std::optional<Value> value) {
        boost::asio::post(*busy, [h = std::move(handler), error, v = std::move(value)]() mutable {
          std::move(h)(error, std::move(v));
        });
        busy.reset();
      }
    };
    auto pending = std::make_shared<Pending>(Pending{std::move(handler), std::move(tracked), std::move(work)});
    const bool queued = pool_.post([pending] {
      std::exception_ptr error;
      std::optional<Value> value;
      try {
        if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
          pending->work();
          value.emplace();
        } else {
          value.emplace(pending->work());
        }
      } catch (...) {
        error = std::current_exception();
      }
      pending->finish(error, std::move(value));
    });
    if (!queued) {
      pending->finish(std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted)),
                      std::nullopt);
    }
  }

  WorkerPool pool_;
  CancellationToken stopping_;
};

}  // namespace brelm::platform
