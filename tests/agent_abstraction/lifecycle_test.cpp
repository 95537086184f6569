/*
 * Tests the agent lifecycle guard, the process reaper and task handles, using real children of a
 * fake agent program and log lines captured during each case. Pool runs an io_context on two
 * threads, so coroutines such as the reaper can make progress while the test thread blocks on a
 * future. The guard tests check that stop runs once, that cancel only trips the token, and when
 * the last release of a guard still cleans up. The stubborn-agent tests hand a child that ignores
 * end-of-input and SIGTERM to both a reaper and a guard, then require its whole group, grandchild
 * included, to end by SIGKILL. The test process makes itself a subreaper first, so it can reap and
 * inspect the orphaned grandchild.
 */
#include "../support/log_capture.hpp"
#include <agent_abstraction/lifecycle.hpp>

#include "../fixtures/fake_agent/process_probe.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sstream>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace brelm::agent_abstraction;
using brelm::platform::CancellationToken;
using brelm::platform::ChildProcess;
using brelm::platform::SpawnOptions;

namespace {

using brelm::test::LogCapture;

using namespace std::chrono_literals;


// An io_context with two threads for the tasks under test.
class Pool {
 public:
  // io is declared before work_ and threads_, so it is built first and destroyed last. The work
  // guard keeps both run() calls from returning while no task is queued.
  Pool() : work_(asio::make_work_guard(io)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io.run(); });
  }
  // Releasing the guard and stopping io makes both run() calls return. Clearing the vector then
  // joins the jthreads before io is destroyed.
  ~Pool() {
    work_.reset();
    io.stop();
    threads_.clear();
  }
  // Blocks the calling thread until the task's join coroutine, run on a strand of the pool,
  // completes. future::get rethrows anything join itself throws.
  void join(const brelm::platform::TaskHandle& task) { asio::co_spawn(asio::make_strand(io), task.join(), asio::use_future).get(); }
  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::jthread> threads_;
};

// Builds a GuardState with no child, reaper or process group, so only the flags and log lines
// react. The tests match log text built from project id, pgid 4242 and session id sess-1.
std::shared_ptr<GuardState> bare_state(const std::string& project) {
  auto s = std::make_shared<GuardState>();
  s->project_id = project;
  s->session_id = std::make_shared<const std::string>("sess-1");
  s->pgid = 4242;
  return s;
}

// Spawn failure becomes an exception, so a broken fake-agent path fails the test at once.
// pipe_stdin decides whether the child gets a stdin pipe.
ChildProcess spawn_fake(asio::io_context& io, std::vector<std::string> args, bool pipe_stdin = true) {
  SpawnOptions o;
  o.program = BRELM_FAKE_AGENT_PATH;
  o.args = std::move(args);
  o.pipe_stdin = pipe_stdin;
  auto c = brelm::platform::spawn(io.get_executor(), o);
  if (!c) throw std::runtime_error(c.error().message);
  return std::move(*c);
}

TEST(AgentLifecycleGuard, StopIsIdempotentAndCancelKeepsTheStoppedFlag) {
  LogCapture log;
  auto agent = std::make_shared<AgentLifecycleGuard>(bare_state("p1"));
  // The constructor logs exactly one creation line built from bare_state's fields.
  EXPECT_EQ(log.count("info [LifecycleGuard] 创建 Claude Agent 守卫: project_id=p1, pgid=4242, session_id=sess-1"), 1u);
  std::shared_ptr<Agent> as_agent = agent;
  EXPECT_FALSE(as_agent->is_stopped());

  as_agent->cancel();
  EXPECT_TRUE(as_agent->cancel_token().is_cancelled());
  // cancel trips the token but does not mark the agent stopped.
  EXPECT_FALSE(as_agent->is_stopped());

  as_agent->stop();
  as_agent->stop();
  EXPECT_TRUE(as_agent->is_stopped());
  EXPECT_EQ(log.count("Gracefully stopping Claude agent for project: p1, pgid=4242"), 1u);
  // The second stop takes the already-stopped branch. The graceful-stop line therefore appears
  // once.
  EXPECT_EQ(log.count("debug Agent already stopped, skipping graceful stop"), 1u);

  as_agent->cancel();  // after stop: only the line again
  // The count of 2 comes from the two explicit cancel calls; neither stop adds this line.
  EXPECT_EQ(log.count("debug Sending cancel signal to agent: p1"), 2u);
  EXPECT_TRUE(as_agent->is_stopped());
}

