#include <platform/process.hpp>

#include "../fixtures/fake_agent/process_probe.hpp"
#include "../support/process_state.hpp"
#include "../support/run_sync.hpp"
#include "../support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <sched.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <functional>
#include <optional>
#include <filesystem>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using brelm::platform::ChildProcess;
using brelm::platform::ExitStatus;
using brelm::platform::spawn;
using brelm::platform::SpawnError;
using brelm::platform::SpawnOptions;
using brelm::test::process_ended;
using brelm::test::run_sync;
using brelm::test::read_line;
using brelm::test::write_text;

namespace {


SpawnOptions fake(std::vector<std::string> args) {
  SpawnOptions o;
  o.program = BRELM_FAKE_AGENT_PATH;
  o.args = std::move(args);
  return o;
}

std::string field(const std::string& line, const std::string& key) {
  std::istringstream in(line);
  std::string word;
  while (in >> word) {
    if (word.rfind(key + "=", 0) == 0) return word.substr(key.size() + 1);
  }
  return {};
}

class Process : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(brelm::test::no_children_left()); }
  asio::io_context io;
};

TEST_F(Process, TalksOverPipesWithItsOwnGroupEnvironmentAndDirectory) {
  const brelm::test::TempDir tmp("brelm-proc");
  const std::filesystem::path dir = tmp.path();
  auto opts = fake({"--print-info", "--print-env=FOO", "--print-env=HOME", "--echo"});
  opts.env = {{"FOO", "bar baz"}};
  opts.cwd = dir;
  auto child = spawn(io.get_executor(), opts);
  ASSERT_TRUE(child) << child.error().message;

  auto status = run_sync(io, [](ChildProcess c, std::filesystem::path d) -> asio::awaitable<ExitStatus> {
    auto in = c.take_stdin();
    auto out = c.take_stdout();
    EXPECT_TRUE(in && out && c.take_stderr());
    EXPECT_FALSE(c.take_stdout());  // taken once
    std::string buf;
    auto info = co_await read_line(*out, buf);
    EXPECT_TRUE(info);
    EXPECT_EQ(field(*info, "pid"), std::to_string(c.pid()));
    EXPECT_EQ(field(*info, "pgid"), std::to_string(c.pid()));  // leads its own group
    EXPECT_EQ(field(*info, "cwd"), d.string());
    EXPECT_EQ(co_await read_line(*out, buf), "FOO=bar baz");
    EXPECT_EQ(co_await read_line(*out, buf), "HOME unset");  // nothing inherited
    co_await write_text(*in, "hello 世界\n");
    EXPECT_EQ(co_await read_line(*out, buf), "hello 世界");
    in.reset();  // end of input ends the echo
    EXPECT_EQ(co_await read_line(*out, buf), std::nullopt);
    co_return co_await c.wait();
  }(std::move(*child), dir), 2);
  EXPECT_TRUE(status.success()) << describe(status);
}

TEST_F(Process, ChildGetsOnlyItsStandardStreams) {
  int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaky, 0);
  auto child = spawn(io.get_executor(), fake({"--print-fds", "--silent"}));
  ::close(leaky);
  ASSERT_TRUE(child) << child.error().message;
  auto line = run_sync(io, [](ChildProcess c) -> asio::awaitable<std::string> {
    auto out = c.take_stdout();
    std::string buf;
    auto l = co_await read_line(*out, buf);
    c.kill_group();
    co_return l.value_or("");
  }(std::move(*child)), 2);
  // 0, 1, 2 and the descriptor of the listing itself.
  EXPECT_EQ(std::count(line.begin(), line.end(), ','), 3) << line;
}

TEST_F(Process, StartFailuresNameTheProgramAndTheReason) {
  struct Case {
    std::string program;
    std::filesystem::path cwd;
    std::string expected;
    SpawnError::Kind kind;
  } cases[] = {
      {"brelm-no-such-program", {}, "not found on PATH", SpawnError::Kind::NotFound},
      {"/nonexistent/brelm-prog", {}, "exec: No such file or directory", SpawnError::Kind::ChildFailed},
      {BRELM_FAKE_AGENT_PATH, "/nonexistent-brelm-dir", "working directory: No such file or directory",
       SpawnError::Kind::ChildFailed},
      {std::string(BRELM_SOURCE_DIR) + "/CMakeLists.txt", {}, "exec: Permission denied", SpawnError::Kind::ChildFailed},
      {"", {}, "empty name", SpawnError::Kind::EmptyName},
  };
  for (auto& c : cases) {
    SpawnOptions o;
    o.program = c.program;
    o.cwd = c.cwd;
    o.env = {{"PATH", "/usr/bin:/bin"}};
    auto r = spawn(io.get_executor(), o);
    ASSERT_FALSE(r) << c.program;
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
    EXPECT_NE(r.error().message.find(c.expected), std::string::npos) << r.error().message;
    EXPECT_NE(r.error().message.find(c.program), std::string::npos) << r.error().message;
  }
}

