// Files in the program's own folders: only a regular file of ours within the bound is used; a
// FIFO, a link, a folder or a file too large is refused at once, never waited on or followed.
#include <platform/own_file.hpp>

#include "../support/eventually.hpp"
#include "../support/ordinary_user.hpp"
#include "../support/planted_entries.hpp"
#include "../support/temp_dir.hpp"
#include "../support/test_role.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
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

// The one reader and the one writer against what another process can plant at a name: each call
// answers at once, reads at most its bound, and never writes through a link. A link is followed
// only for a file of the user's, and then only to a regular file (never /dev/zero).
TEST_F(OwnFile, PlantedEntriesAreRefusedAtOnceAndNeverWrittenThrough) {
  using brelm::test::Planted;
  using namespace std::chrono_literals;
  for (const auto& row : brelm::test::planted_rows()) {
    SCOPED_TRACE(row.what);
    const fs::path at = dir_ / "entry";
    brelm::test::plant(at, row.kind);
    for (const FileOrigin origin : {FileOrigin::Own, FileOrigin::User, FileOrigin::Confined}) {
      SCOPED_TRACE(origin == FileOrigin::Own ? "own" : origin == FileOrigin::User ? "user" : "confined");
      auto whole = brelm::test::answers_within([&] { return read_file(at, 64 * 1024, origin); }, 30s, at);
      auto head = brelm::test::answers_within([&] { return read_file_head(at, 4096, origin); }, 30s, at);
      if (row.kind == Planted::LinkToOtherFile && origin == FileOrigin::User) {
        ASSERT_TRUE(whole && *whole);
        EXPECT_EQ(**whole, brelm::test::kPlantedTargetText);
        ASSERT_TRUE(head && *head);
        EXPECT_EQ(**head, brelm::test::kPlantedTargetText);
      } else if (row.kind == Planted::SparseGiB) {
        ASSERT_FALSE(whole);
        EXPECT_EQ(whole.error().kind, Kind::TooLarge) << whole.error().reason;
        ASSERT_TRUE(head && *head);  // the head of a file of any size
        EXPECT_EQ((*head)->size(), 4096u);
      } else {
        ASSERT_FALSE(whole);
        EXPECT_TRUE(whole.error().unfit()) << whole.error().reason;
        EXPECT_FALSE(head);
      }
      brelm::test::expect_target_untouched(at, row.kind);
    }
    // Made new: whatever stands at the name is left alone.
    auto made = brelm::test::answers_within([&] { return create_new_file(at); }, 30s, at);
    EXPECT_FALSE(made);
    brelm::test::expect_target_untouched(at, row.kind);
    // Replaced: the planted entry (a link itself, never what it leads to) gives way to the file.
    auto replaced = brelm::test::answers_within([&] { return replace_file(at, "new text", 0640); }, 30s, at);
    ASSERT_TRUE(replaced) << replaced.error().reason;
    brelm::test::expect_target_untouched(at, row.kind);
    auto back = read_own_file(at, 64);
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(**back, "new text");
    EXPECT_EQ(fs::status(at).permissions() & fs::perms::all, fs::perms(0640));
    fs::remove(at);
    fs::remove(fs::path(at.string() + ".planted-target"));
  }
  // Nothing is left beside the targets but what the rows made.
  for (const auto& e : fs::directory_iterator(dir_)) ADD_FAILURE() << "left behind: " << e.path();
}

// A file confined to a folder by its caller (a project's) is read whoever owns it; a file of our
// own folders only when it is ours. As root, the file is another user's.
TEST_F(OwnFile, AConfinedFileIsReadWhoeverOwnsIt) {
  std::ofstream(dir_ / "theirs") << "theirs";
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown((dir_ / "theirs").c_str(), brelm::test::kNobody, brelm::test::kNobody), 0);
  }
  auto confined = read_file(dir_ / "theirs", 64, FileOrigin::Confined);
  ASSERT_TRUE(confined) << confined.error().reason;
  ASSERT_TRUE(*confined);
  EXPECT_EQ(**confined, "theirs");
  if (root) {
    auto own = read_file(dir_ / "theirs", 64, FileOrigin::Own);
    ASSERT_FALSE(own);
    EXPECT_EQ(own.error().kind, Kind::OtherOwner);
  }
}

