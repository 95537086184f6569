// Frames destroyed with their io_context: their destructors wake waiters of the same context (a
// sender dropped, a guard released, a token cancelled), and nothing may crash then, nor when a
// thread outside wakes a waiter of a context that is ending.
#include <platform/async_mutex.hpp>
#include <platform/cancellation.hpp>
#include <platform/channel.hpp>
#include <platform/oneshot.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace brelm::platform;

// A primitive's wait, and what wakes it when destroyed.
struct Waiting {
  asio::awaitable<void> wait;
  std::shared_ptr<void> waker;
};

asio::awaitable<void> receive(std::shared_ptr<Receiver<int>> rx) { co_await rx->recv(); }
asio::awaitable<void> send(Sender<int> tx) { co_await tx.send(2); }
asio::awaitable<void> receive_once(std::shared_ptr<OneshotReceiver<int>> rx) { co_await rx->recv(); }
asio::awaitable<void> lock(std::shared_ptr<AsyncMutex> mutex) { auto guard = co_await mutex->lock(); }
asio::awaitable<void> slot_lock(std::shared_ptr<AsyncSlot<int>> slot) { auto guard = co_await slot->lock(); }
asio::awaitable<void> cancelled(CancellationToken token) { co_await token.cancelled(); }

struct CancelOnDrop {
  explicit CancelOnDrop(CancellationToken t) : token(std::move(t)) {}
  CancelOnDrop(const CancelOnDrop&) = delete;
  CancelOnDrop& operator=(const CancelOnDrop&) = delete;
  ~CancelOnDrop() { token.cancel(); }
  CancellationToken token;
};

struct Primitive {
  const char* name;
  std::function<Waiting()> make;
};

const std::vector<Primitive>& primitives() {
  static const std::vector<Primitive> all = {
      {"a receiver woken by its last sender's drop",
       [] {
         auto [tx, rx] = make_channel<int>(1);
         return Waiting{receive(std::make_shared<Receiver<int>>(std::move(rx))),
                        std::make_shared<Sender<int>>(std::move(tx))};
       }},
      {"a sender of a full channel woken by its receiver's drop",
       [] {
         auto [tx, rx] = make_channel<int>(1);
         EXPECT_TRUE(tx.try_send(1));
         return Waiting{send(tx), std::make_shared<Receiver<int>>(std::move(rx))};
       }},
      {"a one-shot woken by its sender's drop",
       [] {
         auto [tx, rx] = make_oneshot<int>();
         return Waiting{receive_once(std::make_shared<OneshotReceiver<int>>(std::move(rx))),
                        std::make_shared<OneshotSender<int>>(std::move(tx))};
       }},
      {"a lock's waiter woken by the holder's guard",
       [] {
         auto mutex = std::make_shared<AsyncMutex>();
         auto guard = std::make_shared<AsyncMutex::Guard>(mutex->try_lock());
         return Waiting{lock(mutex), guard};
       }},
      {"a slot's waiter woken by the holder's guard",
       [] {
         auto slot = std::make_shared<AsyncSlot<int>>();
         auto guard = std::make_shared<AsyncSlot<int>::Guard>(slot->try_lock());
         return Waiting{slot_lock(slot), guard};
       }},
      {"a token's waiter woken by a cancel in a destructor",
       [] {
         CancellationToken token;
         return Waiting{cancelled(token), std::make_shared<CancelOnDrop>(token)};
       }},
  };
  return all;
}

// Waits while holding what wakes another frame's wait.
asio::awaitable<void> wait_holding(asio::awaitable<void> wait, [[maybe_unused]] std::shared_ptr<void> other_waker,
                                   std::shared_ptr<std::atomic<int>> waiting, std::shared_ptr<std::atomic<int>> woken) {
  ++*waiting;
  co_await std::move(wait);
  ++*woken;
}

// Two frames each hold what wakes the other: whichever the context destroys first wakes the one
// still pending, whose wait Asio abandoned already.
TEST(ContextEnd, FramesDestroyedWithTheirContextWakeEachOtherSafely) {
  for (const auto& p : primitives()) {
    SCOPED_TRACE(p.name);
    auto waiting = std::make_shared<std::atomic<int>>(0);
    auto woken = std::make_shared<std::atomic<int>>(0);
    {
      auto a = p.make();
      auto b = p.make();
      asio::io_context io;
      asio::co_spawn(io, wait_holding(std::move(a.wait), std::move(b.waker), waiting, woken), asio::detached);
      asio::co_spawn(asio::make_strand(io), wait_holding(std::move(b.wait), std::move(a.waker), waiting, woken),
                     asio::detached);
      io.poll();
      ASSERT_EQ(*waiting, 2);
      ASSERT_EQ(*woken, 0);
    }  // the context ends with both frames pending
    EXPECT_EQ(*woken, 0);
  }
}

// A context ends while a thread outside it keeps waking its waiters: a wakeup lands before the end
// or not at all.
TEST(ContextEnd, WakeupsFromOutsideRaceTheContextsEnd) {
  constexpr int kRounds = 200;
  constexpr int kWaiters = 16;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<Sender<int>> senders;
    std::vector<CancellationToken> tokens(kWaiters);
    auto io = std::make_unique<asio::io_context>();
    auto waiting = std::make_shared<std::atomic<int>>(0);
    auto woken = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < kWaiters; ++i) {
      auto [tx, rx] = make_channel<int>(1);
      senders.push_back(std::move(tx));
      asio::co_spawn(*io, wait_holding(receive(std::make_shared<Receiver<int>>(std::move(rx))), nullptr, waiting, woken),
                     asio::detached);
      asio::co_spawn(*io, wait_holding(cancelled(tokens[static_cast<std::size_t>(i)]), nullptr, waiting, woken),
                     asio::detached);
    }
    io->poll();
    ASSERT_EQ(*waiting, 2 * kWaiters);
    std::atomic<bool> go{false};
    std::jthread waker([&] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kWaiters; ++i) {
        senders[static_cast<std::size_t>(i)].try_send(i);
        tokens[static_cast<std::size_t>(i)].cancel();
      }
    });
    go = true;
    io.reset();  // the context ends while the wakeups come
    waker.join();
    EXPECT_EQ(*woken, 0) << "no frame resumes once its context has stopped";
  }
}

}  // namespace
