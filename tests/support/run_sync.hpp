#pragma once
// Runs one coroutine to its end on an io context of its own and returns its result (or throws
// what it threw), or a context on several threads.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>
#include <utility>
#include <vector>

namespace brelm::test {

template <class T>
T run_sync(boost::asio::awaitable<T> aw, int threads = 1) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, std::move(aw), boost::asio::use_future);
  std::vector<std::thread> extra;
  for (int i = 1; i < threads; ++i) extra.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : extra) t.join();
  return fut.get();
}

// Runs the context on `n` threads at once until it runs out of work.
inline void run_threads(boost::asio::io_context& io, int n) {
  std::vector<std::jthread> threads;
  for (int i = 0; i < n; ++i) threads.emplace_back([&io] { io.run(); });
}

}  // namespace brelm::test
