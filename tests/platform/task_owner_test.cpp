#include <platform/blocking_pool.hpp>
#include <platform/blocking_wait.hpp>
#include <platform/task_owner.hpp>

#include "../support/run_sync.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace {

namespace asio = boost::asio;
using brelm::platform::BlockingPool;
using brelm::platform::TaskOwner;
using brelm::test::run_sync;
using namespace std::chrono_literals;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d, std::atomic<int>* ended) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  ++*ended;
}

asio::awaitable<void> fail() {
  co_await asio::this_coro::executor;
  throw std::runtime_error("boom");
}

// The gate: work runs, a closed owner refuses new work, join waits, a task past the deadline is
// cancelled and every outcome is reported once.
asio::awaitable<void> gate_scenario(std::atomic<int>* ended, bool* refused, bool* in_time, bool* late_in_time,
                                    TaskOwner::Outcome* failed_outcome) {
  auto ex = co_await asio::this_coro::executor;
  {
    TaskOwner owner(ex, "test");
    owner.spawn(sleep_for(1ms, ended));
    owner.spawn(fail());
    *in_time = co_await owner.join(10s);
    *refused = !owner.spawn(sleep_for(1ms, ended)).has_value();
    bool saw_failure = false;
    for (;;) {
      auto next = co_await owner.join_next(1s);
      if (next.outcome == TaskOwner::Outcome::Empty) break;
      if (next.outcome == TaskOwner::Outcome::Failed) {
        saw_failure = true;
        *failed_outcome = next.outcome;
        EXPECT_EQ(next.error, "boom");
      }
    }
    EXPECT_TRUE(saw_failure);
  }
  TaskOwner late(ex, "late");
  late.spawn(sleep_for(1h, ended));
  *late_in_time = co_await late.join(20ms);
  EXPECT_EQ(late.running(), 0u) << "the task past the deadline was cancelled and has ended";
}

TEST(TaskOwner, RefusesAfterCloseJoinsWithADeadlineThenCancels) {
  std::atomic<int> ended{0};
  bool refused = false, in_time = false, late_in_time = true;
  TaskOwner::Outcome failed = TaskOwner::Outcome::Empty;
  run_sync(gate_scenario(&ended, &refused, &in_time, &late_in_time, &failed), 2);
  EXPECT_TRUE(in_time);
  EXPECT_TRUE(refused);
  EXPECT_FALSE(late_in_time);
  EXPECT_EQ(failed, TaskOwner::Outcome::Failed);
  EXPECT_EQ(ended.load(), 1) << "only the short task ended normally";
}

// A join waited for, blocked, from outside a pool of several threads, as at the program's end: its
// deadline comes as the task ends, so the two sides of the join's wait complete at once, on two
// threads unless the join runs on a strand. ThreadSanitizer sees the race within these rounds.
TEST(TaskOwner, JoinsWaitedForFromOutsideAPoolOfManyThreads) {
  constexpr int kRounds = 200;
  asio::thread_pool pool(4);
  std::atomic<int> ended{0};
  for (int round = 0; round < kRounds; ++round) {
    const auto d = std::chrono::milliseconds(round % 3);
    TaskOwner owner(pool.get_executor(), "test");
    owner.spawn(sleep_for(d, &ended));
    owner.spawn(sleep_for(d, &ended));
    (void)brelm::platform::wait_for_coroutine(pool.get_executor(), owner.join_next(d), "test");
    (void)brelm::platform::wait_for_coroutine(pool.get_executor(), owner.join(d), "test");
    (void)brelm::platform::wait_for_coroutine(pool.get_executor(), owner.join(60s), "test");
    EXPECT_EQ(owner.running(), 0u) << "round " << round;
  }
  pool.join();
}

asio::awaitable<int> on_pool(BlockingPool* pool) {
  auto work = [] { return 42; };
  co_return co_await pool->run(std::move(work));
}

TEST(BlockingPool, RunsWorkAndRefusesItOnceStopped) {
  BlockingPool pool(1);
  EXPECT_EQ(run_sync(on_pool(&pool)), 42);
  pool.stop();
  EXPECT_TRUE(pool.stopping().is_cancelled());
  EXPECT_THROW(run_sync(on_pool(&pool)), boost::system::system_error);
}

// Work that holds something slow to let go of (a large buffer, say): the pool's thread is still
// letting go of it when the outcome has reached the caller.
asio::awaitable<int> holding_on(BlockingPool* pool) {
  struct SlowToGo {
    ~SlowToGo() { std::this_thread::sleep_for(2ms); }
  };
  auto work = [held = std::make_shared<SlowToGo>()] { return 42; };
  co_return co_await pool->run(std::move(work));
}

// A loop that ends as soon as the outcome reaches it (a caller's own io context, the coroutine on
// a strand as every coroutine starts): the pool's thread keeps nothing of the loop by then.
TEST(BlockingPool, HandsItsOutcomeToALoopThatEndsAtOnce) {
  constexpr int kRounds = 100;
  BlockingPool pool(2);
  for (int round = 0; round < kRounds; ++round) {
    asio::io_context io;
    auto outcome = asio::co_spawn(asio::make_strand(io), holding_on(&pool), asio::use_future);
    io.run();
    EXPECT_EQ(outcome.get(), 42) << "round " << round;
  }
}

}  // namespace
