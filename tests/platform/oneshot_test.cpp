#include <platform/oneshot.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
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

TEST(Oneshot, ReadyWaitsForTheValueAndTakesNothing) {
  asio::io_context io;
  auto [tx, rx] = make_oneshot<int>();
  auto [dropped_tx, dropped_rx] = make_oneshot<int>();
  using Got = std::vector<std::optional<int>>;
  auto wait = [](OneshotReceiver<int> r, OneshotReceiver<int> d) -> asio::awaitable<Got> {
    Got out;
    co_await r.ready();
    out.push_back(r.try_recv());
    co_await d.ready();  // a sender dropped unsent ends the wait too
    out.push_back(d.try_recv());
    co_return out;
  };
  auto fut = asio::co_spawn(asio::make_strand(io), wait(std::move(rx), std::move(dropped_rx)), asio::use_future);
  std::jthread sender([s = std::move(tx), d = std::move(dropped_tx)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    s.send(42);
    d = OneshotSender<int>();
  });
  io.run();
  EXPECT_EQ(fut.get(), (Got{42, std::nullopt}));
}

TEST(Oneshot, AReadyThatLosesARaceInTheSameTurnLeavesTheValue) {
  // The value is sent just before the receiver's limit, while the one thread is busy past both:
  // they come in the same turn, the value first, and the limit wins. A recv raced there would have
  // taken the value and dropped it with its branch; ready() leaves it for try_recv().
  // All of it is set up in one handler, the race begun there too (co_spawn starts it at once on its
  // own thread), so that however late the thread runs, neither timer is seen before both waits are.
  using namespace boost::asio::experimental::awaitable_operators;
  asio::io_context io;
  auto [tx, rx] = make_oneshot<int>();
  asio::steady_timer send_at(io);
  asio::steady_timer limit(io);
  using Got = std::pair<std::size_t, std::optional<int>>;  // the winner, then what try_recv() takes
  bool racing = false;
  bool begun_in_the_handler = false;
  auto race = [&racing](OneshotReceiver<int> r, asio::steady_timer& t) -> asio::awaitable<Got> {
    racing = true;
    const auto winner = (co_await (r.ready() || t.async_wait(asio::use_awaitable))).index();
    co_return Got{winner, r.try_recv()};
  };
  std::future<Got> fut;
  asio::post(io, [&, rx = std::move(rx), s = std::make_shared<OneshotSender<int>>(std::move(tx))]() mutable {
    const auto now = std::chrono::steady_clock::now();
    send_at.expires_at(now + std::chrono::milliseconds(30));
    limit.expires_at(now + std::chrono::milliseconds(50));
    send_at.async_wait([s](const boost::system::error_code&) { s->send(7); });
    const auto one_thread = io.get_executor();
    fut = asio::co_spawn(one_thread, race(std::move(rx), limit), asio::use_future);
    begun_in_the_handler = racing;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
  io.run();
  ASSERT_TRUE(begun_in_the_handler);
  EXPECT_EQ(fut.get(), (Got{1, 7}));
}

}  // namespace
