// The window's, the tray's and the exit paths' service work, with a stand-in supervisor and a
// hand-driven queue in place of the window's event loop.
#include "support/desktop_support.hpp"

#include <desktop_client/shell/service_tasks.hpp>

#include "../support/eventually.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>

namespace {

namespace shell = brelm::desktop_client::shell;
using brelm::test::eventually;
using namespace std::chrono_literals;

struct FakeServices : shell::ServiceControl {
  std::atomic<int> stops{0}, restarts{0}, restarts_given_up{0};
  std::atomic<bool> running{false}, hold_restart{false}, restart_begun{false}, fail_stop{false};
  std::atomic<bool> status_unknown{false};

  std::atomic<bool> hold_stop{false};
  std::expected<void, std::string> stop_all_services() override {
    ++stops;
    while (hold_stop) std::this_thread::sleep_for(5ms);
    running = false;
    if (fail_stop) return std::unexpected(std::string("file server did not stop"));
    return {};
  }
  std::expected<void, std::string> restart_all_services(std::stop_token stop) override {
    restart_begun = true;
    while (hold_restart && !stop.stop_requested()) std::this_thread::sleep_for(5ms);
    if (stop.stop_requested()) {
      ++restarts_given_up;
      return std::unexpected(std::string("stopped meanwhile"));
    }
    ++restarts;
    running = true;
    return {};
  }
  std::optional<bool> any_service_running(std::chrono::milliseconds) override {
    if (status_unknown) return std::nullopt;
    return running.load();
  }
};

// Stands in for the window's event loop: posted work waits until the test runs it.
struct WindowLoop {
  std::mutex mutex;
  std::deque<std::function<void()>> queue;
  void post(std::function<void()> fn) {
    std::lock_guard lock(mutex);
    queue.push_back(std::move(fn));
  }
  size_t pending() {
    std::lock_guard lock(mutex);
    return queue.size();
  }
  void run_pending() {
    std::deque<std::function<void()>> now;
    {
      std::lock_guard lock(mutex);
      now.swap(queue);
    }
    for (auto& fn : now) fn();
  }
};

class ServiceTasksTest : public ::testing::Test {
 protected:
  ServiceTasksTest()
      : tasks(
            services, [this](std::function<void()> fn) { loop.post(std::move(fn)); },
            [this]() -> std::expected<shell::AutoLaunch, std::string> {
              if (!autolaunch_available) return std::unexpected(std::string("获取应用路径失败: gone"));
              return shell::AutoLaunch("Brelm Agent", "/usr/bin/brelm-agent", {"--minimized"},
                                       dir.path());
            },
            [this](bool stop_enabled, bool autolaunch) {
              menus.emplace_back(stop_enabled, autolaunch);
            }) {}

  // Runs the window loop until `n` menus have been built.
  bool menus_reach(size_t n) {
    return eventually([&] {
      loop.run_pending();
      return menus.size() >= n;
    });
  }

