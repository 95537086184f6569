/*
 * Tests how the system process table finds, names and ends processes. runs_program decides from a
 * ProcessEntry (pid, executable name, argv) whether it runs a named program, checked against a
 * table of cases. The OwnChild fixture starts a uniquely named copy of sleep, or a node script,
 * with fork and execv. It then polls own_processes and own_process until the child's entry shows.
 * TearDown kills and reaps each child still on the list; a test that has reaped its child clears
 * the list first.
 */
#include <platform/process_table.hpp>

#include "../support/eventually.hpp"
#include "../support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using brelm::platform::ProcessEntry;
using brelm::platform::runs_program;
using brelm::platform::system_process_table;

namespace {

TEST(RunsProgram, MatchesExecutableOrScriptExactlyNeverBySubstring) {
  struct Case {
    ProcessEntry entry;
    const char* name;
    bool expected;
  };
  // As the cases show, an exact executable name or argv[0] base name matches. Under node or
  // python, a script argument whose base name is the name plus .js or .py also matches. A
  // prefix-sharing name, a .ts script, a look-alike interpreter such as pythonista, a name that is
  // only an argument of the script, and an empty name never match.
  const std::vector<Case> cases = {
      {{1, "brelm-lanproxy", {"/opt/x/brelm-lanproxy", "-p", "1"}}, "brelm-lanproxy", true},
      {{1, "", {"/opt/x/brelm-lanproxy"}}, "brelm-lanproxy", true},  // exe unreadable, argv[0] counts
      {{1, "brelm-lanproxy-old", {"brelm-lanproxy-old"}}, "brelm-lanproxy", false},
      {{1, "vim", {"vim", "notes/brelm-lanproxy"}}, "brelm-lanproxy", false},  // not an interpreter
      {{1, "grep", {"grep", "mcp-proxy"}}, "mcp-proxy", false},
      {{1, "node", {"node", "/usr/lib/node_modules/.bin/mcp-proxy", "--port", "1"}}, "mcp-proxy", true},
      {{1, "node", {"node", "--max-old-space-size=64", "/x/mcp-proxy.js"}}, "mcp-proxy", true},
      {{1, "node", {"node", "/x/mcp-proxy.ts"}}, "mcp-proxy", false},
      {{1, "node", {"node", "/x/other.js", "mcp-proxy"}}, "mcp-proxy", false},  // an argument of the script
      {{1, "python3.11", {"python3", "/x/mcp-proxy.py"}}, "mcp-proxy", true},
      {{1, "pythonista", {"pythonista", "/x/mcp-proxy.py"}}, "mcp-proxy", false},
      {{1, "node", {"node"}}, "mcp-proxy", false},
      {{1, "node", {"node", "x"}}, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runs_program(c.entry, c.name), c.expected)
        << c.name << " vs " << c.entry.exe_name << " " << (c.entry.argv.empty() ? "" : c.entry.argv.back());
  }
}

// A child running a uniquely named copy of sleep, so that no other process can match it.
class OwnChild : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    // The pid in the name keeps copies made by concurrent test processes apart, so only this child
    // can match it.
    name_ = "brelm-probe-" + std::to_string(::getpid());
    fs::copy_file("/bin/sleep", dir_ / name_, fs::copy_options::overwrite_existing);
    // Gives the owner read, write and execute on the copy, so execv can run it.
    fs::permissions(dir_ / name_, fs::perms::owner_all);
  }
  void TearDown() override {
    for (pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  pid_t start(std::vector<std::string> argv) {
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    pid_t pid = ::fork();
    // In the child, execv replaces the test image. If it fails, _exit(127) ends the child without
    // running the copied test's destructors.
    if (pid == 0) {
      ::execv(raw[0], raw.data());
      ::_exit(127);
    }
    children_.push_back(pid);
    return pid;
  }
  bool listed(pid_t pid) {
    // True only when the pid is listed and runs_program matches it against this fixture's unique
    // name, so a pid running some other program does not count.
    auto all = system_process_table()->own_processes();
    return std::any_of(all.begin(), all.end(), [&](const ProcessEntry& e) {
      return e.pid == static_cast<std::uint32_t>(pid) && runs_program(e, name_);
    });
  }
  brelm::test::TempDir tmp_{"brelm-proc"};
  fs::path dir_;
  std::string name_;
  std::vector<pid_t> children_;
};

TEST_F(OwnChild, IsListedWithItsExecutableNameAndNeverThisProcess) {
  pid_t pid = start({(dir_ / name_).string(), "60"});
  ASSERT_TRUE(brelm::test::eventually([&] { return listed(pid); }));
  // Midway through exec the new executable shows before the new arguments do: wait for both.
  const std::vector<std::string> argv{(dir_ / name_).string(), "60"};
  std::optional<ProcessEntry> entry;
  EXPECT_TRUE(brelm::test::eventually([&] {
    entry = system_process_table()->own_process(static_cast<std::uint32_t>(pid));
    return entry && entry->argv == argv;
  }));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->exe_name, name_);
  EXPECT_EQ(entry->argv, argv);
  // The calling process is left out both by pid lookup and in the full listing.
  EXPECT_FALSE(system_process_table()->own_process(static_cast<std::uint32_t>(::getpid())));
  for (const auto& e : system_process_table()->own_processes()) {
    EXPECT_NE(e.pid, static_cast<std::uint32_t>(::getpid()));
  }
}

TEST_F(OwnChild, IsEndedOnlyWhenItStillRunsTheNamedProgram) {
  pid_t pid = start({(dir_ / name_).string(), "60"});
  ASSERT_TRUE(brelm::test::eventually([&] { return listed(pid); }));
  auto table = system_process_table();
  // With a name the pid does not run, terminate_program returns false and leaves the child
  // running, as the next check shows.
  EXPECT_FALSE(table->terminate_program(static_cast<std::uint32_t>(pid), "brelm-file-server", 100));
  EXPECT_TRUE(listed(pid));
  // With the matching name it ends the child. waitpid then reaps it here, and WIFSIGNALED shows
  // that a signal ended it.
  EXPECT_TRUE(table->terminate_program(static_cast<std::uint32_t>(pid), name_, 5000));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  // The child is already reaped, so clearing the list keeps TearDown from killing and waiting on a
  // pid that may since belong to another process.
  children_.clear();
}

TEST_F(OwnChild, ScriptRunByNodeIsFoundByItsScriptName) {
  auto node = fs::path("/usr/bin/node");
  // The test is skipped where node is not at /usr/bin/node.
  if (!fs::exists(node)) GTEST_SKIP() << "node is not installed";
  auto script = dir_ / (name_ + ".js");
  // The temporary ofstream flushes and closes at the end of the statement, before node starts. The
  // script keeps node alive for a minute.
  std::ofstream(script) << "setTimeout(() => {}, 60000);\n";
  pid_t pid = start({node.string(), script.string()});
  // The entry's executable is node, so only a match on the script's base name without .js can find
  // it.
  EXPECT_TRUE(brelm::test::eventually([&] { return listed(pid); }));
}

}  // namespace
