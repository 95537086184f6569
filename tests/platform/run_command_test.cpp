/*
 * Tests for run_command, which spawns a program with an exact argument list, environment,
 * directory and time limit, and returns its exit code and both output streams as bytes, with text
 * views that replace invalid UTF-8. Most tests build a /bin/sh script through sh, run it to
 * completion with run_sync and check the result or the RunCommandError kind. Later tests cover the
 * kept-tail cut of long output, killing of backgrounded children, detail::race_time_limit on
 * hand-made awaitables, and the command_line and decode_utf8_lossy helpers.
 */
#include "../support/run_sync.hpp"
#include "../support/eventually.hpp"
#include "../support/process_state.hpp"
#include "../support/temp_dir.hpp"
#include <platform/run_command.hpp>
#include <platform/text.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <signal.h>
#include <stdlib.h>

namespace {

namespace fs = std::filesystem;
using namespace brelm::platform;
using namespace std::chrono_literals;


// Wraps a script as /bin/sh -c script, with 60 s as the default limit.
CommandSpec sh(std::string script, std::chrono::milliseconds limit = 60s) {
  CommandSpec s;
  s.program = "/bin/sh";
  s.args = {"-c", std::move(script)};
  // The environment is replaced, not merged, so the child sees only PATH unless a test adds more;
  // the environment test checks that HOME is absent.
  s.env = {{"PATH", "/usr/bin:/bin"}};
  s.time_limit = limit;
  return s;
}

TEST(RunCommand, CapturesBothStreamsAndTheExitCode) {
  auto r = brelm::test::run_sync(run_command(sh("printf 'out'; printf 'err' >&2; exit 3")));
  ASSERT_TRUE(r) << r.error().detail;
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->success());
  EXPECT_EQ(r->stdout_bytes, "out");
  EXPECT_EQ(r->stderr_bytes, "err");

  auto ok = brelm::test::run_sync(run_command(sh("exit 0")));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->success());
  EXPECT_TRUE(ok->stdout_bytes.empty());
}

TEST(RunCommand, ArgumentsAreNeverInterpretedByAShell) {
  CommandSpec s;
  s.program = "/bin/echo";
  // /bin/echo joins its arguments with single spaces, so the expected line shows that the quotes,
  // $HOME, the semicolon and the backquotes all reach the program unexpanded.
  s.args = {"a b", "$HOME", "; rm -rf /", "`id`"};
  s.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", "/nowhere"}};
  auto r = brelm::test::run_sync(run_command(s));
  ASSERT_TRUE(r) << r.error().detail;
  EXPECT_EQ(r->stdout_bytes, "a b $HOME ; rm -rf / `id`\n");
}

TEST(RunCommand, ChildGetsExactlyTheGivenEnvironmentAndDirectory) {
  const brelm::test::TempDir tmp("brelm-run");
  const fs::path dir = tmp.path();
  auto spec = sh("env; pwd");
  spec.env["ONLY_THIS"] = "yes";
  spec.cwd = dir;
  auto r = brelm::test::run_sync(run_command(spec));
  ASSERT_TRUE(r) << r.error().detail;
  std::istringstream lines(r->stdout_bytes);
  std::string line, last;
  std::map<std::string, std::string> seen;
  while (std::getline(lines, line)) {
    last = line;
    if (auto eq = line.find('='); eq != std::string::npos) seen[line.substr(0, eq)] = line.substr(eq + 1);
  }
  EXPECT_EQ(seen["ONLY_THIS"], "yes");
  EXPECT_EQ(seen.count("HOME"), 0u);
  // pwd prints last, so the final line is the working directory; it is compared with the canonical
  // path so that a symlinked temporary root still matches.
  EXPECT_EQ(fs::path(last), fs::canonical(dir));
}

TEST(RunCommand, ProgramLookedUpOnTheGivenPath) {
  CommandSpec s;
  s.program = "echo";
  s.args = {"hi"};
  s.env = {{"PATH", "/usr/bin:/bin"}};
  auto r = brelm::test::run_sync(run_command(s));
  ASSERT_TRUE(r) << r.error().detail;
  EXPECT_EQ(r->stdout_bytes, "hi\n");

  // Lookup uses the spec's own PATH, so with only a missing folder on it, "echo" is not found and
  // the spawn fails with a non-empty detail.
  s.env = {{"PATH", "/nonexistent"}};
  auto missing = brelm::test::run_sync(run_command(s));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, RunCommandError::Kind::SpawnFailed);
  EXPECT_FALSE(missing.error().detail.empty());
}

