#include <platform/cancellation.hpp>
#include <platform/worker_pool.hpp>

#include "../support/eventually.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace {

using brelm::platform::CancellationToken;
using brelm::platform::WorkerPool;
using namespace std::chrono_literals;

// What the jobs of one case share; held by the jobs themselves, since a worker let go of by a
// timed end may still run after the case is over.
struct Board {
  std::mutex mu;
  std::condition_variable changed;
  bool open = false;
  int running = 0;
  int most = 0;
  int blockers_done = 0;
  std::vector<int> order;  // the followers, as they began
};

enum class End { Close, CloseWithin, AbandonWithin };

// A case: `blockers` jobs that hold a worker until the board opens or the pool cancels their
// token, then `followers` that note their turn, some of them cancelled while queued; then the
// board opens (or not) and the pool ends.
struct Case {
  const char* name;
  std::size_t bound;
  int blockers;
  int followers;
  std::set<int> cancelled;
  bool open_before_end;
  End end;
  std::chrono::milliseconds limit;
  // Expected:
  std::vector<int> order;  // in this order with one worker, in any with more
  std::size_t workers;
  WorkerPool::Ended ended;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class WorkerPoolCases : public ::testing::TestWithParam<Case> {};

TEST_P(WorkerPoolCases, RunsAndEndsAsTheCaseSays) {
  const Case& c = GetParam();
  auto board = std::make_shared<Board>();
  WorkerPool pool(c.bound, "测试");
  for (int i = 0; i < c.blockers; ++i) {
    const CancellationToken token;
    ASSERT_TRUE(pool.post(
        [board, token] {
          auto wake = token.on_cancel([board] {
            std::lock_guard lock(board->mu);
            board->changed.notify_all();
          });
          std::unique_lock lock(board->mu);
          board->most = std::max(board->most, ++board->running);
          board->changed.notify_all();
          board->changed.wait(lock, [&] { return board->open || token.is_cancelled(); });
          --board->running;
          ++board->blockers_done;
        },
        token));
  }
  const int at_once = std::min(c.blockers, static_cast<int>(c.bound));
  ASSERT_TRUE(brelm::test::eventually([&] {
    std::lock_guard lock(board->mu);
    return board->running == at_once;
  }));
  for (int i = 0; i < c.followers; ++i) {
    const CancellationToken token;
    ASSERT_TRUE(pool.post(
        [board, i] {
          std::lock_guard lock(board->mu);
          board->order.push_back(i);
        },
        token));
    if (c.cancelled.contains(i)) token.cancel();
  }
  if (c.open_before_end) {
    std::lock_guard lock(board->mu);
    board->open = true;
    board->changed.notify_all();
  }
  WorkerPool::Ended ended;
  switch (c.end) {
    case End::Close:
      pool.close();
      break;
    case End::CloseWithin:
      ended = pool.close(c.limit);
      break;
    case End::AbandonWithin:
      ended = pool.abandon(c.limit);
      break;
  }
  EXPECT_EQ(ended.joined, c.ended.joined);
  EXPECT_EQ(ended.dropped, c.ended.dropped);
  EXPECT_EQ(pool.workers(), c.workers);
  EXPECT_FALSE(pool.post([] {}));
  {
    std::lock_guard lock(board->mu);
    auto order = board->order;
    if (c.bound > 1) std::sort(order.begin(), order.end());
    EXPECT_EQ(order, c.order);
    EXPECT_EQ(board->most, at_once);
    board->open = true;  // a worker let go of ends now
    board->changed.notify_all();
  }
}

INSTANTIATE_TEST_SUITE_P(
    WorkerPool, WorkerPoolCases,
    ::testing::Values(
        Case{"JobsRunInTheOrderPosted", 1, 1, 6, {}, true, End::Close, {}, {0, 1, 2, 3, 4, 5}, 1, {true, 0}},
        Case{"WorkersAreMadeAsJobsNeedThem", 4, 2, 0, {}, true, End::Close, {}, {}, 2, {true, 0}},
        Case{"WorkersStopAtTheBound", 3, 5, 2, {}, true, End::Close, {}, {0, 1}, 3, {true, 0}},
        Case{"ACancelledQueuedJobNeverRuns", 1, 1, 5, {1, 3}, true, End::Close, {}, {0, 2, 4}, 1, {true, 0}},
        Case{"ATimedCloseRunsWhatIsQueuedInTime", 2, 2, 4, {2}, true, End::CloseWithin, 60s, {0, 1, 3}, 2,
             {true, 0}},
        // Past the limit the worker whose job still runs is let go of, with what is queued behind
        // it: nothing was run in the meantime, nothing dropped.
        Case{"ATimedCloseLetsGoOfAJobPastItsLimit", 1, 1, 3, {}, false, End::CloseWithin, 200ms, {}, 1,
             {false, 0}},
        // Abandoned, the queued jobs are dropped and counted at once, the running ones told to
        // give up, and their workers joined when they do.
        Case{"AnAbandonDropsTheQueuedAndJoinsTheRunning", 2, 2, 3, {}, false, End::AbandonWithin, 60s, {}, 2,
             {true, 3}}),
    [](const ::testing::TestParamInfo<Case>& row) { return std::string(row.param.name); });

// A job that ends its own pool (the program's end run from a queue's task) does not wait for
// itself, and the pool can go while that job still finishes.
TEST(WorkerPool, AJobMayEndItsOwnPool) {
  auto pool = std::make_shared<WorkerPool>(1, "测试");
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  ASSERT_TRUE(pool->post([&, done] {
    EXPECT_TRUE(pool->on_worker());
    pool->close();
    {
      std::lock_guard lock(mu);
      ended = true;
    }
    cv.notify_all();
    *done = true;
  }));
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ended; });
  }
  EXPECT_FALSE(pool->on_worker());
  EXPECT_FALSE(pool->post([] {}));
  ASSERT_TRUE(brelm::test::eventually([&] { return done->load(); }));
  pool.reset();
}

}  // namespace
