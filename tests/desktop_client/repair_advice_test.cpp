// What the user is told to do about a file or folder of the program's that it cannot use.
#include <desktop_client/shell/repair_advice.hpp>

#include "../support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using brelm::desktop_client::shell::repair_advice;
using brelm::desktop_client::shell::shell_quote;

std::string me() {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw ? pw->pw_name : std::to_string(::geteuid());
}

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
      // What a run with sudo leaves: the folder is another user's (here nobody's, made by root).
      {"an absent file in a folder of another user's",
       [&] {
         fs::create_directory(sub);
         ASSERT_EQ(::chown(sub.c_str(), 65534, 65534), 0);
       },
       sub / "brelm-agent.log.2026-01-01", false,
       std::pair{sub.string() + " 属于 nobody（多半是用 sudo 运行本程序留下的）",
                 "sudo chown -R " + me() + ": '" + own.string() + "'"},
       true},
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

}  // namespace
