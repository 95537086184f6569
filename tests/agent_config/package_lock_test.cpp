#include <agent_config/package_lock.hpp>
#include <platform/cancellation.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace brelm::agent_config;
using namespace std::chrono_literals;

// Takes the lock, records entry and exit around one yield to the scheduler.
asio::awaitable<void> critical(std::string key, std::vector<std::string>& trace, std::string who) {
  auto guard = co_await lock_package(key);
  trace.push_back(who + "+");
  asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
  co_await t.async_wait(asio::use_awaitable);
  trace.push_back(who + "-");
}

TEST(PackageLock, HoldersOfOneKeyTakeTurnsInArrivalOrder) {
  asio::io_context io;
  std::vector<std::string> trace;
  for (const char* who : {"a", "b", "c"}) asio::co_spawn(io, critical("k", trace, who), asio::detached);
  io.run();
  EXPECT_EQ(trace, (std::vector<std::string>{"a+", "a-", "b+", "b-", "c+", "c-"}));
}

TEST(PackageLock, DifferentKeysDoNotWait) {
  asio::io_context io;
  std::vector<std::string> trace;
  asio::co_spawn(io, critical("k1", trace, "a"), asio::detached);
  asio::co_spawn(io, critical("k2", trace, "b"), asio::detached);
  io.run();
  EXPECT_EQ(trace, (std::vector<std::string>{"a+", "b+", "a-", "b-"}));
}

asio::awaitable<bool> wait_briefly(std::string key) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
  auto r = co_await (lock_package(key) || t.async_wait(asio::use_awaitable));
  co_return r.index() == 0;
}

TEST(PackageLock, AWaiterThatGivesUpLeavesTheQueue) {
  asio::io_context io;
  std::optional<PackageLockGuard> held;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { held = co_await lock_package("k"); },
                 asio::detached);
  io.run();
  io.restart();
  ASSERT_TRUE(held);
  auto gave_up = asio::co_spawn(io, wait_briefly("k"), asio::use_future);
  io.run();
  io.restart();
  EXPECT_FALSE(gave_up.get());
  held.reset();  // nobody queued any more: the key is free at once
  auto next = asio::co_spawn(io, wait_briefly("k"), asio::use_future);
  io.run();
  EXPECT_TRUE(next.get());
}

asio::awaitable<void> hold(std::string key, brelm::platform::CancellationToken until) {
  auto guard = co_await lock_package(key);
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);  // the others queue meanwhile
  co_await until.cancelled();
}

// A holder and its waiters destroyed with their context (a pool stopped in the middle of an
// install): the lock passes on without waking anybody of the ending context, and the key is free
// for the next one.
TEST(PackageLock, AContextsEndLeavesTheKeyFree) {
  {
    asio::io_context io;
    brelm::platform::CancellationToken never;
    for (int i = 0; i < 3; ++i) asio::co_spawn(io, hold("context-end", never), asio::detached);
    io.poll();
  }
  asio::io_context io;
  auto next = asio::co_spawn(io, wait_briefly("context-end"), asio::use_future);
  io.run();
  EXPECT_TRUE(next.get());
}

}  // namespace