TEST(AgentLifecycleGuard, DropRuleActsOnlyForTheLastReferenceOfAnUnstoppedAgent) {
  struct Case {
    const char* name;
    bool stop_first;
    bool keep_second_reference;
    bool expect_cleanup;
  } cases[] = {
      {"last holder, running", false, false, true},
      {"already stopped", true, false, false},
      {"state still shared", false, true, false},
  };
  for (auto& c : cases) {
    LogCapture log;
    auto state = bare_state("p2");
    // This copy still observes the token after the state has been moved into the guard.
    CancellationToken observer = state->cancel_token;
    // A second holder raises the state's use count, which the drop rule reads.
    std::shared_ptr<GuardState> second = c.keep_second_reference ? state : nullptr;
    {
      // Leaving this scope destroys the only guard, which runs the drop logic checked below.
      auto agent = std::make_shared<AgentLifecycleGuard>(std::move(state));
      if (c.stop_first) agent->stop();
    }
    // strong_count in the drop line is 1 when only the guard holds the state, and 2 when second
    // also holds it.
    const auto expected_count = c.keep_second_reference ? 2 : 1;
    EXPECT_EQ(log.count("[Claude] AgentLifecycleGuard::drop 开始: project_id=p2, pgid=4242, strong_count=" +
                        std::to_string(expected_count)), 1u) << c.name;
    EXPECT_EQ(log.count("[Claude] AgentLifecycleGuard被drop，清理资源: p2"), c.expect_cleanup ? 1u : 0u) << c.name;
    EXPECT_EQ(log.count("[Claude] AgentLifecycleGuard::drop 完成: project_id=p2"), 1u) << c.name;
    // The token ends up cancelled either by the drop's cleanup or by the earlier stop.
    EXPECT_EQ(observer.is_cancelled(), c.expect_cleanup || c.stop_first) << c.name;
    if (second) {
      // A drop while the state is still shared must leave the stopped flag unset.
      EXPECT_FALSE(second->is_stopped.load()) << c.name;
    }
  }
}

// A launched agent that ignores end-of-input and SIGTERM and has started a grandchild.
struct StubbornAgent {
  std::shared_ptr<AgentLifecycleGuard> handle;
  brelm::platform::TaskHandle reaper;
  // The child's pid, which the reaper and guard also use as the process group id.
  pid_t pid = 0;
  // Parsed from the child's first stdout line, so the test can reap the grandchild once it is
  // orphaned.
  pid_t grandchild = 0;
  // Shared with the reaper, which sets it on an exit it treats as abnormal.
  std::shared_ptr<std::atomic<bool>> abnormal = std::make_shared<std::atomic<bool>>(false);
  // Held here so the agent's stdin pipe stays open while the test runs.
  std::optional<asio::posix::stream_descriptor> stdin_pipe;
};

StubbornAgent launch_stubborn(Pool& pool) {
  StubbornAgent a;
  auto child = spawn_fake(pool.io, {"--grandchild", "--ignore-sigterm", "--ignore-eof", "--silent"});
  a.pid = child.pid();
  auto out = child.take_stdout();
  a.stdin_pipe = child.take_stdin();
  std::string buf;
  // Blocks until the child prints its first line; value() throws if no line came.
  auto line = asio::co_spawn(asio::make_strand(pool.io), brelm::test::read_line(*out, buf), asio::use_future).get();
  // For example, "grandchild=5123" becomes 5123.
  a.grandchild = std::stoi(line.value().substr(std::string("grandchild=").size()));

  CancellationToken token;
  auto state = std::make_shared<GuardState>();
  state->project_id = "proj";
  // The guard and the reaper share one token, so either side's cancellation is seen by the other.
  state->cancel_token = token;
  state->pgid = static_cast<std::uint32_t>(a.pid);
  state->process_group = child.group();
  // A short grace keeps the test quick. Because the agent ignores SIGTERM, its group can end only
  // through the SIGKILL that expect_group_gone checks.
  state->stop_grace = 300ms;
  a.reaper = spawn_process_reaper(pool.io.get_executor(),
                                  ProcessReaper{.project_id = "proj",
                                                .child = std::move(child),
                                                .cancel_token = token,
                                                .abnormal_exit = a.abnormal,
                                                .pid = static_cast<std::uint32_t>(a.pid),
                                                .pgid = static_cast<std::uint32_t>(a.pid)});
  state->reaper_task = a.reaper;
  a.handle = std::make_shared<AgentLifecycleGuard>(std::move(state));
  return a;
}

void expect_group_gone(Pool& pool, StubbornAgent& a) {
  pool.join(a.reaper);  // the reaper saw the leader end
  // Reaping the orphan works only because the test process became a subreaper.
  auto g = brelm::test::reap_orphan(a.grandchild);
  ASSERT_TRUE(g) << "grandchild survived";
  EXPECT_TRUE(WIFSIGNALED(*g) && WTERMSIG(*g) == SIGKILL);
  EXPECT_FALSE(a.abnormal->load());  // the end followed a cancellation
}

TEST(AgentLifecycle, StopEndsTheWholeGroupOfAStubbornAgent) {
  // Without subreaper status, the orphaned grandchild would be reparented away and could not be
  // checked.
  brelm::test::become_subreaper();
  {
    Pool pool;
    auto a = launch_stubborn(pool);
    a.handle->stop();
    EXPECT_TRUE(a.handle->cancel_token().is_cancelled());
    EXPECT_TRUE(a.handle->is_stopped());
    expect_group_gone(pool, a);
    a.handle.reset();  // drop after stop: nothing more to do
  }
  // After the pool is gone, every child the test started must already have been reaped.
  EXPECT_TRUE(brelm::test::no_children_left());
}

