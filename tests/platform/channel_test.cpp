#include <platform/cancellation.hpp>
#include <platform/channel.hpp>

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

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using brelm::platform::CancellationToken;
using brelm::platform::make_channel;
using brelm::platform::Receiver;
using brelm::platform::Sender;

namespace {

using brelm::test::run_sync;
using brelm::test::run_threads;

TEST(Channel, CloseStillDeliversWhatWasQueued) {
  auto [tx, rx] = make_channel<std::string>(4);
  EXPECT_TRUE(tx.try_send("a"));
  EXPECT_TRUE(tx.try_send("b"));
  rx.close();
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.try_send("c"));
  auto got = run_sync([](Receiver<std::string> r, Sender<std::string> s) -> asio::awaitable<std::vector<std::string>> {
    EXPECT_FALSE(co_await s.send("late"));
    std::vector<std::string> out;
    while (auto v = co_await r.recv()) out.push_back(*v);
    co_return out;
  }(std::move(rx), tx));
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
}

TEST(Channel, LastSenderDroppedEndsTheStreamAfterDraining) {
  auto [tx, rx] = make_channel<int>(8);
  {
    auto copy = tx;
    EXPECT_TRUE(copy.try_send(1));
    auto moved = std::move(tx);
    EXPECT_TRUE(moved.try_send(2));
  }
  auto got = run_sync([](Receiver<int> r) -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await r.recv()) out.push_back(*v);
    co_return out;
  }(std::move(rx)));
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

TEST(Channel, TrySendRefusesWhenFullAndTryRecvMakesRoom) {
  auto [tx, rx] = make_channel<int>(2);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(tx.try_send(2));
  EXPECT_FALSE(tx.try_send(3));
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_TRUE(tx.try_send(3));
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv(), 3);
  EXPECT_EQ(rx.try_recv(), std::nullopt);

  auto [tx0, rx0] = make_channel<int>(0);  // taken as one slot
  EXPECT_TRUE(tx0.try_send(1));
  EXPECT_FALSE(tx0.try_send(2));
}

TEST(Channel, DroppingTheReceiverReleasesBlockedSenders) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_TRUE(tx.try_send(0));
  std::vector<std::future<bool>> results;
  for (int i = 1; i <= 3; ++i) {
    results.push_back(asio::co_spawn(asio::make_strand(io), tx.send(i), asio::use_future));
  }
  auto holder = std::make_shared<Receiver<int>>(std::move(rx));
  asio::co_spawn(asio::make_strand(io), [holder]() -> asio::awaitable<void> {
    auto first = co_await holder->recv();  // makes room for exactly one blocked sender
    EXPECT_EQ(first, 0);
    *holder = Receiver<int>();  // drop the receiving side
  }, asio::detached);
  holder.reset();
  run_threads(io, 3);
  int delivered = 0;
  for (auto& f : results) delivered += f.get() ? 1 : 0;
  EXPECT_LE(delivered, 1);  // at most the one that got the freed slot before the drop
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.try_send(9));
}

TEST(Channel, ManyProducersOnAPoolDeliverEverythingInPerProducerOrder) {
  // Back-pressure with a tiny buffer, producers and the consumer on different executors (half the
  // producers on no strand: a plain send needs none).
  asio::io_context io;
  constexpr int kProducers = 8;
  constexpr int kItems = 500;
  auto [tx, rx] = make_channel<std::pair<int, int>>(2);
  for (int p = 0; p < kProducers; ++p) {
    auto strand_or_not = (p % 2 == 0) ? asio::any_io_executor(asio::make_strand(io)) : io.get_executor();
    asio::co_spawn(strand_or_not, [p, s = tx]() -> asio::awaitable<void> {
      for (int i = 0; i < kItems; ++i) {
        EXPECT_TRUE(co_await s.send({p, i}));
      }
    }, asio::detached);
  }
  tx = Sender<std::pair<int, int>>();  // only the producers hold senders now
  auto fut = asio::co_spawn(asio::make_strand(io), [r = std::move(rx)]() mutable -> asio::awaitable<std::map<int, int>> {
    std::map<int, int> next;
    while (auto v = co_await r.recv()) {
      EXPECT_EQ(next[v->first], v->second);
      next[v->first] = v->second + 1;
    }
    co_return next;
  }, asio::use_future);
  run_threads(io, 4);
  auto next = fut.get();
  ASSERT_EQ(next.size(), static_cast<std::size_t>(kProducers));
  for (auto& [p, n] : next) EXPECT_EQ(n, kItems) << "producer " << p;
}