// fork() copies the process but not the thread that starts children: a start in a forked child
// is refused at once, in words, instead of waiting for ever (a child that starts programs execs
// first, as the tests' helpers do).
TEST_F(Process, AStartInAForkedChildIsRefusedNotHung) {
  {
    auto o = fake({"--exit-code=0"});
    o.pipe_stdin = o.pipe_stdout = o.pipe_stderr = false;
    auto started = spawn(io.get_executor(), o);  // the starting thread runs in this process
    ASSERT_TRUE(started) << started.error().message;
    auto st = run_sync(io, [](ChildProcess c) -> asio::awaitable<ExitStatus> { co_return co_await c.wait(); }(std::move(*started)), 2);
    EXPECT_EQ(st.code, 0);
  }
  // Made before the fork: the child does as little as it can besides the start it tries.
  auto options = fake({"--exit-code=0"});
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(120);  // a start that hangs ends the child by its signal, not the test by its limit
    auto r = spawn(io.get_executor(), std::move(options));
    const bool refused = !r && r.error().kind == SpawnError::Kind::SetupFailed &&
                         r.error().message.find("is a fork of one that started programs") != std::string::npos &&
                         r.error().message.find(BRELM_FAKE_AGENT_PATH) != std::string::npos;
    ::_exit(refused ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status)) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
}

TEST_F(Process, NameIsLookedUpOnTheChildsPath) {
  auto o = fake({"--exit-code=4"});
  auto path = std::filesystem::path(BRELM_FAKE_AGENT_PATH);
  o.program = path.filename().string();
  o.env = {{"PATH", "/nonexistent::" + path.parent_path().string()}};
  o.pipe_stdin = false;  // /dev/null: ends at once
  auto child = spawn(io.get_executor(), o);
  ASSERT_TRUE(child) << child.error().message;
  auto status = run_sync(io, [](ChildProcess c) -> asio::awaitable<ExitStatus> { co_return co_await c.wait(); }(std::move(*child)), 2);
  EXPECT_EQ(status.code, 4);
}

TEST_F(Process, ExitStatusesAreReported) {
  struct Case {
    std::vector<std::string> args;
    std::optional<int> code, signal;
    bool success;
  } cases[] = {
      {{"--exit-code=0"}, 0, std::nullopt, true},
      {{"--exit-code=3"}, 3, std::nullopt, false},
      {{"--crash-after=0"}, std::nullopt, SIGABRT, false},
  };
  for (auto& c : cases) {
    auto o = fake(c.args);
    o.pipe_stdin = o.pipe_stdout = o.pipe_stderr = false;
    auto child = spawn(io.get_executor(), o);
    ASSERT_TRUE(child) << child.error().message;
    auto st = run_sync(io, [](ChildProcess p) -> asio::awaitable<ExitStatus> { co_return co_await p.wait(); }(std::move(*child)), 2);
    EXPECT_EQ(st.code, c.code);
    EXPECT_EQ(st.signal, c.signal);
    EXPECT_EQ(st.success(), c.success);
  }
}

TEST_F(Process, TerminateGroupEndsAStubbornChildAndItsGrandchild) {
  brelm::test::become_subreaper();
  auto child = spawn(io.get_executor(), fake({"--grandchild", "--ignore-sigterm", "--ignore-eof", "--silent"}));
  ASSERT_TRUE(child) << child.error().message;
  auto out = child->take_stdout();
  std::string buf;
  auto line = run_sync(io, read_line(*out, buf), 2);
  ASSERT_TRUE(line);
  pid_t grandchild = std::stoi(field(*line, "grandchild"));

  child->group().terminate(std::chrono::milliseconds(200));
  auto st = child->try_wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  auto g = brelm::test::reap_orphan(grandchild);
  ASSERT_TRUE(g) << "grandchild still running";
  EXPECT_TRUE(WIFSIGNALED(*g) && WTERMSIG(*g) == SIGKILL);
}

TEST_F(Process, TerminateGroupLetsAPoliteChildEndOnSigterm) {
  auto child = spawn(io.get_executor(), fake({"--ignore-eof", "--silent"}));
  ASSERT_TRUE(child) << child.error().message;
  child->group().terminate(std::chrono::seconds(60));  // ends as soon as the child does
  auto st = child->try_wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGTERM);
  child->group().terminate(std::chrono::milliseconds(2000));  // already reaped: nothing to do
  child->kill_group();
}