  brelm::test::TempDir dir;
  FakeServices services;
  WindowLoop loop;
  std::atomic<bool> autolaunch_available{true};
  std::vector<std::pair<bool, bool>> menus;
  shell::ServiceTasks tasks;
};

TEST_F(ServiceTasksTest, AStopDuringARestartWins) {
  services.hold_restart = true;
  tasks.tray_restart();
  ASSERT_TRUE(eventually([&] { return services.restart_begun.load(); }));

  bool ended = false;
  ASSERT_TRUE(tasks.quit("[Tray] 应用退出", "[Tray] 退出前停止服务失败", [&] { ended = true; }));
  EXPECT_FALSE(tasks.quit("[Signal] 子进程已清理，应用即将退出", "[Signal] 停止服务失败", [] {}));
  ASSERT_TRUE(eventually([&] {
    loop.run_pending();
    return ended;
  }));
  EXPECT_EQ(services.restarts_given_up, 1);
  EXPECT_EQ(services.stops, 1);
  EXPECT_FALSE(services.running);

  // Once the program is ending, no restart starts any more.
  services.hold_restart = false;
  services.restart_begun = false;
  tasks.tray_restart();
  tasks.exit_event();
  EXPECT_FALSE(services.restart_begun);
  EXPECT_EQ(services.stops, 2);  // the exit event stops once more
}

// A stop that never comes back (its pool taken by tasks that never end) holds no way out: the
// quit ends the loop at its deadline, and the exit's stop waits only for what is left of it.
TEST_F(ServiceTasksTest, AStopThatNeverComesBackHoldsNoEndPastItsLimit) {
  services.hold_stop = true;
  bool ended = false;
  ASSERT_TRUE(tasks.quit("[Signal] 子进程已清理，应用即将退出", "[Signal] 停止服务失败", [&] { ended = true; }, 500ms));
  ASSERT_TRUE(eventually([&] {
    loop.run_pending();
    return ended;
  }));
  EXPECT_EQ(services.stops, 1);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(tasks.exit_event(std::chrono::minutes(1)));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
  services.hold_stop = false;
  // The stop that comes back late ends nothing twice.
  ASSERT_TRUE(eventually([&] { return services.stops.load() == 2; }));
  loop.run_pending();
}

TEST_F(ServiceTasksTest, CloseHidesAfterTheStopAndNothingWaitsForTheWindow) {
  services.running = true;
  int hidden = 0;
  // The tray's stop and a close come in together; the window's loop is not running meanwhile,
  // and still both stops complete.
  tasks.tray_stop();
  tasks.close_window([&] { ++hidden; });
  ASSERT_TRUE(eventually([&] { return services.stops.load() == 2; }));
  EXPECT_EQ(hidden, 0);
  ASSERT_TRUE(eventually([&] {
    loop.run_pending();
    return hidden == 1;
  }));
  ASSERT_EQ(menus.size(), 1u);
  EXPECT_EQ(menus[0], std::make_pair(false, false));  // nothing runs: the stop entry is off
}

TEST_F(ServiceTasksTest, AFailedStopStillHidesAndStillEnds) {
  services.fail_stop = true;
  int hidden = 0;
  tasks.close_window([&] { ++hidden; });
  ASSERT_TRUE(eventually([&] {
    loop.run_pending();
    return hidden == 1;
  }));
  bool ended = false;
  ASSERT_TRUE(tasks.quit("[Tray] 应用退出", "[Tray] 退出前停止服务失败", [&] { ended = true; }));
  ASSERT_TRUE(eventually([&] {
    loop.run_pending();
    return ended;
  }));
  // A failed tray stop leaves the menu as it was.
  tasks.tray_stop();
  tasks.exit_event();
  loop.run_pending();
  EXPECT_TRUE(menus.empty());
}

TEST_F(ServiceTasksTest, TheStopEntryFollowsTheServices) {
  tasks.tray_restart();
  ASSERT_TRUE(menus_reach(1));
  EXPECT_EQ(menus[0].first, true);  // something runs after a restart
  tasks.tray_stop();
  ASSERT_TRUE(menus_reach(2));
  EXPECT_EQ(menus[1].first, false);
  services.running = true;
  services.status_unknown = true;  // no answer in time: the entry is off
  tasks.tray_stop();
  ASSERT_TRUE(menus_reach(3));
  EXPECT_EQ(menus[2].first, false);
}

TEST_F(ServiceTasksTest, StartAtLoginToggles) {
  EXPECT_FALSE(tasks.autolaunch_state());
  tasks.tray_toggle_autolaunch();
  ASSERT_TRUE(menus_reach(1));
  EXPECT_TRUE(menus[0].second);
  EXPECT_TRUE(tasks.autolaunch_state());
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "brelm-agent.desktop"));
  tasks.tray_toggle_autolaunch();
  ASSERT_TRUE(menus_reach(2));
  EXPECT_FALSE(menus[1].second);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "brelm-agent.desktop"));

  // When the entry cannot be built, nothing changes and the menu is not rebuilt.
  autolaunch_available = false;
  EXPECT_FALSE(tasks.autolaunch_state());
  tasks.tray_toggle_autolaunch();
  tasks.exit_event();
  loop.run_pending();
  EXPECT_EQ(menus.size(), 2u);
}

}  // namespace