TEST(Channel, CancelledRecvLeavesTheChannelUsable) {
  // A recv that loses a race in awaitable operators is withdrawn; later items still arrive.
  auto [tx, rx] = make_channel<int>(4);
  CancellationToken stop;
  stop.cancel();
  auto got = run_sync([](Receiver<int> r, Sender<int> s, CancellationToken t) -> asio::awaitable<std::vector<int>> {
    auto first = co_await (r.recv() || t.cancelled());
    EXPECT_EQ(first.index(), 1u);
    EXPECT_TRUE(s.try_send(1));
    EXPECT_TRUE(co_await s.send(2));
    s = Sender<int>();
    std::vector<int> out;
    while (auto v = co_await r.recv()) out.push_back(*v);
    co_return out;
  }(std::move(rx), std::exchange(tx, Sender<int>()), stop), 2);
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

TEST(Channel, ReadyRacedAgainstAnotherWaitTakesNothing) {
  // ready() waits for an item without taking it: the item a racing wait outlives is still there,
  // an item sent from another thread wakes it, and it reports the end only once drained.
  auto [tx, rx] = make_channel<int>(4);
  CancellationToken stop;
  stop.cancel();
  auto got = run_sync([](Receiver<int> r, Sender<int> s, CancellationToken t) -> asio::awaitable<std::vector<int>> {
    EXPECT_TRUE(s.try_send(1));
    auto raced = co_await (r.ready() || t.cancelled());  // both ready at once: either may win
    (void)raced;
    std::vector<int> out;
    if (auto v = r.try_recv()) out.push_back(*v);
    std::jthread sender([s = std::move(s)]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_TRUE(s.try_send(2));
    });
    EXPECT_TRUE(co_await r.ready());
    if (auto v = r.try_recv()) out.push_back(*v);
    sender.join();  // the last sender is gone
    EXPECT_FALSE(co_await r.ready());
    co_return out;
  }(std::move(rx), std::exchange(tx, Sender<int>()), stop), 2);
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

TEST(Channel, RoomWaitsForSpaceAndQueuesNothing) {
  // room() waits while the channel is full, is woken by a take from another thread, reports a
  // receiver that is gone, and never queues anything of its own.
  auto [tx, rx] = make_channel<int>(1);
  EXPECT_TRUE(tx.try_send(1));
  auto got = run_sync([](Receiver<int> r, Sender<int> s) -> asio::awaitable<std::vector<int>> {
    std::jthread taker([&r] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_EQ(r.try_recv(), 1);
    });
    EXPECT_TRUE(co_await s.room());
    taker.join();
    std::vector<int> out;
    if (auto v = r.try_recv()) out.push_back(*v);  // nothing: room() queued nothing
    EXPECT_TRUE(s.try_send(2));
    if (auto v = r.try_recv()) out.push_back(*v);
    { auto gone = std::move(r); }
    EXPECT_FALSE(co_await s.room());
    co_return out;
  }(std::move(rx), tx));
  EXPECT_EQ(got, (std::vector<int>{2}));
}

TEST(Channel, ARoomThatLosesARaceInTheSameTurnQueuedNothing) {
  // A full channel's reader takes an item just before the sender's limit, while the one thread is
  // busy past both: the room and the limit come in the same turn, the room first, and the limit
  // wins. A send raced there would have queued its item and been reported unsent; room() queues
  // nothing, and the room is still there for the next send.
  // All of it is set up in one handler, the race begun there too (co_spawn starts it at once on its
  // own thread), so that however late the thread runs, neither timer is seen before both waits are.
  auto [tx, rx] = make_channel<int>(1);
  EXPECT_TRUE(tx.try_send(1));
  asio::io_context io;
  asio::steady_timer take(io);
  asio::steady_timer limit(io);
  std::optional<std::size_t> winner;
  bool racing = false;
  bool begun_in_the_handler = false;
  auto race = [&racing](Sender<int> s, asio::steady_timer& t, std::optional<std::size_t>& out) -> asio::awaitable<void> {
    racing = true;
    out = (co_await (s.room() || t.async_wait(asio::use_awaitable))).index();
  };
  asio::post(io, [&] {
    const auto now = std::chrono::steady_clock::now();
    take.expires_at(now + std::chrono::milliseconds(30));
    limit.expires_at(now + std::chrono::milliseconds(50));
    take.async_wait([&rx](const boost::system::error_code&) { EXPECT_EQ(rx.try_recv(), 1); });
    const auto one_thread = io.get_executor();
    asio::co_spawn(one_thread, race(tx, limit, winner), asio::detached);
    begun_in_the_handler = racing;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
  io.run();
  ASSERT_TRUE(begun_in_the_handler);
  EXPECT_EQ(winner, 1u);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  EXPECT_TRUE(tx.try_send(2));
}

struct HoldsSender {
  Sender<HoldsSender> back;
};

TEST(Channel, QueuedItemsHoldingSendersOfTheSameChannelAreDroppedSafely) {
  auto [tx, rx] = make_channel<HoldsSender>(4);
  EXPECT_TRUE(tx.try_send(HoldsSender{tx}));
  EXPECT_TRUE(tx.try_send(HoldsSender{tx}));
  { auto gone = std::move(rx); }  // destroys the queue, whose items release senders
  EXPECT_TRUE(tx.is_closed());
}

TEST(Channel, PendingRecvIsDestroyedWithTheContext) {
  auto [tx, rx] = make_channel<int>(1);
  {
    asio::io_context io;
    asio::co_spawn(asio::make_strand(io), [](Receiver<int> r) -> asio::awaitable<void> { co_await r.recv(); }(std::move(rx)),
                   asio::detached);
    io.run_one();
  }
  EXPECT_TRUE(tx.is_closed());  // the receiver died with its coroutine frame
}

}  // namespace
