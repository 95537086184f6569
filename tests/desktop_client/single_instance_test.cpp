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
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, shell::SingleInstance::Notified::handed_over);
  EXPECT_FALSE(second->primary());
  ASSERT_TRUE(brelm::test::eventually([&] {
    std::lock_guard lock(mu);
    return !received.empty();
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(received, std::vector<std::string>{"show"});
}

// The holder ends in order (it stops taking messages and closes its socket, then lets the lock go
// once its services are stopped) while a later start asks it to show its window, at many moments
// of that end. The later start is heard by the holder while that still takes messages, or it
// takes the lock and is the first instance, reachable in its turn; it never gives up, and never
// counts a message nobody heard as handed over.
TEST(SingleInstance, AStartWhileTheHolderEndsIsHeardOrTakesTheLock) {
  using Notified = shell::SingleInstance::Notified;
  int handed = 0;
  int took = 0;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    brelm::test::TempDir dir;
    const auto data = dir.path() / "data";
    const auto rt = dir.path() / "rt";
    auto first = shell::SingleInstance::acquire(data, rt);
    ASSERT_TRUE(first && first->primary());
    std::optional<shell::SingleInstance> holder(std::move(*first));
    std::atomic<int> heard{0};
    auto listener = std::make_unique<shell::InstanceListener>(*holder, [&](const std::string&) { ++heard; });
    // The end starts 5 ms in and lets the lock go 20 ms later; the later start comes 0 to 27 ms
    // in: before the end, during it, or after it (from 15 ms on, never before the socket closed).
    std::atomic<bool> closed{false};
    std::thread ending([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      listener.reset();
      holder->close_socket();
      closed = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      holder.reset();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 10 * 3));
    if (round % 10 >= 5) {
      EXPECT_TRUE(brelm::test::eventually([&] { return closed.load(); }));
    }
    auto second = shell::SingleInstance::acquire(data, rt);
    std::expected<shell::SingleInstance::Notified, std::string> told = std::unexpected(std::string("no second"));
    if (second) told = second->notify("show", std::chrono::seconds(30));
    ending.join();
    ASSERT_TRUE(second) << second.error();
    ASSERT_TRUE(told) << told.error();
    if (*told == Notified::handed_over) {
      ++handed;
      EXPECT_EQ(heard.load(), 1);
      EXPECT_FALSE(second->primary());
      continue;
    }
    ++took;
    EXPECT_EQ(heard.load(), 0);
    ASSERT_TRUE(second->primary());
    EXPECT_GE(second->listen_fd(), 0) << second->socket_error();
    // The next start reaches the one that took over.
    std::atomic<int> shown{0};
    shell::InstanceListener taken(*second, [&](const std::string& m) {
      if (m == "show") ++shown;
    });
    auto third = shell::SingleInstance::acquire(data, dir.path() / "rt-3");
    ASSERT_TRUE(third && !third->primary());
    auto asked = third->notify("show");
    ASSERT_TRUE(asked) << asked.error();
    EXPECT_EQ(*asked, Notified::handed_over);
    EXPECT_TRUE(brelm::test::eventually([&] { return shown.load() == 1; }));
  }
  EXPECT_GE(took, 15) << "handed over " << handed << " times";
}

// A holder that neither takes the message nor ends (one with no socket, one whose socket nobody
// reads) is waited for until the bound, then the start gives up with the reason; it hears once
// that it waits.
TEST(SingleInstance, AHolderThatNeitherAnswersNorEndsIsWaitedForUntilTheBound) {
  struct Case {
    const char* what;
    bool socket;
    const char* why;
  };
  for (const auto& c : {Case{"no socket", false, "connect to the running instance"},
                        Case{"a socket nobody reads", true, "the running instance did not answer"}}) {
    SCOPED_TRACE(c.what);
    brelm::test::TempDir dir;
    const auto data = dir.path() / "data";
    // The lock is held either way; the address names a socket that is there or not.
    auto first = shell::SingleInstance::acquire(data, dir.path() / "rt");
    ASSERT_TRUE(first && first->primary());
    if (!c.socket) first->close_socket();
    auto second = shell::SingleInstance::acquire(data, dir.path() / "rt");
    ASSERT_TRUE(second && !second->primary());
    std::vector<std::string> waits;
    constexpr auto kBound = std::chrono::milliseconds(300);
    const auto started = std::chrono::steady_clock::now();
    auto told = second->notify("show", kBound, [&](const std::string& why) { waits.push_back(why); });
    EXPECT_GE(std::chrono::steady_clock::now() - started, kBound);
    ASSERT_FALSE(told);
    EXPECT_NE(told.error().find(c.why), std::string::npos) << told.error();
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_NE(waits[0].find(c.why), std::string::npos) << waits[0];
    EXPECT_FALSE(second->primary());
  }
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
  EXPECT_FALSE(second->notify("show", std::chrono::milliseconds(200)));
}

// Whatever is done to the files in the data folder while the first program runs (a hard link or
// a chmod 000 on the old lock file's name or on the address file, a FIFO, a link, a folder) never
// hides its lock: a later start always finds it held and hands over, so that no second program
// runs on the same settings. As an ordinary user: root would open a file of mode 000.
TEST(SingleInstance, NothingPlantedInTheFolderHidesAHeldLock) {
  struct Case {
    const char* what;
    std::function<bool(const fs::path& data, const fs::path& elsewhere)> plant;
  };
  const auto hard_link = [](const fs::path& at, const fs::path& elsewhere) {
    std::ofstream(elsewhere) << "the user's own file\n";
    std::error_code ec;
    fs::create_hard_link(elsewhere, at, ec);
    return !ec;
  };
  const auto mode_000 = [](const fs::path& at) {
    const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return ::chmod(at.c_str(), 0) == 0;
  };
  const std::vector<Case> cases = {
      {"hard link at instance.lock", [&](const fs::path& d, const fs::path& e) { return hard_link(d / "instance.lock", e); }},
      {"chmod 000 on instance.lock", [&](const fs::path& d, const fs::path&) { return mode_000(d / "instance.lock"); }},
      {"hard link at instance.address",
       [&](const fs::path& d, const fs::path& e) { return fs::remove(d / "instance.address") && hard_link(d / "instance.address", e); }},
      {"chmod 000 on instance.address", [](const fs::path& d, const fs::path&) { return ::chmod((d / "instance.address").c_str(), 0) == 0; }},
      {"fifo at instance.lock", [](const fs::path& d, const fs::path&) { return ::mkfifo((d / "instance.lock").c_str(), 0600) == 0; }},
      {"link at instance.lock", [](const fs::path& d, const fs::path& e) {
         std::error_code ec;
         fs::create_symlink(e, d / "instance.lock", ec);
         return !ec;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    brelm::test::TempDir dir;
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(dir.path().c_str(), brelm::test::kNobody, brelm::test::kNobody), 0);
    }
    const auto answer = brelm::test::as_ordinary_user([&]() -> std::string {
      const auto data = dir.path() / "data";
      auto first = shell::SingleInstance::acquire(data, dir.path() / "rt");
      if (!first || !first->primary()) return "the first is no first";
      if (!c.plant(data, dir.path() / "elsewhere")) return "cannot plant";
      std::atomic<int> shown{0};
      shell::InstanceListener listener(*first, [&](const std::string& m) {
        if (m == "show") ++shown;
      });
      // One runtime folder: a start that cannot read the address asks at its own socket's path.
      auto second = shell::SingleInstance::acquire(data, dir.path() / "rt");
      if (!second) return "second refused: " + second.error();
      if (second->primary()) return "two programs on one data folder";
      auto told = second->notify("show");
      const bool arrived = brelm::test::eventually([&] { return shown.load() == 1; });
      return fmt::format("told={} arrived={} aside='{}'", told.has_value(), arrived, second->set_aside());
    });
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "told=true arrived=true aside=''");
    if (fs::exists(dir.path() / "elsewhere")) {
      EXPECT_EQ(brelm::test::read_file(dir.path() / "elsewhere"), "the user's own file\n");
    }
  }
}

