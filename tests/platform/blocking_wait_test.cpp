// A blocked wait for a coroutine is for threads outside the coroutine's executor; on one of its
// own threads it stops the program, whatever the build, even where it would have gone well.
#include <platform/blocking_wait.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

namespace {

namespace asio = boost::asio;
using brelm::platform::wait_for_coroutine;

asio::awaitable<int> answer() { co_return 42; }

// An executor of each kind the program waits on, run by two threads: a blocked wait on one of
// them would even end well, as the other runs the coroutine.
struct Pools {
  asio::thread_pool pool{2};
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::jthread io_threads[2] = {std::jthread([this] { io.run(); }), std::jthread([this] { io.run(); })};
  ~Pools() {
    work.reset();
    pool.join();
  }
};

TEST(BlockingWait, AThreadOutsideTheExecutorGetsTheResult) {
  Pools p;
  EXPECT_EQ(wait_for_coroutine(p.pool.get_executor(), answer(), "test"), 42);
  EXPECT_EQ(wait_for_coroutine(p.io.get_executor(), answer(), "test"), 42);
  const asio::any_io_executor tracked = asio::prefer(p.pool.get_executor(), asio::execution::outstanding_work.tracked);
  EXPECT_EQ(wait_for_coroutine(tracked, answer(), "test"), 42);
  EXPECT_FALSE(brelm::platform::runs_on(p.pool.get_executor()));
}

TEST(BlockingWaitDeathTest, AWaitOnAThreadOfTheExecutorStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::function<asio::any_io_executor(Pools&)> executor;
  } cases[] = {
      {"thread pool", [](Pools& p) { return asio::any_io_executor(p.pool.get_executor()); }},
      {"io context", [](Pools& p) { return asio::any_io_executor(p.io.get_executor()); }},
      {"thread pool, tracking work",
       [](Pools& p) {
         return asio::any_io_executor(asio::prefer(p.pool.get_executor(), asio::execution::outstanding_work.tracked));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(
        {
          Pools p;
          const auto ex = c.executor(p);
          std::promise<int> got;
          asio::post(ex, [&] { got.set_value(wait_for_coroutine(ex, answer(), "the test's own wait")); });
          got.get_future().get();
        },
        "waits, blocked, for a coroutine of the same pool: the test's own wait");
  }
}

}  // namespace
