#pragma once
// Runs one coroutine to its end on an io context of its own and returns its result (or throws
// what it threw).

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

}  // namespace brelm::test