// An end begun without waiting (a destructor's) holds its context only while the group lives: a
// child that ends on SIGTERM lets the context's loop return at once, not when the grace runs out.
// Its kill timer once kept the loop busy for the whole grace after the child had gone.
TEST_F(Process, AStartedTerminateHoldsTheLoopOnlyUntilTheGroupHasEnded) {
  auto child = spawn(io.get_executor(), fake({"--ignore-eof", "--silent"}));
  ASSERT_TRUE(child) << child.error().message;
  const auto grace = std::chrono::seconds(60);
  const auto began = std::chrono::steady_clock::now();
  child->group().start_terminate(grace);
  io.run();  // returns when no work is left
  EXPECT_LT(std::chrono::steady_clock::now() - began, grace / 2) << "the loop waited out the grace";
  auto st = child->try_wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGTERM);
}

// A child started by a coroutine (on a strand, as every coroutine starts) and kept by an owner
// that outlives the coroutine's context, which ends once the child has: dropping the child later
// touches nothing of that context.
TEST_F(Process, AChildOutlivesTheContextOfTheCoroutineThatStartedIt) {
  std::optional<ChildProcess> kept;
  {
    asio::io_context starting;
    SpawnOptions o;
    o.program = "/bin/true";
    o.pipe_stdin = o.pipe_stdout = o.pipe_stderr = false;  // pipes are the context's, and go with it
    auto started = asio::co_spawn(
        asio::make_strand(starting),
        [](SpawnOptions opts) -> asio::awaitable<std::optional<ChildProcess>> {
          auto child = spawn(co_await asio::this_coro::executor, std::move(opts));
          if (!child) co_return std::nullopt;
          co_return std::move(*child);
        }(std::move(o)),
        asio::use_future);
    starting.run();  // until the child's end is seen
    kept = started.get();
  }
  ASSERT_TRUE(kept);
  ASSERT_TRUE(kept->try_wait());
  EXPECT_EQ(kept->try_wait()->code, 0);
  kept.reset();
}

TEST_F(Process, DestructionKillsAndReaps) {
  auto child = spawn(io.get_executor(), fake({"--ignore-sigterm", "--ignore-eof", "--silent"}));
  ASSERT_TRUE(child) << child.error().message;
  pid_t pid = child->pid();
  { auto gone = std::move(*child); }
  int st;
  EXPECT_EQ(::waitpid(pid, &st, WNOHANG), -1);  // already reaped
}

TEST_F(Process, LeaderEndingOnItsOwnIsReapedWithoutAWaiterAndTakesItsGroupAlong) {
  brelm::test::become_subreaper();
  auto child = spawn(io.get_executor(), fake({"--grandchild", "--ignore-sigterm", "--silent"}));
  ASSERT_TRUE(child) << child.error().message;
  auto group = child->group();
  auto work = asio::make_work_guard(io);
  std::jthread runner([this] { io.run(); });

  auto out = child->take_stdout();
  std::string buf;
  auto fut = asio::co_spawn(asio::make_strand(io), read_line(*out, buf), asio::use_future);
  auto line = fut.get();
  ASSERT_TRUE(line);
  pid_t grandchild = std::stoi(field(*line, "grandchild"));
  child->take_stdin().reset();  // end of input: the leader exits 0

  EXPECT_TRUE(brelm::test::eventually([&] { return group.has_exited(); }));
  auto g = brelm::test::reap_orphan(grandchild);
  ASSERT_TRUE(g) << "grandchild still running";
  EXPECT_TRUE(WIFSIGNALED(*g) && WTERMSIG(*g) == SIGKILL);
  EXPECT_EQ(child->try_wait()->code, 0);
  work.reset();
}

TEST_F(Process, WaitOnAPoolCompletesWhenAnotherThreadKills) {
  auto child = spawn(io.get_executor(), fake({"--ignore-sigterm", "--ignore-eof", "--silent"}));
  ASSERT_TRUE(child) << child.error().message;
  auto group = child->group();
  auto fut = asio::co_spawn(asio::make_strand(io), [](ChildProcess c) -> asio::awaitable<ExitStatus> {
    co_return co_await c.wait();
  }(std::move(*child)), asio::use_future);
  std::jthread killer([group] { group.kill(); });
  std::vector<std::jthread> pool;
  for (int i = 0; i < 3; ++i) pool.emplace_back([this] { io.run(); });
  EXPECT_EQ(fut.get().signal, SIGKILL);
  EXPECT_TRUE(group.has_exited());
  group.kill();  // no-op once reaped
}

TEST_F(Process, AsyncTerminateDoesNotBlockTheContext) {
  brelm::test::become_subreaper();
  auto child = spawn(io.get_executor(), fake({"--grandchild", "--ignore-sigterm", "--ignore-eof", "--silent"}));
  ASSERT_TRUE(child) << child.error().message;
  auto out = child->take_stdout();
  std::string buf;
  auto line = run_sync(io, read_line(*out, buf), 1);
  pid_t grandchild = std::stoi(field(line.value_or("grandchild=0"), "grandchild"));
  auto group = child->group();
  run_sync(io, [](brelm::platform::ProcessGroup g) -> asio::awaitable<int> {
    co_await g.async_terminate(std::chrono::milliseconds(100));
    co_return 0;
  }(group), 1);
  EXPECT_EQ(child->try_wait()->signal, SIGKILL);
  EXPECT_TRUE(brelm::test::reap_orphan(grandchild));
}

