/*
 * Runs a blocking callable on a pool executor and resumes the awaiting coroutine with its result
 * on the coroutine's own executor. The pool task catches any exception, so a value and an
 * exception_ptr both travel back through the completion handler, and the exception is rethrown in
 * the coroutine. A work guard on the handler's executor keeps that executor's context from running
 * out of work while the callable runs.
 */
#pragma once
// Running a blocking function on a pool executor and resuming the awaiting coroutine on its own
// executor with the result (or the function's exception).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <type_traits>
#include <utility>

namespace brelm::brelm_agent_core::dependencies {

template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> run_blocking(boost::asio::any_io_executor pool, F fn) {
  namespace asio = boost::asio;
  // The pool task default-constructs the result and hands it back even when fn throws, so R needs
  // a default constructor.
  static_assert(std::is_default_constructible_v<R>);
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [error, result] = co_await asio::async_initiate<decltype(token), void(std::exception_ptr, R)>(
      [pool](auto handler, F f) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(pool, [h = std::move(handler), f = std::move(f), work = std::move(work)]() mutable {
          std::exception_ptr ep;
          R r{};
          try {
            r = f();
          } catch (...) {
            ep = std::current_exception();
          }
          auto ex = asio::get_associated_executor(h);
          asio::dispatch(ex, [h = std::move(h), ep, r = std::move(r)]() mutable {
            std::move(h)(ep, std::move(r));
          });
          work.reset();
        });
      },
      token, std::move(fn));
  if (error) std::rethrow_exception(error);
  co_return std::move(result);
}

}  // namespace brelm::brelm_agent_core::dependencies
