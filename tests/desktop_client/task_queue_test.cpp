#include <desktop_client/shell/task_queue.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

namespace {

using brelm::desktop_client::shell::TaskQueue;
using namespace std::chrono_literals;

// The program's end drains every queue with a time limit: a task that never comes back (a system
// call blocked for good) costs the limit, never the end itself, and the queue can still go.
TEST(TaskQueue, ATimedDrainGivesUpOnATaskThatNeverReturns) {
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  std::atomic<bool> after_ran{false};
  const auto began = std::chrono::steady_clock::now();
  {
    TaskQueue queue;
    ASSERT_TRUE(queue.post([released] { released.wait(); }));
    ASSERT_TRUE(queue.post([&after_ran] { after_ran = true; }));
    EXPECT_FALSE(queue.close(300ms));
    EXPECT_FALSE(queue.post([] {}));
  }  // destroyed with its worker still blocked
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  EXPECT_FALSE(after_ran.load());
  // The worker let go of wakes later and finds only what it shares with nobody else.
  release->set_value();
  std::this_thread::sleep_for(100ms);
}

TEST(TaskQueue, ATimedDrainRunsWhatIsQueuedWhenItEndsInTime) {
  TaskQueue queue(2);
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(queue.post([&ran] { ++ran; }));
  EXPECT_TRUE(queue.close(60s));
  EXPECT_EQ(ran.load(), 20);

  TaskQueue dropped;
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  std::atomic<bool> later_ran{false};
  ASSERT_TRUE(dropped.post([released] { released.wait(); }));
  ASSERT_TRUE(dropped.post([&later_ran] { later_ran = true; }));
  std::thread opener([release] {
    std::this_thread::sleep_for(200ms);
    release->set_value();
  });
  EXPECT_TRUE(dropped.abandon(60s));  // the running task ends in time; the queued one is dropped
  EXPECT_FALSE(later_ran.load());
  opener.join();
}

}  // namespace
