#pragma once
// Waiting, blocked, for a coroutine: only from a thread that does not run the coroutine's
// executor (the window's thread, a worker thread of its own, the program's end). A thread of the
// executor that blocks on a coroutine takes a thread the coroutine may need, and once every thread
// of the pool does so nothing runs again; so such a wait stops the program at once, in every build.
#include <platform/task_owner.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <string_view>

namespace brelm::platform {

// True on a thread that is running `ex`'s io_context or thread pool. Other kinds of executor
// (a strand, say) cannot be told and give false.
bool runs_on(const boost::asio::any_io_executor& ex);

// Logs what waits (`what`) and aborts when called on a thread of `ex`.
void expect_off_executor(const boost::asio::any_io_executor& ex, std::string_view what);

// `task` started on a strand of `ex` (platform::on_a_strand) for this thread to wait for (get,
// wait_for); checked as above.
template <class T>
std::future<T> spawn_for_blocking_wait(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> task,
                                       std::string_view what) {
  expect_off_executor(ex, what);
  return boost::asio::co_spawn(on_a_strand(ex), std::move(task), boost::asio::use_future);
}

// The same, waited for here.
template <class T>
T wait_for_coroutine(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> task, std::string_view what) {
  return spawn_for_blocking_wait(ex, std::move(task), what).get();
}

}  // namespace brelm::platform
