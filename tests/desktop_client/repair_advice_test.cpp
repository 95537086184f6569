// What the user is told to do about a file or folder of the program's that it cannot use.
#include <desktop_client/shell/repair_advice.hpp>

#include "../support/ordinary_user.hpp"
#include "../support/test_role.hpp"
#include "../support/temp_dir.hpp"

#include <platform/text.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using brelm::desktop_client::shell::repair_advice;
using brelm::desktop_client::shell::shell_quote;

TEST(RepairAdvice, SaysWhatIsWrongAndTheCommandThatMendsIt) {
  brelm::test::TempDir tmp;
  const fs::path own = tmp.path() / "own folder";
  struct Case {
    std::string what;
    std::function<void()> plant;
    fs::path path;
    bool folder;
    std::optional<std::pair<std::string, std::string>> advice;  // what, command
    bool root_only = false;
  };
  const fs::path file = own / "store.bin";
  const fs::path sub = own / "logs";
  const std::vector<Case> cases = {
      {"a usable file", [&] { std::ofstream(file) << "x"; }, file, false, std::nullopt},
      {"a file of mode 000",
       [&] {
         std::ofstream(file) << "x";
         fs::permissions(file, fs::perms::none, fs::perm_options::replace);
       },
       file, false, std::pair{file.string() + " 的权限为 000", "chmod 600 '" + file.string() + "'"}},
      {"a folder of mode 000",
       [&] {
         fs::create_directory(sub);
         fs::permissions(sub, fs::perms::none, fs::perm_options::replace);
       },
       sub, true, std::pair{sub.string() + " 的权限为 000", "chmod 700 '" + sub.string() + "'"}},
      {"a file where a folder belongs", [&] { std::ofstream(sub) << "x"; }, sub, true,
       std::pair{sub.string() + " 不是文件夹", "mv '" + sub.string() + "' '" + sub.string() + ".old'"}},
      {"a folder where a file belongs", [&] { fs::create_directory(file); }, file, false,
       std::pair{file.string() + " 是文件夹", "mv '" + file.string() + "' '" + file.string() + ".old'"}},
      {"a link to a folder where a folder belongs", [&] { fs::create_directory_symlink(tmp.path(), sub); }, sub, true,
       std::nullopt},
      {"nothing there, in a usable folder", [] {}, sub / "deeper", true, std::nullopt},
      // Root is never the program's user: no advice gives a folder to root (here nobody's, made by
      // root, as a run with sudo against the user's home would find it).
      {"root, and a folder of another user's",
       [&] {
         fs::create_directory(sub);
         ASSERT_EQ(::chown(sub.c_str(), 65534, 65534), 0);
       },
       sub / "brelm-agent.log.2026-01-01", false, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.root_only && ::geteuid() != 0) continue;
    std::error_code ec;
    fs::permissions(own, fs::perms::owner_all, fs::perm_options::add, ec);
    if (fs::exists(sub)) fs::permissions(sub, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(own, ec);
    fs::create_directories(own);
    c.plant();
    if (HasFatalFailure()) return;
    const auto got = repair_advice(c.path, c.folder, own);
    if (!c.advice) {
      EXPECT_FALSE(got) << got->what << " / " << got->command;
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->what, c.advice->first);
    EXPECT_EQ(got->command, c.advice->second);
  }
  std::error_code ec;
  fs::permissions(sub, fs::perms::owner_all, fs::perm_options::add, ec);  // for the folder's removal
}

TEST(RepairAdvice, QuotesForAShell) {
  EXPECT_EQ(shell_quote("/home/a b/x"), "'/home/a b/x'");
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(shell_quote("$(rm -rf ~)`x`"), "'$(rm -rf ~)`x`'");
  EXPECT_EQ(shell_quote(""), "''");
}

// A path that cannot be shown as it stands (a line break, a tab, a bidirectional control, a
// line separator, a byte that is no UTF-8) is written as $'…': one line, shown unchanged by the
// log's escaping, that bash reads back as the very same bytes.
TEST(RepairAdvice, APathThatCannotBeShownIsQuotedSoThatBashNamesTheSamePath) {
  const std::vector<std::string> paths = {
      "/home/a/line\nbreak", "/home/a/tab\there", "/home/a/\u202eevil.txt", "/home/a/\xff\xfe-bytes",
      "/home/a/sep\u2028x", "/home/a/it's \\ odd\n", "/home/a/\x1b[31mred", "/home/a/中文 ok\n",
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(brelm::platform::escape_for_log(path));
    const std::string quoted = shell_quote(path);
    EXPECT_TRUE(quoted.starts_with("$'")) << quoted;
    EXPECT_EQ(brelm::platform::escape_for_log(quoted), quoted);
    EXPECT_TRUE(brelm::platform::is_valid_utf8(quoted));
    EXPECT_EQ(quoted.find('\n'), std::string::npos);
    // bash, given the command line as the banner shows it, prints the path itself.
    const std::string script = "printf %s " + quoted;
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::dup2(out[1], 1);
      ::execl("/bin/bash", "bash", "-c", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string got;
    char buf[256];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(got, path);
  }
}

// As the user after an older version's run with sudo: a folder of the program's that root holds
// is mended by one command that names every place of the program's that root holds (and none of
// the user's own); a store file reached through a link into a folder of root's gets a chown of that
// one file, never of the folder around it.
TEST(RepairAdvice, AsTheUserAfterARunWithSudo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to leave root's files";
  brelm::test::TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const fs::path home = tmp.path() / "home";
  const fs::path data = home / "data" / "com.brelm.agent-desktop-client";
  const fs::path cache = home / "cache" / "com.brelm.agent-desktop-client";
  const fs::path state = home / "state" / "brelm-agent";
  const fs::path roots = tmp.path() / "roots";
  for (const auto& dir : {data, cache, state, roots, home / "config"}) fs::create_directories(dir);
  for (const auto& e : fs::recursive_directory_iterator(home)) {
    ASSERT_EQ(::chown(e.path().c_str(), brelm::test::kNobody, brelm::test::kNobody), 0);
  }
  ASSERT_EQ(::chown(home.c_str(), brelm::test::kNobody, brelm::test::kNobody), 0);
  // Root's, as sudo left them.
  ASSERT_EQ(::chown(data.c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(cache.c_str(), 0, 0), 0);
  std::ofstream(roots / "store.bin") << "{}";
  // The user's environment in a process of its own: this one's is every thread's.
  const std::string answer = brelm::test::run_role(
      "RepairAdvice.AdvisesAsTheUserForAnotherTestRole", {{"DATA", data.string()}, {"ROOTS", roots.string()}},
      [&](brelm::test::RoleCommand& role) {
        role.with("HOME", home.string())
            .with("XDG_DATA_HOME", (home / "data").string())
            .with("XDG_CACHE_HOME", (home / "cache").string())
            .with("XDG_STATE_HOME", (home / "state").string())
            .with("XDG_CONFIG_HOME", (home / "config").string())
            .without("XDG_RUNTIME_DIR");
      });
  EXPECT_EQ(answer, "sudo chown -R nobody: '" + data.string() + "' '" + cache.string() + "'\n" +
                         "sudo chown nobody: '" + (roots / "store.bin").string() + "'");
}

// The role the test above starts, its environment the user's: the advice for DATA and for
// ROOTS/store.bin, as nobody.
TEST(RepairAdvice, AdvisesAsTheUserForAnotherTestRole) {
  const auto data = brelm::test::role_var("DATA");
  const auto roots = brelm::test::role_var("ROOTS");
  if (!data || !roots) GTEST_SKIP() << "run by another test only";
  const auto answer = brelm::test::as_ordinary_user([&] {
    const auto folder = repair_advice(*data, true, *data);
    const auto file = repair_advice(fs::path(*roots) / "store.bin", false, *roots);
    return (folder ? folder->command : std::string("none")) + "\n" + (file ? file->command : std::string("none"));
  });
  brelm::test::report_to_starter(answer.value_or("<not as nobody>"));
}

}  // namespace
