#include <platform/cancellation.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "../support/run_sync.hpp"

#include <atomic>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using brelm::platform::CancellationToken;

namespace {

using brelm::test::run_threads;

TEST(CancellationToken, CancelIsIdempotentAndRunsEachCallbackOnce) {
  CancellationToken token;
  int calls = 0;
  auto reg = token.on_cancel([&] { ++calls; });
  EXPECT_FALSE(token.is_cancelled());
  token.cancel();
  token.cancel();
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_EQ(calls, 1);

  // Registering after cancellation runs at once; copies share the state.
  CancellationToken copy = token;
  int late = 0;
  auto reg2 = copy.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(CancellationToken, DroppedRegistrationDoesNotRun) {
  CancellationToken token;
  int calls = 0;
  {
    auto reg = token.on_cancel([&] { ++calls; });
  }
  auto kept = token.on_cancel([&] { calls += 10; });
  auto moved = std::move(kept);
  token.cancel();
  EXPECT_EQ(calls, 10);
}

TEST(CancellationToken, CallbackMayDropItsOwnRegistration) {
  CancellationToken token;
  CancellationToken::Registration reg;
  bool ran = false;
  reg = token.on_cancel([&] {
    ran = true;
    reg.reset();  // same thread: must not wait for itself
  });
  token.cancel();
  EXPECT_TRUE(ran);
}

TEST(CancellationToken, ChildrenFollowTheParentOnly) {
  CancellationToken parent;
  auto child = parent.child_token();
  auto grandchild = child.child_token();
  auto sibling = parent.child_token();

  sibling.cancel();
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_FALSE(child.is_cancelled());

  int calls = 0;
  auto reg = grandchild.on_cancel([&] { ++calls; });
  parent.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(parent.child_token().is_cancelled());
}

TEST(CancellationToken, ManyShortLivedChildrenDoNotKeepTheParentBusy) {
  CancellationToken parent;
  for (int i = 0; i < 1000; ++i) {
    auto child = parent.child_token();
    EXPECT_FALSE(child.is_cancelled());
  }
  auto last = parent.child_token();
  parent.cancel();
  EXPECT_TRUE(last.is_cancelled());
}

TEST(CancellationToken, AwaitersOnManyThreadsWakeWhenCancelledFromAnotherThread) {
  asio::io_context io;
  CancellationToken token;
  std::atomic<int> started{0};
  std::atomic<int> woken{0};
  constexpr int kWaiters = 50;
  for (int i = 0; i < kWaiters; ++i) {
    // Half on strands, half straight on the multi-threaded context: a plain wait needs no strand
    // (an awaitable operator would).
    auto strand_or_not = (i % 2 == 0) ? asio::any_io_executor(asio::make_strand(io)) : io.get_executor();
    asio::co_spawn(strand_or_not, [token, &woken, &started]() -> asio::awaitable<void> {
      ++started;
      co_await token.cancelled();
      ++woken;
    }, asio::detached);
  }
  std::jthread canceller([&] {
    // Cancel once every waiter is about to suspend; correctness does not depend on the exact
    // moment (a cancel before the wait completes the wait at once).
    while (started.load() < kWaiters) std::this_thread::yield();
    token.cancel();
  });
  run_threads(io, 4);
  EXPECT_EQ(woken.load(), kWaiters);
}

TEST(CancellationToken, AwaitingAnAlreadyCancelledTokenCompletesAtOnce) {
  asio::io_context io;
  CancellationToken token;
  token.cancel();
  auto fut = asio::co_spawn(asio::make_strand(io), token.cancelled(), asio::use_future);
  io.run();
  EXPECT_NO_THROW(fut.get());
}

TEST(CancellationToken, AwaitCanLoseARaceInAwaitableOperators) {
  // The other side wins; the pending wait is withdrawn and nothing leaks or hangs.
  asio::io_context io;
  CancellationToken never;
  CancellationToken trigger;
  auto fut = asio::co_spawn(asio::make_strand(io), [never, trigger]() -> asio::awaitable<int> {
    auto r = co_await (never.cancelled() || trigger.cancelled());
    co_return static_cast<int>(r.index());
  }, asio::use_future);
  asio::post(io, [trigger] { trigger.cancel(); });
  run_threads(io, 2);
  EXPECT_EQ(fut.get(), 1);
}

TEST(CancellationToken, PendingWaitIsDestroyedWithTheContext) {
  // A waiter that never wakes must not leak its frame when the io_context goes away.
  CancellationToken token;
  {
    asio::io_context io;
    asio::co_spawn(asio::make_strand(io), [token]() -> asio::awaitable<void> { co_await token.cancelled(); },
                   asio::detached);
    io.run_one();
  }
  token.cancel();  // no waiter left to wake
  SUCCEED();
}

}  // namespace