TEST(RunCommand, InvalidUtf8IsReplacedNotDropped) {
  // Octal 377 is a lone 0xFF byte, and 303 is a lead byte followed by '(' rather than a
  // continuation; each becomes one U+FFFD in the text view, while the byte fields stay raw.
  auto r = brelm::test::run_sync(run_command(sh(R"(printf 'a\377b\303(c' >&2; printf '\344\275\240ok')")));
  ASSERT_TRUE(r) << r.error().detail;
  EXPECT_EQ(r->stderr_bytes, "a\xff" "b\xc3(c");
  EXPECT_EQ(r->stderr_text(), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD(c");
  EXPECT_EQ(r->stdout_text(), "你ok");
}

TEST(RunCommand, LargeOutputOnBothStreams) {
  // Five megabytes over both pipes far exceeds a pipe's buffer, so the child only finishes if both
  // streams are drained while it runs.
  auto r = brelm::test::run_sync(run_command(sh("head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2")));
  ASSERT_TRUE(r) << r.error().detail;
  EXPECT_EQ(r->stdout_bytes.size(), 3000000u);
  EXPECT_EQ(r->stderr_bytes.size(), 2000000u);
}

// A run that keeps only the end of its output: a flood costs no more memory than the tail, and
// what is shown says that the start was dropped. The tail starts at a line start: a line the cut
// would split goes whole, so no end of a secret is kept without the words that name it.
TEST(RunCommand, KeptTailsBoundAFloodAndSayItWasCut) {
  // Stdout is 3000000 'o' bytes followed by "\nlast\n". A 1000-byte tail would begin inside the
  // 'o' line, so that line and its newline go: 3000001 bytes dropped and "last\n" kept. Stderr
  // works the same way: 2000000 'e' bytes plus the newline are dropped, leaving the 6 bytes of
  // 你end.
  auto spec = sh("head -c 3000000 /dev/zero | tr '\\0' o; printf '\\nlast\\n'; "
                 "head -c 2000000 /dev/zero | tr '\\0' e >&2; printf '\\n\\344\\275\\240end' >&2");
  spec.keep_stdout_tail = 1000;
  spec.keep_stderr_tail = 8;
  auto r = brelm::test::run_sync(run_command(std::move(spec)));
  ASSERT_TRUE(r) << r.error().detail;
  EXPECT_EQ(r->stdout_bytes, "last\n");
  EXPECT_EQ(r->stdout_dropped, 3000001u);
  EXPECT_EQ(r->stderr_bytes, "\xe4\xbd\xa0" "end");
  EXPECT_EQ(r->stderr_shown(), "…（输出过长，已省略前 2000001 字节）你end");
  auto whole = brelm::test::run_sync(run_command(sh("printf 'short' >&2")));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->stderr_shown(), "short");
}

// npm's error output cut to its tail: a secret whose line straddles the cut is not shown in part,
// whether the line ends in the tail or runs on to the end without a line end.
TEST(RunCommand, AKeptTailNeverStartsInsideALine) {
  struct Case {
    const char* name;
    std::string script;
    std::string kept;
    std::size_t dropped;
    std::size_t keep = 30;
  };
  const std::string noise = "head -c 150000 /dev/zero | tr '\\0' '\\n'; ";
  // Noise is 150000 newlines. In case one, the 21-byte prefix, 17-byte token and newline make 39
  // bytes, and the 30-byte tail would start inside that line. In case two the tail starts exactly
  // at a line start. In case three the 28-byte unended line is dropped entirely. In case four,
  // 70000 'x' bytes run straight into the 24-byte token line.
  const std::vector<Case> cases = {
      {"a line across the cut goes whole",
       noise + "printf 'npm error auth token=Zq8pW3xK7mN2vB5cQ\\nnpm error end\\n' >&2", "npm error end\n",
       150000u + 39u},
      {"a line cut at its start stays", noise + "printf 'ab\\ncd\\n' >&2", "ab\ncd\n", 150000u, 6},
      {"an unended line across the cut goes whole", noise + "printf 'auth token=Zq8pW3xK7mN2vB5cQ' >&2", "",
       150000u + 28u, 20},
      {"a line longer than the tail goes whole",
       "head -c 70000 /dev/zero | tr '\\0' x >&2; printf 'token=Zq8pW3xK7mN2vB5cQ\\nend\\n' >&2", "end\n",
       70000u + 24u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The braces send the noise, which the script writes to stdout, to stderr as well, so every
    // case cuts a single stream.
    auto spec = sh("{ " + c.script + "; } >&2");
    spec.keep_stderr_tail = c.keep;
    auto r = brelm::test::run_sync(run_command(std::move(spec)));
    ASSERT_TRUE(r) << r.error().detail;
    EXPECT_EQ(r->stderr_bytes, c.kept);
    EXPECT_EQ(r->stderr_dropped, c.dropped);
    // Whatever is dropped, no trailing piece of the token may appear in the shown text.
    EXPECT_EQ(r->stderr_shown().find("mN2vB5cQ"), std::string::npos);
  }
}

TEST(RunCommand, TimeLimitKillsTheWholeGroup) {
  const brelm::test::TempDir tmp("run_command");
  const fs::path pid_file = tmp / "pid";
  // The backgrounded sleep writes its pid, and wait keeps the shell alive past the 500 ms limit.
  // The later check that this grandchild ended shows the kill reached the whole group, not just
  // the shell.
  auto r = brelm::test::run_sync(run_command(
      sh("sleep 300 & echo $! > '" + pid_file.string() + "'; wait", 500ms)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RunCommandError::Kind::TimedOut);
  EXPECT_EQ(r.error().detail, "timed out after 500 ms");
  int pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(brelm::test::eventually([&] { return brelm::test::process_ended(pid); }));
}

TEST(RunCommand, AGrandchildHoldingThePipesDoesNotHoldTheResult) {
  const brelm::test::TempDir tmp("run_command");
  const fs::path pid_file = tmp / "pid";
  // The leader ends at once; the sleeper keeps stdout open. The 120 s limit is never reached.
  auto r = brelm::test::run_sync(run_command(
      sh("sleep 300 & echo $! > '" + pid_file.string() + "'; echo done", 120s)));
  ASSERT_TRUE(r) << r.error().detail;
  EXPECT_EQ(r->stdout_bytes, "done\n");
  int pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(brelm::test::eventually([&] { return brelm::test::process_ended(pid); }));
}

// A failed read or wait ends the run at once as what it is; only the limit gives TimedOut.
TEST(RunCommand, FailuresEndTheRunAtOnceAsThemselves) {
  using RunKind = RunCommandError::Kind;
  auto pipe_error = []() -> boost::asio::awaitable<ExitStatus> {
    throw boost::system::system_error(make_error_code(boost::system::errc::io_error));
    // The co_return makes the lambda a coroutine, so the throw happens when it is awaited rather
    // than when it is called.
    co_return ExitStatus{};
  };
  auto status = [](ExitStatus s) -> boost::asio::awaitable<ExitStatus> { co_return s; };
  auto never = []() -> boost::asio::awaitable<ExitStatus> {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
    co_await t.async_wait(boost::asio::use_awaitable);
    co_return ExitStatus{};
  };
  // The failing cases get a limit no test run waits out.
  auto r = brelm::test::run_sync(brelm::platform::detail::race_time_limit(pipe_error(), std::chrono::hours(1)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RunKind::WaitFailed);
  EXPECT_NE(r.error().detail.find("Input/output error"), std::string::npos) << r.error().detail;

  // An ExitStatus built with no arguments is not taken as success; it is reported as WaitFailed.
  r = brelm::test::run_sync(brelm::platform::detail::race_time_limit(status(ExitStatus{}), std::chrono::hours(1)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RunKind::WaitFailed);

  // A status carrying signal 9 and no exit code is a result, not an error; the signal is passed
  // through as it is.
  r = brelm::test::run_sync(brelm::platform::detail::race_time_limit(status(ExitStatus{std::nullopt, 9}), std::chrono::hours(1)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->signal, 9);

  // Only the timer winning the race gives TimedOut, and the detail states the limit in
  // milliseconds.
  r = brelm::test::run_sync(brelm::platform::detail::race_time_limit(never(), 50ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RunKind::TimedOut);
  EXPECT_EQ(r.error().detail, "timed out after 50 ms");
}

TEST(RunCommand, CommandLineText) {
  // Empty arguments still leave the separating space after the program.
  EXPECT_EQ(command_line("npm", {}), "npm ");
  EXPECT_EQ(command_line("npm", {"install", "-g", "x"}), "npm install -g x");
}

TEST(RunCommand, DecodeUtf8Lossy) {
  struct Case {
    std::string in, out;
  };
  const std::string R = "\xEF\xBF\xBD";
  for (const Case& c : {
           Case{"", ""},
           Case{"plain", "plain"},
           Case{"中文", "中文"},
           Case{"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
           Case{"\x80", R},
           Case{"a\xC3", "a" + R},                   // truncated at the end
           Case{"\xE4\xBD", R},                      // one replacement for the valid prefix
           Case{"\xE4\xBDx", R + "x"},
           Case{"\xC0\xAF", R + R},                  // overlong lead
           Case{"\xED\xA0\x80", R + R + R},          // surrogate
           Case{"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
           Case{"\xFF\xFE", R + R},
       }) {
    EXPECT_EQ(decode_utf8_lossy(c.in), c.out) << c.in;
  }
}

}  // namespace