// A copy is a new file with the bytes and the mode given; anything but a regular file at the
// source, and anything at all at the destination, is refused at once and named.
TEST_F(OwnFile, ACopyIsMadeNewAndNeverFromOrThroughAnythingElse) {
  std::string bytes;
  for (int i = 0; bytes.size() < 200 * 1024; ++i) bytes += std::to_string(i) + "\n";  // more than one read
  std::ofstream(dir_ / "file") << bytes;
  ASSERT_TRUE(copy_regular_file(dir_ / "file", dir_ / "copy", 0751));
  EXPECT_EQ(*read_own_file(dir_ / "copy", 1 << 20).value(), bytes);
  EXPECT_EQ(fs::status(dir_ / "copy").permissions() & fs::perms::all, fs::perms(0751));

  std::ofstream(dir_ / "theirs") << "theirs";
  fs::create_symlink(dir_ / "file", dir_ / "link");
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir_ / "folder");
  struct Case {
    const char* from;
    const char* to;
    const char* failed;  // the side named
    int error_number;
  };
  for (const Case c : {Case{"link", "new", "link", ELOOP}, Case{"fifo", "new", "fifo", EINVAL},
                       Case{"folder", "new", "folder", EINVAL}, Case{"absent", "new", "absent", ENOENT},
                       Case{"file", "theirs", "theirs", EEXIST}, Case{"file", "dangling", "dangling", EEXIST}}) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    auto copied = brelm::test::answers_within([&] { return copy_regular_file(dir_ / c.from, dir_ / c.to, 0644); },
                                              std::chrono::seconds(30), dir_ / c.from);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().file, dir_ / c.failed);
    EXPECT_EQ(copied.error().error_number, c.error_number);
    EXPECT_FALSE(fs::exists(dir_ / "new"));
  }
  EXPECT_EQ(*read_own_file(dir_ / "theirs", 64).value(), "theirs");
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
}

// npm trusts its record of a tree while it is newer than the tree's folders: a copy or a rewrite
// that asks for the times kept leaves the file's and its folder's as they were, to the nanosecond;
// one that does not, leaves the time of the write. A file written only where nothing stands leaves
// whatever does (a file, a dangling link) untouched, and no fresh file behind.
TEST_F(OwnFile, TimesAreKeptWhereAskedAndAFileOnlyNewNeverReplacesAnything) {
  const auto mtime = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return std::pair(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  };
  const auto set_old = [](const fs::path& p) {
    const timespec old[2] = {{1000000000, 123456789}, {1000000000, 987654321}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), old, AT_SYMLINK_NOFOLLOW), 0) << p;
  };
  const std::pair<time_t, long> old{1000000000, 987654321};
  fs::create_directory(dir_ / "tree");
  std::ofstream(dir_ / "tree" / "record") << "npm's record";
  set_old(dir_ / "tree" / "record");
  set_old(dir_ / "tree");

  ASSERT_TRUE(copy_regular_file(dir_ / "tree" / "record", dir_ / "kept", 0640, FileTimes::Kept));
  EXPECT_EQ(mtime(dir_ / "kept"), old);
  EXPECT_EQ(fs::status(dir_ / "kept").permissions() & fs::perms::all, fs::perms(0640));
  ASSERT_TRUE(copy_regular_file(dir_ / "tree" / "record", dir_ / "fresh", 0640));
  EXPECT_NE(mtime(dir_ / "fresh"), old);

  ASSERT_TRUE(replace_file(dir_ / "tree" / "record", "rewritten", {.mode = 0604, .times = FileTimes::Kept, .sync = false}));
  EXPECT_EQ(*read_own_file(dir_ / "tree" / "record", 64).value(), "rewritten");
  EXPECT_EQ(mtime(dir_ / "tree" / "record"), old);
  EXPECT_EQ(mtime(dir_ / "tree"), old);
  EXPECT_EQ(fs::status(dir_ / "tree" / "record").permissions() & fs::perms::all, fs::perms(0604));
  ASSERT_TRUE(replace_file(dir_ / "tree" / "record", "again"));
  EXPECT_NE(mtime(dir_ / "tree" / "record"), old);
  EXPECT_NE(mtime(dir_ / "tree"), old);

  std::ofstream(dir_ / "theirs") << "theirs";
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  for (const char* name : {"theirs", "dangling"}) {
    SCOPED_TRACE(name);
    auto made = replace_file(dir_ / name, "ours", {.only_new = true});
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().error_number, EEXIST);
  }
  EXPECT_EQ(*read_own_file(dir_ / "theirs", 64).value(), "theirs");
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  ASSERT_TRUE(replace_file(dir_ / "new", "ours", {.mode = 0640, .only_new = true}));
  EXPECT_EQ(*read_own_file(dir_ / "new", 64).value(), "ours");
  EXPECT_EQ(fs::status(dir_ / "new").permissions() & fs::perms::all, fs::perms(0640));
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
}