TEST_F(Process, WritingToAnEndedChildFailsWithoutSignallingUs) {
  auto child = spawn(io.get_executor(), fake({"--crash-after=0"}));
  ASSERT_TRUE(child) << child.error().message;
  auto ec = run_sync(io, [](ChildProcess c) -> asio::awaitable<boost::system::error_code> {
    auto in = c.take_stdin();
    co_await c.wait();
    boost::system::error_code e;
    std::string text(1 << 16, 'x');
    co_await asio::async_write(*in, asio::buffer(text), asio::redirect_error(asio::use_awaitable, e));
    co_return e;
  }(std::move(*child)), 2);
  EXPECT_EQ(ec, asio::error::broken_pipe);
}

TEST_F(Process, ChildOutlivesTheThreadThatSpawnedIt) {
  std::optional<std::expected<ChildProcess, SpawnError>> child;
  std::thread([&] { child.emplace(spawn(io.get_executor(), fake({"--echo"}))); }).join();
  ASSERT_TRUE(*child) << (*child).error().message;
  auto echoed = run_sync(io, [](ChildProcess c) -> asio::awaitable<std::optional<std::string>> {
    auto in = c.take_stdin();
    auto out = c.take_stdout();
    co_await write_text(*in, "still here\n");
    std::string buf;
    auto l = co_await read_line(*out, buf);
    in.reset();
    co_await c.wait();
    co_return l;
  }(std::move(**child)), 2);
  EXPECT_EQ(echoed, "still here");
}

TEST_F(Process, StderrFloodWithInvalidUtf8ArrivesWhole) {
  auto o = fake({"--flood-stderr=20000", "--answer"});
  auto child = spawn(io.get_executor(), o);
  ASSERT_TRUE(child) << child.error().message;
  struct Seen {
    std::size_t lines = 0, broken = 0;
    std::optional<std::string> answer;
    ExitStatus status;
  };
  auto seen = run_sync(io, [](ChildProcess c) -> asio::awaitable<Seen> {
    Seen s;
    auto in = c.take_stdin();
    auto out = c.take_stdout();
    auto err = c.take_stderr();
    // Answer a request while the other stream floods; both are read at once, as a real
    // consumer must, or the child blocks on a full pipe.
    auto answer = [](asio::posix::stream_descriptor& i, asio::posix::stream_descriptor& reply,
                     Seen& r) -> asio::awaitable<void> {
      co_await write_text(i, R"({"jsonrpc":"2.0","id":7,"method":"m","params":{"a":1}})" "\n");
      std::string buf;
      r.answer = co_await read_line(reply, buf);
      i.close();
    };
    auto drain = [](asio::posix::stream_descriptor& e, Seen& r) -> asio::awaitable<void> {
      std::string buf;
      while (auto l = co_await read_line(e, buf)) {
        ++r.lines;
        if (l->find("\xff\xfe") != std::string::npos) ++r.broken;
      }
    };
    co_await (answer(*in, *out, s) && drain(*err, s));
    s.status = co_await c.wait();
    co_return s;
  }(std::move(*child)), 2);
  EXPECT_EQ(seen.lines, 20000u);
  EXPECT_EQ(seen.broken, 10000u);  // bytes pass through untouched
  EXPECT_EQ(seen.answer, R"({"id":7,"jsonrpc":"2.0","result":{"echo":{"a":1}}})");
  EXPECT_TRUE(seen.status.success()) << describe(seen.status);
}

// Run by ChildDiesWithItsParent in a process of its own: spawn, report, then vanish abruptly.
TEST(ProcessHelper, SpawnThenDieAbruptlyRole) {
  if (!std::getenv("BRELM_PROCESS_HELPER")) GTEST_SKIP() << "helper for ChildDiesWithItsParent";
  asio::io_context io;
  auto child = spawn(io.get_executor(), fake({"--ignore-sigterm", "--ignore-eof", "--silent"}));
  if (!child) ::_exit(3);
  std::string line = "child=" + std::to_string(child->pid()) + "\n";
  [[maybe_unused]] auto n = ::write(1, line.data(), line.size());
  ::_exit(0);  // no destructors: only the parent-death signal can end the child
}

