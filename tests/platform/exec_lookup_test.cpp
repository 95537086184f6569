/*
 * Tests of find_executable, which takes a program name and a colon-separated path list, run
 * against a fresh temporary tree holding folders a, b and c, where c contains a directory named
 * like the program. The fixture writes small scripts with exact permission bits, and each test
 * builds its path list from absolute folder strings. The tests cover search in path order,
 * skipping of files without execute permission and of directories, skipping of empty and relative
 * entries, direct checking of names that contain a slash, and symbolic links.
 */
#include "../support/temp_dir.hpp"

#include <platform/exec_lookup.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <stdlib.h>

namespace {

namespace fs = std::filesystem;
using brelm::platform::find_executable;

class ExecLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    fs::create_directories(root_ / "a");
    fs::create_directories(root_ / "b");
    fs::create_directories(root_ / "c" / "tool");  // a directory named like the program
  }

  // Writes one shell line, then replaces all permission bits with perms, and returns the absolute
  // path that find_executable's result is compared with.
  fs::path file(const fs::path& rel, fs::perms perms) {
    fs::path p = root_ / rel;
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, perms);
    return p;
  }
  // Absolute folder string for joining into path lists with ':'.
  std::string dir(const char* name) const { return (root_ / name).string(); }

  brelm::test::TempDir tmp_{"exec_lookup"};
  fs::path root_;
};

// kExec grants owner execute; kNoExec has no execute bit for anyone.
constexpr auto kExec = fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read;
constexpr auto kNoExec = fs::perms::owner_read | fs::perms::owner_write;

TEST_F(ExecLookup, FirstExecutableMatchInPathOrder) {
  file("a/tool", kNoExec);  // present but not executable: skipped
  auto in_b = file("b/tool", kExec);
  auto in_a2 = file("a/other", kExec);
  // Order c, a, b: c/tool is a directory and a/tool is not executable, so "tool" resolves to
  // b/tool, while "other" exists only in a.
  const std::string path = dir("c") + ":" + dir("a") + ":" + dir("b");
  EXPECT_EQ(find_executable("tool", path), in_b);
  EXPECT_EQ(find_executable("other", path), in_a2);
  EXPECT_EQ(find_executable("missing", path), std::nullopt);
  EXPECT_EQ(find_executable("tool", dir("b") + ":" + dir("a")), in_b);
}

TEST_F(ExecLookup, EmptyAndRelativeEntriesAndEmptyNamesFindNothing) {
  file("a/tool", kExec);
  fs::create_directories(root_ / "a" / "bin");
  file("a/bin/tool", kExec);
  // The working directory becomes a, where both tool and bin/tool are executable, so any lookup
  // that resolved relative entries against it would succeed; it is restored after the loop.
  const auto old = fs::current_path();
  fs::current_path(root_ / "a");
  // Neither an empty entry nor a relative one names the working directory or a folder in it.
  for (const char* path : {"", "::", ".", "./", "bin", "./bin:.:"}) {
    EXPECT_EQ(find_executable("tool", path), std::nullopt) << path;
  }
  fs::current_path(old);
  EXPECT_EQ(find_executable("", dir("a")), std::nullopt);
  // Empty entries around an absolute one are skipped, and the absolute entry is still searched.
  EXPECT_EQ(find_executable("tool", ":" + dir("a") + ":"), root_ / "a" / "tool");
}

TEST_F(ExecLookup, NamesWithASlashAreCheckedAsTheyStand) {
  auto exe = file("a/tool", kExec);
  file("a/plain", kNoExec);
  // A name with a slash ignores the path list, even an empty one.
  EXPECT_EQ(find_executable(exe.string(), ""), exe);
  EXPECT_EQ(find_executable((root_ / "a/plain").string(), dir("a")), std::nullopt);
  // b holds no tool, and the working directory here is the one the test started in, not root_, so
  // this relative name finds nothing.
  EXPECT_EQ(find_executable("a/tool", dir("b")), std::nullopt);  // relative to the cwd, not PATH
  // Given exactly, a directory is still refused.
  EXPECT_EQ(find_executable((root_ / "c/tool").string(), ""), std::nullopt);
}

TEST_F(ExecLookup, FollowsLinks) {
  auto target = file("a/real", kExec);
  fs::create_symlink(target, root_ / "b" / "linked");
  fs::create_symlink(root_ / "a" / "gone", root_ / "b" / "dangling");
  // The result is the link's own path, not its target; a link whose target is missing yields
  // nothing.
  EXPECT_EQ(find_executable("linked", dir("b")), root_ / "b" / "linked");
  EXPECT_EQ(find_executable("dangling", dir("b")), std::nullopt);
}

}  // namespace