// The writer's fresh file is one nobody could have named beforehand: links planted at the names a
// fixed scheme would use are passed over, and a file made new refuses a dangling link too.
TEST_F(OwnFile, TheWriterNeverOpensANamePlantedBeforeIt) {
  std::ofstream(dir_ / "theirs") << "theirs";
  fs::create_symlink(dir_ / "theirs", dir_ / "store.json.tmp");
  fs::create_symlink(dir_ / "theirs", dir_ / "store.json.tmp-000000");
  ASSERT_TRUE(replace_file(dir_ / "store.json", "{}"));
  EXPECT_EQ(*read_own_file(dir_ / "store.json", 64).value(), "{}");
  EXPECT_EQ(*read_own_file(dir_ / "theirs", 64).value(), "theirs");
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  auto made = create_new_file(dir_ / "dangling");
  ASSERT_FALSE(made);
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  auto fresh = create_new_file(dir_ / "fresh");
  ASSERT_TRUE(fresh) << fresh.error().reason;
  ASSERT_TRUE(write_all(fresh->get(), "abc"));
  EXPECT_EQ(*read_own_file(dir_ / "fresh", 64).value(), "abc");
}

// A write the file system refuses half-way (here a file-size limit, as a full disk would) leaves the
// old file whole and no fresh file behind, and says which error it was: callers word a full disk
// by it.
TEST_F(OwnFile, AReplaceRefusedHalfWayKeepsTheOldFileAndSaysWhy) {
  const fs::path store = dir_ / "store.json";
  ASSERT_TRUE(replace_file(store, "old"));
  // The limit in a process of its own: it holds for every thread of the process that sets it.
  EXPECT_EQ(brelm::test::run_role("OwnFile.ReplacesUnderAFileSizeLimitForAnotherTestRole", {{"STORE", store.string()}}),
            fmt::format("refused: error {}, named", EFBIG));
  EXPECT_EQ(*read_own_file(store, 64).value(), "old");
  for (const auto& entry : fs::directory_iterator(dir_)) EXPECT_EQ(entry.path(), store);
}