TEST_F(Process, ChildDiesWithItsParent) {
  brelm::test::become_subreaper();
  SpawnOptions o;
  o.program = "/proc/self/exe";
  o.args = {"--gtest_filter=ProcessHelper.SpawnThenDieAbruptlyRole"};
  o.env = {{"BRELM_PROCESS_HELPER", "1"}, {"ASAN_OPTIONS", "detect_leaks=0"}};
  auto helper = spawn(io.get_executor(), o);
  ASSERT_TRUE(helper) << helper.error().message;
  auto child_pid = run_sync(io, [](ChildProcess h) -> asio::awaitable<pid_t> {
    auto out = h.take_stdout();
    std::string buf;
    pid_t found = 0;
    while (auto l = co_await read_line(*out, buf)) {
      if (l->rfind("child=", 0) == 0) found = std::stoi(l->substr(6));
    }
    co_await h.wait();
    co_return found;
  }(std::move(*helper)), 2);
  ASSERT_GT(child_pid, 0);
  auto st = brelm::test::reap_orphan(child_pid);
  ASSERT_TRUE(st) << "child survived its parent";
  EXPECT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == SIGKILL);
}

// ---- the process guard ----

SpawnOptions guarded(SpawnOptions o) {
  o.group_guard = BRELM_PROCESS_GUARD_PATH;
  return o;
}

// The processes of group `pgid` that still run.
std::vector<pid_t> live_members(pid_t pgid) {
  return brelm::test::processes_where([pgid](const brelm::test::ProcessStat& s) { return s.pgrp == pgid && !s.ended(); });
}

// Reaps every orphan that came back to us (we are a subreaper), waiting up to a minute.
void reap_all_orphans() {
  EXPECT_TRUE(brelm::test::eventually([] {
    int st;
    while (::waitpid(-1, &st, WNOHANG) > 0) {
    }
    return brelm::test::no_children_left();
  }));
}

TEST_F(Process, GuardedProgramRunsInTheGuardsGroupAndEndsWithItsStatus) {
  struct Case {
    std::vector<std::string> args;
    std::optional<int> code, signal;
  } cases[] = {
      {{"--print-info", "--exit-code=3"}, 3, std::nullopt},
      {{"--print-info", "--crash-after=1"}, std::nullopt, SIGABRT},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    auto child = spawn(io.get_executor(), guarded(fake(c.args)));
    ASSERT_TRUE(child) << child.error().message;
    const pid_t guard = child->pid();
    auto [info, status] = run_sync(io, [](ChildProcess p) -> asio::awaitable<std::pair<std::string, ExitStatus>> {
      auto in = p.take_stdin();
      auto out = p.take_stdout();
      std::string buf;
      auto line = co_await read_line(*out, buf);
      co_await write_text(*in, "one line\n");
      in.reset();  // end of input
      co_return std::pair{line.value_or(""), co_await p.wait()};
    }(std::move(*child)), 2);
    EXPECT_NE(field(info, "pid"), std::to_string(guard)) << "the program is not the guard: " << info;
    EXPECT_EQ(field(info, "pgid"), std::to_string(guard)) << "the guard leads the program's group";
    EXPECT_EQ(status.code, c.code);
    EXPECT_EQ(status.signal, c.signal);
  }
}

TEST_F(Process, GuardedStartFailuresNameTheReason) {
  struct Case {
    std::string program;
    std::filesystem::path guard;
    std::string expected;
  } cases[] = {
      {"/nonexistent/brelm-prog", BRELM_PROCESS_GUARD_PATH, "exec: No such file or directory"},
      {std::string(BRELM_SOURCE_DIR) + "/CMakeLists.txt", BRELM_PROCESS_GUARD_PATH, "exec: Permission denied"},
      {BRELM_FAKE_AGENT_PATH, "/nonexistent/brelm-process-guard", "process guard: No such file or directory"},
  };
  for (auto& c : cases) {
    SpawnOptions o;
    o.program = c.program;
    o.group_guard = c.guard;
    auto r = spawn(io.get_executor(), o);
    ASSERT_FALSE(r) << c.program;
    EXPECT_EQ(r.error().kind, SpawnError::Kind::ChildFailed) << r.error().message;
    EXPECT_NE(r.error().message.find(c.expected), std::string::npos) << r.error().message;
  }
}

TEST_F(Process, TerminatingAGuardedGroupKeepsTheGraceAndEndsTheTree) {
  brelm::test::become_subreaper();
  auto child = spawn(io.get_executor(), guarded(fake({"--grandchild", "--ignore-sigterm", "--ignore-eof", "--silent"})));
  ASSERT_TRUE(child) << child.error().message;
  const pid_t guard = child->pid();
  auto out = child->take_stdout();
  std::string buf;
  auto line = run_sync(io, read_line(*out, buf), 2);
  ASSERT_TRUE(line);
  pid_t grandchild = std::stoi(field(*line, "grandchild"));
  child->group().terminate(std::chrono::milliseconds(200));
  EXPECT_EQ(child->try_wait()->signal, SIGKILL) << "SIGTERM alone does not end the guard";
  EXPECT_TRUE(brelm::test::eventually([&] { return process_ended(grandchild) && live_members(guard).empty(); }));
  reap_all_orphans();  // the program and its child, orphaned when the guard ended
}

