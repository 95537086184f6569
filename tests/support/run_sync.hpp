#pragma once
// Runs one coroutine to its end and returns its result (or throws what it threw): on an io context
// of its own, or on the test's context until that coroutine alone is done. The coroutine starts on
// a strand, as the program's do: on several threads, Asio's awaitable operators need one.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <thread>
#include <utility>
#include <vector>

namespace brelm::test {

template <class T>
T run_sync(boost::asio::awaitable<T> aw, int threads = 1) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(boost::asio::make_strand(io), std::move(aw), boost::asio::use_future);
  std::vector<std::thread> extra;
  for (int i = 1; i < threads; ++i) extra.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : extra) t.join();
  return fut.get();
}

// Runs `aw` on `io` (on `threads` threads) until it is done, not until every other work of `io`
// ends: a watch that is still pending (a live child's exit) stays so. `io` is then stopped and made
// ready for the next run. The work guard keeps the threads waiting while the coroutine's work is
// away on another executor.
template <class T>
T run_sync(boost::asio::io_context& io, boost::asio::awaitable<T> aw, int threads = 1) {
  io.restart();  // a context whose work ran out is stopped
  auto guard = boost::asio::make_work_guard(io);
  auto fut = boost::asio::co_spawn(boost::asio::make_strand(io), std::move(aw), boost::asio::use_future);
  {
    std::vector<std::jthread> pool;
    for (int i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
    fut.wait();
    io.stop();
  }
  io.restart();
  return fut.get();
}

// Runs the context on `n` threads at once until it runs out of work.
inline void run_threads(boost::asio::io_context& io, int n) {
  std::vector<std::jthread> threads;
  for (int i = 0; i < n; ++i) threads.emplace_back([&io] { io.run(); });
}

}  // namespace brelm::test
