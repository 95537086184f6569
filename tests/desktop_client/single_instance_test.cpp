#include "support/desktop_support.hpp"

#include <desktop_client/shell/single_instance.hpp>

#include "../support/eventually.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <mutex>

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

}  // namespace
