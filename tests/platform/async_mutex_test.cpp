// The one async lock: first-in first-out in the order places were taken, a bounded gate, waiters
// that leave the line, and an owner that drains lock holders before their threads go.
#include <platform/async_mutex.hpp>
#include <platform/task_owner.hpp>

#include "../support/eventually.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using brelm::platform::AsyncMutex;
using brelm::platform::AsyncSlot;
using brelm::platform::TaskOwner;
using brelm::test::eventually;
using namespace std::chrono_literals;

// What the holders saw: the order they entered in and how many held the lock at once.
struct Record {
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
};

asio::awaitable<void> yield_a_little() {
  // A real suspension while holding the lock, so overlapping holders would show.
  asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<void> hold(AsyncMutex::Ticket ticket, int id, Record* r) {
  auto guard = co_await AsyncMutex::acquire(std::move(ticket));
  const int now = ++r->inside;
  int seen = r->most.load();
  while (now > seen && !r->most.compare_exchange_weak(seen, now)) {
  }
  {
    std::lock_guard lock(r->mu);
    r->order.push_back(id);
  }
  co_await yield_a_little();
  --r->inside;
}

// Places are taken in one order and the coroutines start in the reverse order, on several threads:
// the holders follow the places, and the bound holds.
TEST(AsyncMutex, ServesPlacesInTheOrderTheyWereTakenWithinTheBound) {
  struct Case {
    std::size_t holders;
  };
  for (const Case c : {Case{1}, Case{3}}) {
    constexpr int kCount = 40;
    asio::thread_pool pool(4);
    AsyncMutex mutex(c.holders);
    Record record;
    std::vector<AsyncMutex::Ticket> tickets;
    for (int i = 0; i < kCount; ++i) tickets.push_back(mutex.queue());
    std::vector<std::future<void>> done;
    for (int i = kCount - 1; i >= 0; --i) {
      done.push_back(asio::co_spawn(asio::make_strand(pool), hold(std::move(tickets[static_cast<std::size_t>(i)]), i, &record),
                                    asio::use_future));
    }
    for (auto& f : done) f.get();
    pool.join();
    EXPECT_LE(record.most.load(), static_cast<int>(c.holders)) << "holders " << c.holders;
    if (c.holders == 1) {
      std::vector<int> expected(kCount);
      for (int i = 0; i < kCount; ++i) expected[static_cast<std::size_t>(i)] = i;
      EXPECT_EQ(record.order, expected) << "the lock follows the places";
    } else {
      // Which of the holders that hold at once records first is up to the threads; all ran.
      EXPECT_EQ(record.order.size(), static_cast<std::size_t>(kCount));
    }
  }
}

asio::awaitable<bool> wait_briefly(AsyncMutex* mutex) {
  asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
  auto r = co_await (mutex->lock() || t.async_wait(asio::use_awaitable));
  co_return r.index() == 0;
}

asio::awaitable<void> leaving_the_line(AsyncMutex* mutex, std::vector<std::string>* seen) {
  auto first = co_await mutex->lock();
  EXPECT_FALSE(mutex->try_lock()) << "held";
  // A waiter whose wait is cancelled leaves the line: the lock never reaches it.
  EXPECT_FALSE(co_await wait_briefly(mutex));
  EXPECT_EQ(mutex->waiting(), 0u);
  // A place dropped before its turn, and one dropped after its turn came, both pass the lock on.
  auto dropped_early = mutex->queue();
  auto dropped_late = mutex->queue();
  auto last = mutex->queue();
  EXPECT_EQ(mutex->waiting(), 3u);
  dropped_early = AsyncMutex::Ticket();
  first.release();
  EXPECT_EQ(mutex->waiting(), 1u) << "the next place got the lock on release";
  dropped_late = AsyncMutex::Ticket();
  auto g = co_await AsyncMutex::acquire(std::move(last));
  seen->push_back("last");
  EXPECT_FALSE(mutex->try_lock());
  g.release();
  EXPECT_TRUE(mutex->try_lock()) << "free again";
}

TEST(AsyncMutex, CancelledWaitsAndDroppedPlacesLeaveTheLine) {
  asio::thread_pool pool(2);
  AsyncMutex mutex;
  std::vector<std::string> seen;
  asio::co_spawn(asio::make_strand(pool), leaving_the_line(&mutex, &seen), asio::use_future).get();
  pool.join();
  EXPECT_EQ(seen, std::vector<std::string>{"last"});
}

asio::awaitable<void> slot_user(std::shared_ptr<AsyncSlot<int>> slot, std::optional<int>* after) {
  {
    auto g = co_await slot->lock();
    *g = 7;
  }
  auto g = co_await slot->lock();
  EXPECT_FALSE(slot->try_lock());
  slot.reset();  // the guard keeps the value alive
  *after = *g;
}

TEST(AsyncSlot, KeepsItsValueBehindTheLockAndOutlivesTheSlot) {
  asio::thread_pool pool(1);
  std::optional<int> after;
  asio::co_spawn(asio::make_strand(pool), slot_user(std::make_shared<AsyncSlot<int>>(), &after), asio::use_future).get();
  pool.join();
  EXPECT_EQ(after, 7);
}

// A holder suspended with the guard, and waiters behind it: the owner cancels them all and waits
// for them before the threads go, so no guard is released into a torn-down pool.
asio::awaitable<void> holds_forever(std::shared_ptr<AsyncMutex> mutex, std::atomic<int>* holding,
                                    std::atomic<int>* ended) {
  auto guard = co_await mutex->lock();
  ++*holding;
  struct Count {
    std::atomic<int>* n;
    ~Count() { ++*n; }
  } count{ended};
  asio::steady_timer t(co_await asio::this_coro::executor, 1h);
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<void> waits_for(std::shared_ptr<AsyncMutex> mutex, std::atomic<int>* ended) {
  struct Count {
    std::atomic<int>* n;
    ~Count() { ++*n; }
  } count{ended};
  auto guard = co_await mutex->lock();
}

TEST(AsyncMutex, AnOwnerDrainsSuspendedHoldersAndWaitersBeforeThePoolGoes) {
  std::atomic<int> holding{0}, ended{0};
  {
    auto pool = std::make_unique<asio::thread_pool>(3);
    auto mutex = std::make_shared<AsyncMutex>();
    TaskOwner owner(pool->get_executor(), "test");
    owner.spawn(holds_forever(mutex, &holding, &ended));
    ASSERT_TRUE(eventually([&] { return holding.load() == 1; }));
    for (int i = 0; i < 3; ++i) owner.spawn(waits_for(mutex, &ended));
    ASSERT_TRUE(eventually([&] { return mutex->waiting() == 3; }));

    owner.close();
    owner.cancel_all();
    const bool drained = asio::co_spawn(asio::make_strand(pool->get_executor()), owner.join(30s), asio::use_future).get();
    EXPECT_TRUE(drained);
    EXPECT_EQ(owner.running(), 0u);
    EXPECT_EQ(ended.load(), 4) << "every frame ended while its threads still ran";
    EXPECT_TRUE(mutex->try_lock()) << "the lock was handed on and freed";
    pool.reset();
  }
}

}  // namespace
