#include "support/desktop_support.hpp"

#include <desktop_client/shell/single_instance.hpp>

#include "../support/eventually.hpp"
#include "../support/ordinary_user.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <vector>

#include <atomic>
#include <csignal>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace shell = brelm::desktop_client::shell;

TEST(SingleInstance, SecondStartHandsOverToTheFirst) {
  brelm::test::TempDir dir;
  const auto runtime = dir.path() / "rt";
  auto first = shell::SingleInstance::acquire(runtime);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->primary());
  EXPECT_EQ(fs::status(runtime).permissions() & fs::perms::all, fs::perms::owner_all);

  auto second = shell::SingleInstance::acquire(runtime);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->primary());
  std::mutex mu;
  std::vector<std::string> received;
  shell::InstanceListener listener(*first, [&](std::string m) {
    std::lock_guard lock(mu);
    received.push_back(std::move(m));
  });
  auto answer = second->notify("show");
  EXPECT_TRUE(answer) << answer.error();
  ASSERT_TRUE(brelm::test::eventually([&] {
    std::lock_guard lock(mu);
    return !received.empty();
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(received, std::vector<std::string>{"show"});
}

// Connections that say nothing are read beside the later start's, not before it: its message
// arrives and is answered while they are all still open.
TEST(SingleInstance, SilentConnectionsDoNotHoldUpALaterStart) {
  brelm::test::TempDir dir;
  const auto runtime = dir.path() / "rt";
  auto first = shell::SingleInstance::acquire(runtime);
  ASSERT_TRUE(first && first->primary());
  std::atomic<int> shown{0};
  shell::InstanceListener listener(*first, [&](const std::string& m) {
    if (m == "show") ++shown;
  });
  std::vector<int> silent;
  for (int i = 0; i < 60; ++i) {
    const int fd = brelm::test::connect_unix(runtime / "instance.sock");
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  auto second = shell::SingleInstance::acquire(runtime);
  ASSERT_TRUE(second && !second->primary());
  auto answer = second->notify("show");
  EXPECT_TRUE(answer) << answer.error();
  EXPECT_TRUE(brelm::test::eventually([&] { return shown.load() == 1; }));
  for (int fd : silent) ::close(fd);
}

// A later start that hangs up before the answer: the answer meets a closed peer. With SIGPIPE at
// its default (as at the very start of the program), that must not end the process.
TEST(SingleInstance, APeerThatHungUpCostsNothing) {
  const auto previous = std::signal(SIGPIPE, SIG_DFL);
  brelm::test::TempDir dir;
  auto first = shell::SingleInstance::acquire(dir.path() / "rt");
  ASSERT_TRUE(first && first->primary());
  std::atomic<int> shown{0};
  shell::InstanceListener listener(*first, [&](const std::string& m) {
    if (m == "show") ++shown;
  });
  for (int i = 0; i < 5; ++i) {
    const int fd = brelm::test::connect_unix(dir.path() / "rt" / "instance.sock");
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "show\n", 5), 5);
    ::close(fd);
  }
  EXPECT_TRUE(brelm::test::eventually([&] { return shown.load() == 5; }));
  // Still answering.
  auto second = shell::SingleInstance::acquire(dir.path() / "rt");
  ASSERT_TRUE(second && !second->primary());
  auto answer = second->notify("show");
  EXPECT_TRUE(answer) << answer.error();
  std::signal(SIGPIPE, previous);
}

TEST(SingleInstance, OneLockFolderHandsOverAcrossRuntimeFolders) {
  // Two starts on one data folder with runtime folders of their own: the second finds the
  // first's socket through the lock file.
  brelm::test::TempDir dir;
  auto first = shell::SingleInstance::acquire(dir.path() / "data", dir.path() / "rt-1");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->primary());
  auto second = shell::SingleInstance::acquire(dir.path() / "data", dir.path() / "rt-2");
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->primary());
  std::mutex mu;
  std::vector<std::string> received;
  shell::InstanceListener listener(*first, [&](const std::string& m) {
    std::lock_guard lock(mu);
    received.push_back(m);
  });
  auto answer = second->notify("show");
  EXPECT_TRUE(answer) << answer.error();
  ASSERT_TRUE(brelm::test::eventually([&] {
    std::lock_guard lock(mu);
    return !received.empty();
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(received, std::vector<std::string>{"show"});
}

TEST(SingleInstance, TheLockPassesOnWhenTheFirstEnds) {
  brelm::test::TempDir dir;
  {
    auto first = shell::SingleInstance::acquire(dir.path() / "rt");
    ASSERT_TRUE(first && first->primary());
  }
  // A socket file left behind by an instance that died is no obstacle either.
  auto next = shell::SingleInstance::acquire(dir.path() / "rt");
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->primary());
}

TEST(SingleInstance, RefusesAFolderOthersCanWrite) {
  brelm::test::TempDir dir;
  const auto open = dir.path() / "open";
  fs::create_directories(open);
  fs::permissions(open, fs::perms(0777), fs::perm_options::replace);
  EXPECT_FALSE(shell::SingleInstance::acquire(open));
}

// The socket folder cannot be used (open to everybody, as one another user made first would be):
// the lock is held all the same, so a later start on the same data folder is no first instance
// and learns that it cannot reach the holder.
TEST(SingleInstance, TheLockHoldsWhenNoSocketCanBeMade) {
  brelm::test::TempDir dir;
  const auto open = dir.path() / "open";
  fs::create_directories(open);
  fs::permissions(open, fs::perms(0777), fs::perm_options::replace);
  auto first = shell::SingleInstance::acquire(dir.path() / "data", open);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->primary());
  EXPECT_EQ(first->listen_fd(), -1);
  EXPECT_NE(first->socket_error().find("writable by other users"), std::string::npos) << first->socket_error();
  EXPECT_FALSE(fs::exists(open / "instance.sock"));

  auto second = shell::SingleInstance::acquire(dir.path() / "data", dir.path() / "data");
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->primary());
  EXPECT_FALSE(second->notify("show"));
}

