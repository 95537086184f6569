#include <platform/oneshot.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using brelm::platform::make_oneshot;
using brelm::platform::OneshotReceiver;
using brelm::platform::OneshotSender;

namespace {

std::optional<std::string> receive(OneshotReceiver<std::string> rx) {
  asio::io_context io;
  auto fut = asio::co_spawn(asio::make_strand(io), [](OneshotReceiver<std::string> r) -> asio::awaitable<std::optional<std::string>> {
    co_return co_await r.recv();
  }(std::move(rx)), asio::use_future);
  io.run();
  return fut.get();
}

TEST(Oneshot, DeliversTheValueOnce) {
  auto [tx, rx] = make_oneshot<std::string>();
  EXPECT_FALSE(tx.is_closed());
  EXPECT_TRUE(tx.send("done"));
  EXPECT_FALSE(tx.send("again"));  // a sender is used up by its first send
  EXPECT_EQ(receive(std::move(rx)), "done");
}

TEST(Oneshot, DroppedSenderGivesNullopt) {
  auto [tx, rx] = make_oneshot<std::string>();
  { auto gone = std::move(tx); }
  EXPECT_EQ(receive(std::move(rx)), std::nullopt);
}

TEST(Oneshot, SendToADroppedReceiverFails) {
  auto [tx, rx] = make_oneshot<std::unique_ptr<int>>();
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(std::make_unique<int>(1)));
}

TEST(Oneshot, SendFromAnotherThreadWakesAWaiterOnAStrand) {
  asio::io_context io;
  auto [tx, rx] = make_oneshot<int>();
  auto fut = asio::co_spawn(asio::make_strand(io), [](OneshotReceiver<int> r) -> asio::awaitable<std::optional<int>> {
    co_return co_await r.recv();
  }(std::move(rx)), asio::use_future);
  std::vector<std::jthread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&io] { io.run(); });
  std::jthread sender([s = std::move(tx)]() mutable { s.send(42); });
  EXPECT_EQ(fut.get(), 42);
}

TEST(Oneshot, TryRecvSeesTheValueOnlyAfterSend) {
  auto [tx, rx] = make_oneshot<int>();
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  tx.send(7);
  EXPECT_EQ(rx.try_recv(), 7);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

}  // namespace