// A folder at the address file's name is moved aside, not a reason for this whole run to be
// unreachable: a later start is heard.
TEST(SingleInstance, AFolderAtTheAddressIsSetAside) {
  brelm::test::TempDir dir;
  const auto data = dir.path() / "data";
  fs::create_directories(data / "instance.address" / "inside");
  fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
  auto first = shell::SingleInstance::acquire(data, dir.path() / "rt");
  ASSERT_TRUE(first && first->primary());
  EXPECT_TRUE(first->socket_error().empty()) << first->socket_error();
  EXPECT_NE(first->set_aside().find("instance.address.unreadable-"), std::string::npos) << first->set_aside();
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(data / "instance.address")));
  std::atomic<int> shown{0};
  shell::InstanceListener listener(*first, [&](const std::string& m) {
    if (m == "show") ++shown;
  });
  auto second = shell::SingleInstance::acquire(data, dir.path() / "rt-2");
  ASSERT_TRUE(second && !second->primary());
  auto told = second->notify("show");
  EXPECT_TRUE(told) << told.error();
  EXPECT_TRUE(brelm::test::eventually([&] { return shown.load() == 1; }));
}

// Where the socket goes, only a socket of ours is removed: a regular file there (the user's) is
// moved aside whole, and the socket made.
TEST(SingleInstance, OnlyASocketOfOursIsRemovedWhereTheSocketGoes) {
  brelm::test::TempDir dir;
  const auto rt = dir.path() / "rt";
  fs::create_directories(rt);
  fs::permissions(rt, fs::perms::owner_all, fs::perm_options::replace);
  std::ofstream(rt / "instance.sock") << "the user's notes\n";
  auto first = shell::SingleInstance::acquire(dir.path() / "data", rt);
  ASSERT_TRUE(first && first->primary());
  EXPECT_GE(first->listen_fd(), 0) << first->socket_error();
  EXPECT_NE(first->set_aside().find("instance.sock.unreadable-"), std::string::npos) << first->set_aside();
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(rt)) {
    if (e.path().filename().string().starts_with("instance.sock.unreadable-")) kept.push_back(brelm::test::read_file(e.path()));
  }
  EXPECT_EQ(kept, std::vector<std::string>{"the user's notes\n"});
}