// Something planted where the lock file goes (a FIFO, which a blocking open would wait on for
// good, a link, a folder) never switches the lock off: it is moved aside, never followed or waited
// on, and a fresh lock is taken, which a second start then finds held.
TEST(SingleInstance, APlantedLockFileIsSetAsideAndAFreshLockTaken) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& lock, const fs::path& elsewhere)> plant;
  };
  const std::string theirs = "the user's own file\n";
  const std::vector<Case> cases = {
      {"fifo", [](const fs::path& lock, const fs::path&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
      {"link", [](const fs::path& lock, const fs::path& elsewhere) { fs::create_symlink(elsewhere, lock); }},
      {"folder", [](const fs::path& lock, const fs::path&) { fs::create_directory(lock); }},
      // A user's file with a second name in the data folder: never truncated, never written.
      {"hard link",
       [&](const fs::path& lock, const fs::path& elsewhere) {
         std::ofstream(elsewhere) << theirs;
         fs::create_hard_link(elsewhere, lock);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    brelm::test::TempDir dir;
    const auto data = dir.path() / "data";
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
    c.plant(data / "instance.lock", dir.path() / "elsewhere");
    auto first = shell::SingleInstance::acquire(data);
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->primary());
    EXPECT_NE(first->set_aside().find("instance.lock.unreadable-"), std::string::npos) << first->set_aside();
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(data / "instance.lock")));
    if (std::string(c.what) == "hard link") {
      EXPECT_EQ(brelm::test::read_file(dir.path() / "elsewhere"), theirs);
      EXPECT_EQ(fs::hard_link_count(data / "instance.lock"), 1u);
    } else {
      EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
    }
    auto second = shell::SingleInstance::acquire(data);
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(second->primary());
    EXPECT_TRUE(second->set_aside().empty());
  }
}

// A lock file of the user's own whose mode shuts the user out (chmod 000) is set aside as a FIFO
// is, and the start goes on with a fresh lock. As an ordinary user: root would open it.
TEST(SingleInstance, ALockFileOfMode000IsSetAsideAndAFreshLockTaken) {
  brelm::test::TempDir dir;
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(dir.path().c_str(), brelm::test::kNobody, brelm::test::kNobody), 0);
  }
  const auto data = dir.path() / "data";
  const auto answer = brelm::test::as_ordinary_user([&]() -> std::string {
    std::error_code ec;
    fs::create_directories(data, ec);
    fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace, ec);
    const int fd = ::open((data / "instance.lock").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0000);
    if (ec || fd < 0) return "cannot plant the lock file";
    ::close(fd);
    auto first = shell::SingleInstance::acquire(data);
    if (!first) return "refused: " + first.error();
    auto second = shell::SingleInstance::acquire(data);
    if (!second) return "second refused: " + second.error();
    return fmt::format("primary={} second={} aside={}", first->primary(), second->primary(),
                       first->set_aside().find("没有读写权限（权限 000），已移到 ") != std::string::npos);
  });
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "primary=true second=false aside=true");
}

TEST(SingleInstance, TheSocketFolderIsNeverAFixedNameUnderTmp) {
  brelm::test::TempDir dir;
  const auto data = dir.path() / "data";
  const auto good = dir.path() / "run-good";
  const auto open = dir.path() / "run-open";
  fs::create_directories(good);
  fs::permissions(good, fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directories(open / "brelm-agent");
  fs::permissions(open / "brelm-agent", fs::perms(0777), fs::perm_options::replace);
  struct Case {
    const char* name;
    brelm::platform::Environment env;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {"no XDG_RUNTIME_DIR", brelm::platform::Environment{{"TMPDIR", dir.path().string()}}, data},
      {"a relative one", brelm::platform::Environment{{"XDG_RUNTIME_DIR", "run"}}, data},
      {"a private one", brelm::platform::Environment{{"XDG_RUNTIME_DIR", good.string()}}, good / "brelm-agent"},
      {"one whose folder others may write", brelm::platform::Environment{{"XDG_RUNTIME_DIR", open.string()}}, data},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shell::instance_socket_dir(c.env, data), c.expected);
  }
}

}  // namespace
