// Files in the program's own folders: only a regular file of ours within the bound is used; a
// FIFO, a link, a folder or a file too large is refused at once, never waited on or followed.
#include <platform/own_file.hpp>

#include "../support/eventually.hpp"
#include "../support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

namespace {

using namespace brelm::platform;
namespace fs = std::filesystem;
using Kind = OwnFileError::Kind;

class OwnFile : public ::testing::Test {
 protected:
  brelm::test::TempDir tmp_{"brelm-own-file"};
  const fs::path dir_ = tmp_.path();
};

TEST_F(OwnFile, OnlyARegularFileOfOursWithinTheBoundIsRead) {
  std::ofstream(dir_ / "ok") << "hello";
  std::ofstream(dir_ / "big") << std::string(100, 'x');
  std::ofstream(dir_ / "target") << "through a link";
  fs::create_symlink(dir_ / "target", dir_ / "link");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir_ / "folder");

  auto ok = read_own_file(dir_ / "ok", 64);
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ(**ok, "hello");
  auto absent = read_own_file(dir_ / "absent", 64);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  struct Case {
    const char* name;
    Kind kind;
  };
  for (const Case c : {Case{"big", Kind::TooLarge}, Case{"link", Kind::SymbolicLink}, Case{"fifo", Kind::NotRegular},
                       Case{"folder", Kind::Directory}}) {
    SCOPED_TRACE(c.name);
    // On a thread of its own: an open that waits on the FIFO fails the test instead of holding it.
    auto read = std::async(std::launch::async, [&] { return read_own_file(dir_ / c.name, 64); });
    const bool answered = brelm::test::eventually(
        [&] { return read.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, std::chrono::seconds(30));
    if (!answered) {
      const int writer = ::open((dir_ / c.name).c_str(), O_WRONLY | O_NONBLOCK);
      read.wait();
      if (writer >= 0) ::close(writer);
    }
    ASSERT_TRUE(answered) << "the open waited";
    auto r = read.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind) << r.error().reason;
    EXPECT_TRUE(r.error().unfit());
    EXPECT_FALSE(r.error().reason.empty());
  }
  // Writing: a FIFO without a reader is refused, not waited on.
  auto w = open_own_file(dir_ / "fifo", O_WRONLY | O_APPEND | O_CREAT, UINT64_MAX);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, Kind::NotRegular);
}

TEST_F(OwnFile, TheTailIsTheFilesLastPartAndSetAsideNeverOverwrites) {
  std::ofstream(dir_ / "log") << "0123456789";
  auto tail = read_own_file_tail(dir_ / "log", 4);
  ASSERT_TRUE(tail && *tail);
  EXPECT_EQ((*tail)->text, "6789");
  EXPECT_FALSE((*tail)->whole);
  tail = read_own_file_tail(dir_ / "log", 64);
  ASSERT_TRUE(tail && *tail);
  EXPECT_EQ((*tail)->text, "0123456789");
  EXPECT_TRUE((*tail)->whole);

  // Two set-asides within one second keep both.
  ASSERT_EQ(::mkfifo((dir_ / "x").c_str(), 0600), 0);
  auto first = set_aside(dir_ / "x");
  ASSERT_TRUE(first) << first.error();
  std::ofstream(dir_ / "x") << "second";
  auto second = set_aside(dir_ / "x");
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(*first)));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(*second)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "x")));
}

}  // namespace