// The guard kills what its program left in the group before it ends itself: nothing is left
// even when the starter is gone before it could do that (here: our watch never runs meanwhile).
TEST_F(Process, GuardEndsTheRestOfItsGroupBeforeItEnds) {
  brelm::test::become_subreaper();
  auto child = spawn(io.get_executor(), guarded(fake({"--grandchild", "--silent"})));
  ASSERT_TRUE(child) << child.error().message;
  const pid_t guard = child->pid();
  auto out = child->take_stdout();
  std::string buf;
  auto line = run_sync(io, read_line(*out, buf), 2);  // the context stops again afterwards
  ASSERT_TRUE(line);
  const pid_t grandchild = std::stoi(field(*line, "grandchild"));
  child->take_stdin().reset();  // end of input: the program exits 0
  ASSERT_TRUE(brelm::test::eventually([&] { return process_ended(guard); }));
  EXPECT_TRUE(process_ended(grandchild)) << "the grandchild outlived the guard";
  EXPECT_EQ(child->try_wait()->code, 0);
  reap_all_orphans();
}

// Lines "key=value ..." of the program's output until `count` lines have come.
std::string read_lines(ChildProcess& child, int count, asio::io_context& io) {
  auto out = child.take_stdout();
  return run_sync(io, [](asio::posix::stream_descriptor& o, int n) -> asio::awaitable<std::string> {
    std::string buf, all;
    for (int i = 0; i < n; ++i) {
      auto line = co_await read_line(o, buf);
      if (!line) break;
      all += *line + " ";
    }
    co_return all;
  }(*out, count), 2);
}

std::vector<pid_t> values_of(const std::string& text, const std::string& key) {
  std::vector<pid_t> out;
  std::istringstream in(text);
  std::string word;
  while (in >> word) {
    if (word.rfind(key + "=", 0) == 0) out.push_back(std::stoi(word.substr(key.size() + 1)));
  }
  return out;
}

const std::vector<std::string> kEscapees{"--escapee=newgroup", "--escapee=session", "--escapee=daemon"};

// Whatever way a guarded program ends, nothing it started is left: not the child that stayed in
// the group, nor those that moved to a group or a session of their own, nor a daemon whose
// parent is gone.
TEST_F(Process, AGuardedProgramsEndEndsEveryProcessItStartedWhereverItWent) {
  struct Case {
    const char* what;
    std::function<void(ChildProcess&)> end;
    std::optional<int> code, signal;
  } cases[] = {
      {"the program exits", [](ChildProcess& c) { c.take_stdin().reset(); }, 0, std::nullopt},
      {"the child is killed", [](ChildProcess& c) { c.kill_group(); }, std::nullopt, SIGKILL},
      {"the child is terminated", [](ChildProcess& c) { c.group().terminate(std::chrono::milliseconds(200)); },
       std::nullopt, SIGTERM},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto args = kEscapees;
    args.insert(args.end(), {"--print-info", "--grandchild", "--silent"});
    auto child = spawn(io.get_executor(), guarded(fake(args)));
    ASSERT_TRUE(child) << child.error().message;
    const std::string text = read_lines(*child, 5, io);
    auto started = values_of(text, "escapee");
    ASSERT_EQ(started.size(), 3u) << text;
    started.push_back(values_of(text, "grandchild").at(0));
    started.push_back(values_of(text, "pid").at(0));
    for (pid_t pid : started) ASSERT_FALSE(process_ended(pid)) << text;
    c.end(*child);
    ASSERT_TRUE(brelm::test::eventually([&] { return child->try_wait().has_value(); }));
    for (pid_t pid : started) EXPECT_TRUE(process_ended(pid)) << "process " << pid << " outlived the guard: " << text;
    EXPECT_EQ(child->try_wait()->code, c.code);
    EXPECT_EQ(child->try_wait()->signal, c.signal);
  }
}