// Another user's program listening where the address file points answers "ok" to anything: a
// later start never takes that for the running program of its own user. Root plays the other user.
TEST(SingleInstance, AnotherUsersSocketIsNoHandOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to be another user";
  brelm::test::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const auto data = dir.path() / "data";
  const auto theirs = dir.path() / "theirs";
  fs::create_directories(data);
  fs::create_directories(theirs);
  fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
  fs::permissions(theirs, fs::perms(0755), fs::perm_options::replace);
  ASSERT_EQ(::chown(data.c_str(), brelm::test::kNobody, brelm::test::kNobody), 0);
  // Root's listener that answers "ok" to every line, reachable by nobody.
  const auto socket_path = theirs / "instance.sock";
  brelm::test::ForeignOkListener listener(socket_path);
  ASSERT_TRUE(listener.listening());
  // The data folder's lock held (by the test), its address naming root's socket.
  std::ofstream(data / "instance.address") << socket_path.string();
  ASSERT_EQ(::chown((data / "instance.address").c_str(), brelm::test::kNobody, brelm::test::kNobody), 0);
  const int lock = ::open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  const auto answer = brelm::test::as_ordinary_user([&]() -> std::string {
    auto second = shell::SingleInstance::acquire(data, dir.path() / "rt-nobody");
    if (!second) return "refused: " + second.error();
    if (second->primary()) return "two programs on one data folder";
    auto told = second->notify("show");
    return told ? "told" : told.error();
  });
  ::close(lock);
  listener.stop();
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find("属于另一个用户的程序"), std::string::npos) << *answer;
  EXPECT_EQ(listener.heard(), 0);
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
