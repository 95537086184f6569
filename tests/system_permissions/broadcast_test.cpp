/*
 * Tests the broadcast channel. A sender with a fixed capacity hands each published item to every
 * receiver subscribed before that publish, and reports how many receivers it reached. A receiver
 * that fell behind is told how many items it lost. Receivers are polled with try_recv, which
 * returns an empty optional when nothing waits, or awaited through the coroutine recv.
 */
#include "support/fakes.hpp"

#include <system_permissions/broadcast.hpp>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <optional>

namespace sp = brelm::system_permissions;
using Error = sp::BroadcastRecvError;
using Got = std::optional<std::expected<int, Error>>;

namespace {

TEST(Broadcast, EveryReceiverSeesEveryLaterItem) {
  sp::BroadcastSender<int> tx(4);
  EXPECT_EQ(tx.publish(0), 0u);  // nobody listens: discarded
  auto a = tx.subscribe();
  // publish returns the count of subscribed receivers, so 1 here and 2 once b has joined; b never
  // sees item 1 because it subscribed after it.
  EXPECT_EQ(tx.publish(1), 1u);
  auto b = tx.subscribe();
  EXPECT_EQ(tx.publish(2), 2u);
  EXPECT_EQ(a.try_recv(), Got(1));
  EXPECT_EQ(a.try_recv(), Got(2));
  EXPECT_EQ(b.try_recv(), Got(2));
  EXPECT_FALSE(a.try_recv());
  EXPECT_FALSE(b.try_recv());
}

TEST(Broadcast, ReceiverFallingBehindIsToldHowManyItLost) {
  sp::BroadcastSender<int> tx(64);
  auto rx = tx.subscribe();
  for (int i = 0; i < 70; ++i) tx.publish(i);
  auto first = rx.try_recv();
  ASSERT_TRUE(first && !*first);
  // With capacity 64 and 70 items published, the six oldest (0 to 5) were overwritten, so the
  // error carries 6 and reading resumes at item 6.
  EXPECT_EQ(first->error(), (Error{Error::Kind::Lagged, 6}));
  for (int i = 6; i < 70; ++i) EXPECT_EQ(rx.try_recv(), Got(i));
  EXPECT_FALSE(rx.try_recv());
}

TEST(Broadcast, ClosesAfterTheLastSenderOnceDrained) {
  std::optional<sp::BroadcastSender<int>> tx(std::in_place, 8);
  auto rx = tx->subscribe();
  {
    auto copy = *tx;
    copy.publish(7);
  }
  // Closed is reported only after every sender copy is dropped, and only once the buffered 7 has
  // been read.
  tx.reset();
  EXPECT_EQ(rx.try_recv(), Got(7));
  auto closed = rx.try_recv();
  ASSERT_TRUE(closed && !*closed);
  EXPECT_EQ(closed->error().kind, Error::Kind::Closed);
}

TEST(Broadcast, WaitingReceiverWakesOnPublishFromAnotherThread) {
  sp::test::Runtime rt;
  sp::BroadcastSender<int> tx(8);
  auto rx = tx.subscribe();
  // recv is spawned onto a strand before publish, so the coroutine is already waiting and must be
  // woken by the publish from this thread; get() blocks until it resumes.
  auto got = boost::asio::co_spawn(boost::asio::make_strand(rt.io()), rx.recv(), boost::asio::use_future);
  tx.publish(42);
  auto value = got.get();
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 42);
}

}  // namespace