// The role the test above starts: a replace of STORE under a file size limit of 16 bytes.
TEST_F(OwnFile, ReplacesUnderAFileSizeLimitForAnotherTestRole) {
  const auto store = brelm::test::role_var("STORE");
  if (!store) GTEST_SKIP() << "run by another test only";
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit before{};
  if (::getrlimit(RLIMIT_FSIZE, &before) != 0) return brelm::test::report_to_starter("<no limit here>");
  const rlimit limit{16, before.rlim_max};
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return brelm::test::report_to_starter("<no limit here>");
  auto replaced = replace_file(*store, std::string(4096, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &before);  // for the report
  if (replaced) return brelm::test::report_to_starter("written");
  brelm::test::report_to_starter(fmt::format("refused: error {}, {}", replaced.error().error_number,
                                             replaced.error().reason.starts_with(*store + ": ") ? "named" : replaced.error().reason));
}

// A file with another name (a hard link from a user's file elsewhere, which any process of the
// user's can make) is never opened for writing: a write, an append or a truncation would change
// that file. Reading it reads what the program's name holds, as a copy would.
TEST_F(OwnFile, AFileWithAnotherNameIsNeverWrittenButMayBeRead) {
  const std::string theirs = "the user's own file\n";
  std::ofstream(dir_ / "users-file") << theirs;
  fs::create_hard_link(dir_ / "users-file", dir_ / "ours");
  for (const int flags : {O_WRONLY | O_APPEND, O_RDWR | O_CREAT, O_WRONLY | O_CREAT | O_TRUNC, O_RDONLY | O_TRUNC}) {
    SCOPED_TRACE(flags);
    auto w = open_own_file(dir_ / "ours", flags, UINT64_MAX);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind, Kind::HardLink) << w.error().reason;
    EXPECT_TRUE(w.error().unfit());
  }
  EXPECT_EQ(*read_own_file(dir_ / "users-file", 64).value(), theirs);
  EXPECT_EQ(*read_own_file(dir_ / "ours", 64).value(), theirs);

  // A file with one name is emptied by O_TRUNC, after the checks, whatever its size.
  std::ofstream(dir_ / "single") << std::string(100, 'x');
  auto emptied = open_own_file(dir_ / "single", O_WRONLY | O_TRUNC, 8);
  ASSERT_TRUE(emptied && *emptied) << emptied.error().reason;
  EXPECT_EQ(fs::file_size(dir_ / "single"), 0u);
}

// A file of ours whose mode shuts us out (chmod 000, left by hand or by a tool) and a file of
// another user's (what a run with sudo leaves) are unfit, for a caller to set aside, not a system
// error that stops it. As an ordinary user: root would open both.
TEST_F(OwnFile, AFileItsModeShutsUsOutOfIsUnfit) {
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(dir_.c_str(), brelm::test::kNobody, brelm::test::kNobody), 0);
    std::ofstream(dir_ / "roots") << "root's";  // owned by root, readable by all
    fs::permissions(dir_ / "roots", fs::perms(0644), fs::perm_options::replace);
  }
  const auto answer = brelm::test::as_ordinary_user([&] {
    const int fd = ::open((dir_ / "shut").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0000);
    if (fd < 0) return std::string("cannot make the file");
    ::close(fd);
    std::string kinds;
    for (const char* name : {"shut", "roots"}) {
      if (std::string(name) == "roots" && !fs::exists(dir_ / name)) continue;
      for (const int flags : {O_RDONLY, O_RDWR | O_CREAT, O_WRONLY | O_APPEND}) {
        auto opened = open_own_file(dir_ / name, flags, 64);
        kinds += std::string(name) + ":";
        if (opened) {
          kinds += "opened";
        } else {
          kinds += opened.error().unfit() ? "unfit " : "system ";
          kinds += opened.error().reason;
        }
        kinds += "\n";
      }
    }
    return kinds;
  });
  ASSERT_TRUE(answer);
  std::string expected;
  for (int i = 0; i < 3; ++i) expected += "shut:unfit 没有读写权限（权限 000）\n";
  if (root) {
    // Readable by all: read-only it is refused for its owner alone; for writing, by its mode.
    for (int i = 0; i < 3; ++i) expected += "roots:unfit 属于其他用户\n";
  }
  EXPECT_EQ(*answer, expected);
}

}  // namespace