// A program that hands over to a daemon: exit status 0 keeps the daemon (in the group or in a
// session of its own) running under the guard, which ends it when the child is killed. Any other
// exit ends it at once, as does a hand-over that left nothing behind.
TEST_F(Process, AHandedOverDaemonLivesUntilTheChildIsKilled) {
  struct Case {
    std::string daemon;
    int exit_code;
    bool kept;
  } cases[] = {
      {"--grandchild", 0, true},
      {"--escapee=daemon", 0, true},
      {"--escapee=session", 0, true},
      {"--escapee=daemon", 3, false},
      {"", 0, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.daemon + " exit " + std::to_string(c.exit_code));
    std::vector<std::string> args{"--print-info", "--exit-at-once", "--exit-code=" + std::to_string(c.exit_code)};
    if (!c.daemon.empty()) args.insert(args.begin(), c.daemon);
    auto o = guarded(fake(args));
    o.hand_over = true;
    auto child = spawn(io.get_executor(), o);
    ASSERT_TRUE(child) << child.error().message;
    const std::string text = read_lines(*child, c.daemon.empty() ? 1 : 2, io);
    const pid_t program = values_of(text, "pid").at(0);
    ASSERT_TRUE(brelm::test::eventually([&] { return process_ended(program); })) << text;
    if (c.daemon.empty()) {
      ASSERT_TRUE(brelm::test::eventually([&] { return child->try_wait().has_value(); }));
      EXPECT_EQ(child->try_wait()->code, 0) << "nothing was handed over";
      continue;
    }
    auto daemons = values_of(text, c.daemon == "--grandchild" ? "grandchild" : "escapee");
    ASSERT_EQ(daemons.size(), 1u) << text;
    const pid_t daemon = daemons[0];
    if (!c.kept) {
      ASSERT_TRUE(brelm::test::eventually([&] { return child->try_wait().has_value(); }));
      EXPECT_EQ(child->try_wait()->code, c.exit_code);
      EXPECT_TRUE(process_ended(daemon));
      continue;
    }
    EXPECT_FALSE(process_ended(daemon)) << "the daemon did not survive the hand-over";
    EXPECT_FALSE(child->try_wait().has_value()) << "the guard keeps watch while the daemon runs";
    child->kill_group();
    EXPECT_TRUE(process_ended(daemon)) << "the daemon outlived the killed child";
    EXPECT_EQ(child->try_wait()->signal, SIGKILL);
  }
}

// The end signal may reach the guard before it has run since the program's hand-over (a busy
// machine): it then learns both at once. The child still ends as killed, with the daemon, not as
// a program that exited 0 on its own. The guard is starved here: idle priority, on one processor
// beside a spinning thread, until the end has been asked for.
TEST_F(Process, AnEndAskedBeforeTheGuardSawTheHandOverStillKills) {
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "needs two processors";
  int busy_cpu = -1;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &allowed)) busy_cpu = i;
  }
  cpu_set_t busy, rest = allowed;
  CPU_ZERO(&busy);
  CPU_SET(busy_cpu, &busy);
  CPU_CLR(busy_cpu, &rest);
  ASSERT_EQ(::sched_setaffinity(0, sizeof rest, &rest), 0);

  auto o = guarded(fake({"--escapee=session", "--print-info", "--silent"}));
  o.hand_over = true;
  auto child = spawn(io.get_executor(), o);
  ASSERT_TRUE(child) << child.error().message;
  const std::string text = read_lines(*child, 2, io);
  const pid_t program = values_of(text, "pid").at(0);
  const pid_t daemon = values_of(text, "escapee").at(0);

  std::atomic<bool> spin{true};
  std::thread spinner([&] {
    ::sched_setaffinity(0, sizeof busy, &busy);
    while (spin.load(std::memory_order_relaxed)) {
    }
  });
  const sched_param idle{};
  ASSERT_EQ(::sched_setscheduler(child->pid(), SCHED_IDLE, &idle), 0);
  ASSERT_EQ(::sched_setaffinity(child->pid(), sizeof busy, &busy), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the guard sleeps, waiting for signals
  child->take_stdin().reset();                                   // the program exits 0: it hands over
  // Watched closely, so that the guard has as little time as it can between the two.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!process_ended(program) && std::chrono::steady_clock::now() < deadline) {
  }
  ASSERT_TRUE(process_ended(program)) << text;
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    spin = false;
  });
  child->kill_group();
  release.join();
  spinner.join();
  ::sched_setaffinity(0, sizeof allowed, &allowed);
  EXPECT_TRUE(process_ended(daemon)) << "the daemon outlived the killed child";
  ASSERT_TRUE(child->try_wait());
  EXPECT_EQ(child->try_wait()->signal, SIGKILL) << describe(*child->try_wait());
}

// Every spawn runs under the default guard unless it asks not to.
TEST_F(Process, SpawnsRunUnderTheDefaultGuard) {
  brelm::platform::set_default_process_guard(std::filesystem::path(BRELM_PROCESS_GUARD_PATH));
  for (bool unguarded : {false, true}) {
    SCOPED_TRACE(unguarded);
    auto o = fake({"--print-info", "--silent"});
    o.unguarded = unguarded;
    auto child = spawn(io.get_executor(), o);
    ASSERT_TRUE(child) << child.error().message;
    const std::string text = read_lines(*child, 1, io);
    EXPECT_EQ(values_of(text, "pid").at(0) == child->pid(), unguarded) << text;
    EXPECT_EQ(values_of(text, "pgid").at(0), child->pid()) << text;
    child->kill_group();
  }
  brelm::platform::set_default_process_guard(std::nullopt);
}