TEST(AgentLifecycle, LastReleaseEndsTheWholeGroup) {
  brelm::test::become_subreaper();
  {
    Pool pool;
    auto a = launch_stubborn(pool);
    // The token is copied before release, because the handle is empty afterwards.
    CancellationToken token = a.handle->cancel_token();
    a.handle.reset();
    // Cancellation happens during the release itself, before the reaper has been joined.
    EXPECT_TRUE(token.is_cancelled());
    expect_group_gone(pool, a);
  }
  EXPECT_TRUE(brelm::test::no_children_left());
}

TEST(ProcessReaper, EachExitKindIsLoggedFlaggedAndCancelsTheToken) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool cancel_before;
    bool kill_from_outside;
    bool expect_abnormal;
    std::string expect_line;
  } cases[] = {
      {"clean exit", {"--exit-code=0"}, false, false, false,
       "info [ProcessReaper] Agent 进程正常退出: project_id=r, pid={pid}, pgid={pid}, exit_code=Some(0)"},
      {"error exit after cancel", {"--exit-code=1"}, true, false, false,
       "warning [ProcessReaper] Agent 进程异常退出: project_id=r, pid={pid}, pgid={pid}, exit_code=Some(1), signal=None, was_cancelled=true"},
      {"error exit", {"--exit-code=1"}, false, false, true,
       "warning [ProcessReaper] Agent 进程异常退出: project_id=r, pid={pid}, pgid={pid}, exit_code=Some(1), signal=None, was_cancelled=false"},
      {"killed from outside", {"--silent", "--ignore-eof"}, false, true, true,
       "exit_code=None, signal=Some(9), was_cancelled=false"},
  };
  for (auto& c : cases) {
    LogCapture log;
    Pool pool;
    // Only the killed case gets a stdin pipe, and with --ignore-eof it stays alive until it is
    // killed. The other fakes exit on their own with the given code.
    auto child = spawn_fake(pool.io, c.args, /*pipe_stdin=*/c.kill_from_outside);
    auto pid = child.pid();
    CancellationToken token;
    // With the token already cancelled, an exit code of 1 is not flagged as abnormal.
    if (c.cancel_before) token.cancel();
    auto abnormal = std::make_shared<std::atomic<bool>>(false);
    auto task = spawn_process_reaper(pool.io.get_executor(),
                                     ProcessReaper{.project_id = "r",
                                                   .child = std::move(child),
                                                   .cancel_token = token,
                                                   .abnormal_exit = abnormal,
                                                   .pid = static_cast<std::uint32_t>(pid),
                                                   .pgid = static_cast<std::uint32_t>(pid)});
    if (c.kill_from_outside) {
      // Waiting for the reaper's start line makes the kill land while the reaper is watching.
      ASSERT_TRUE(brelm::test::eventually([&] { return log.count("[ProcessReaper] 开始监控") == 1; }));
      ::kill(pid, SIGKILL);
    }
    pool.join(task);
    EXPECT_EQ(abnormal->load(), c.expect_abnormal) << c.name;
    // The token ends cancelled in every case, either beforehand or by the reaper.
    EXPECT_TRUE(token.is_cancelled()) << c.name;
    auto expected = c.expect_line;
    // Each search restarts from the beginning, which works because the inserted pid contains no
    // placeholder. With pid 777, "pid={pid}, pgid={pid}" becomes "pid=777, pgid=777".
    for (auto at = expected.find("{pid}"); at != std::string::npos; at = expected.find("{pid}"))
      expected.replace(at, 5, std::to_string(pid));
    EXPECT_EQ(log.count(expected), 1u) << c.name << "\n" << expected;
    EXPECT_EQ(log.count("[ProcessReaper] 开始监控 Agent 进程: project_id=r, pid=" + std::to_string(pid)), 1u);
    if (c.cancel_before) {
      EXPECT_EQ(log.count("debug [ProcessReaper] cancel_token 已被外部取消，跳过: project_id=r"), 1u) << c.name;
    } else {
      EXPECT_EQ(log.count("info [ProcessReaper] 触发 cancel_token，通知 ZURA 连接断开: project_id=r, pid=" +
                          std::to_string(pid)), 1u) << c.name;
    }
  }
  // Each case's pool joins its reaper, so no child may remain.
  EXPECT_TRUE(brelm::test::no_children_left());
}

TEST(TaskHandle, JoinWaitsForTheTaskAndSurvivesItsException) {
  Pool pool;
  CancellationToken go;
  auto task = brelm::platform::spawn_task(pool.io.get_executor(), [](CancellationToken t) -> asio::awaitable<void> {
    // The task waits for its token, then throws, so join is tested against a failed task.
    co_await t.cancelled();
    throw std::runtime_error("boom");
  }(go));
  EXPECT_FALSE(task.is_finished());
  go.cancel();
  // join returns normally although the task threw; otherwise get() would rethrow here.
  pool.join(task);
  EXPECT_TRUE(task.is_finished());
  // A default-constructed handle counts as finished.
  EXPECT_TRUE(brelm::platform::TaskHandle().is_finished());
}

}  // namespace