TEST_F(Process, FindsTheGuardInAFolder) {
  EXPECT_EQ(brelm::platform::find_process_guard(std::filesystem::path(BRELM_PROCESS_GUARD_PATH).parent_path()),
            std::filesystem::path(BRELM_PROCESS_GUARD_PATH));
  EXPECT_EQ(brelm::platform::find_process_guard(BRELM_SOURCE_DIR), std::nullopt);
}

// Run by GuardedTreeDiesWithItsStarterEvenBySigkill in a process of its own: start an agent
// through a wrapper shell under the guard, report the pids, then die by SIGKILL.
TEST(ProcessHelper, SpawnGuardedWrapperThenGetKilledRole) {
  if (!std::getenv("BRELM_PROCESS_HELPER")) GTEST_SKIP() << "helper for GuardedTreeDiesWithItsStarterEvenBySigkill";
  asio::io_context io;
  SpawnOptions o;
  o.program = "/bin/sh";
  // Not `exec`: the shell stays, so the agent is a grandchild of the guard, as with npx.
  o.args = {"-c", "\"$0\" \"$@\"; exit $?", BRELM_FAKE_AGENT_PATH, "--print-info", "--grandchild", "--ignore-sigterm",
            "--ignore-eof", "--silent", "--escapee=session", "--escapee=daemon"};
  o.group_guard = std::getenv("BRELM_HELPER_GUARD");
  // Handed over: the program has ended, its daemons run on under the guard.
  const bool hand_over = std::getenv("BRELM_HELPER_HAND_OVER") != nullptr;
  if (hand_over) {
    o.program = BRELM_FAKE_AGENT_PATH;
    o.args = {"--print-info", "--grandchild", "--escapee=session", "--escapee=daemon", "--exit-at-once"};
    o.hand_over = true;
  }
  auto child = spawn(io.get_executor(), o);
  if (!child) ::_exit(3);
  auto out = child->take_stdout();
  std::string text = "guard=" + std::to_string(child->pid()) + "\n";
  std::array<char, 512> buf{};
  for (int lines = 0; lines < 4;) {
    boost::system::error_code ec;
    auto n = out->read_some(asio::buffer(buf), ec);
    if (ec) ::_exit(4);
    for (std::size_t i = 0; i < n; ++i) lines += buf[i] == '\n';
    text.append(buf.data(), n);
  }
  [[maybe_unused]] auto w = ::write(1, text.data(), text.size());
  ::kill(::getpid(), SIGKILL);  // no destructor, no handler: only the guard can end the tree
}

TEST_F(Process, GuardedTreeDiesWithItsStarterEvenBySigkill) {
  brelm::test::become_subreaper();  // orphans of the killed helper come back to us to be checked
  for (bool hand_over : {false, true}) {
  SCOPED_TRACE(hand_over ? "handed over to daemons" : "through a wrapper");
  SpawnOptions o;
  o.program = "/proc/self/exe";
  o.args = {"--gtest_filter=ProcessHelper.SpawnGuardedWrapperThenGetKilledRole"};
  o.env = {{"BRELM_PROCESS_HELPER", "1"}, {"BRELM_HELPER_GUARD", BRELM_PROCESS_GUARD_PATH},
           {"ASAN_OPTIONS", "detect_leaks=0"}};
  if (hand_over) o.env["BRELM_HELPER_HAND_OVER"] = "1";
  o.unguarded = true;  // the helper is the starter that dies
  auto helper = spawn(io.get_executor(), o);
  ASSERT_TRUE(helper) << helper.error().message;
  auto [text, status] = run_sync(io, [](ChildProcess h) -> asio::awaitable<std::pair<std::string, ExitStatus>> {
    auto out = h.take_stdout();
    std::string buf, all;
    while (auto l = co_await read_line(*out, buf)) all += *l + " ";
    co_return std::pair{all, co_await h.wait()};
  }(std::move(*helper)), 2);
  ASSERT_EQ(status.signal, SIGKILL) << text;
  const pid_t guard = std::stoi(field(text, "guard"));
  const pid_t agent = std::stoi(field(text, "pid"));
  const pid_t grandchild = std::stoi(field(text, "grandchild"));
  auto escapees = values_of(text, "escapee");
  ASSERT_EQ(escapees.size(), 2u) << text;
  for (pid_t pid : {agent, grandchild, guard, escapees[0], escapees[1]}) {
    EXPECT_TRUE(brelm::test::eventually([&] { return process_ended(pid); })) << "process " << pid << " outlived the killed starter";
  }
  EXPECT_TRUE(live_members(guard).empty());
  reap_all_orphans();
  }
}

}  // namespace
