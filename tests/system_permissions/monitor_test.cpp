/*
 * Tests the permission monitor, which polls a manager once per interval, records each kind's last
 * status, and publishes a change on a broadcast channel only when a status differs from the
 * recorded one. The first cycle after each start records the statuses without publishing.
 * ScriptedManager feeds a fixed sequence of cycles, and LiveManager lets the test change a status
 * between cycles. drain collects what a receiver holds without waiting. The tests cover start,
 * stop, restart, repeated starts, subscribers that join late, check-now calls, and the channel
 * closing when the monitor is destroyed.
 */
#include "support/fake_managers.hpp"
#include "support/fakes.hpp"
#include "../support/eventually.hpp"

#include <system_permissions/monitor.hpp>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace sp = brelm::system_permissions;
using namespace std::chrono_literals;
using brelm::test::eventually;
using sp::test::LiveManager;
using sp::test::Runtime;
using sp::test::ScriptedManager;
using K = sp::PermissionKind;
using S = sp::PermissionStatus;

namespace {

sp::PermissionState st(K kind, S status, bool can_request = true) {
  return {kind, status, can_request, std::nullopt};
}

// Takes only changes already queued and stops at the first receive error, such as a lag or a
// closed channel, so it never waits.
std::vector<sp::PermissionChange> drain(sp::PermissionChangeReceiver& rx) {
  std::vector<sp::PermissionChange> out;
  while (auto next = rx.try_recv()) {
    if (!*next) break;
    out.push_back(**next);
  }
  return out;
}

struct EventRow {
  const char* name;
  // Step 0 only seeds the recorded statuses. Each later step is compared with what was recorded
  // before it.
  std::vector<std::vector<sp::PermissionState>> cycles;  // the first is the silent initial cycle
  std::vector<sp::PermissionChange> expected;
};

TEST(PermissionMonitor, EventsTable) {
  const auto cam_ok = st(K::Camera, S::Authorized), cam_no = st(K::Camera, S::Denied);
  const auto mic_ok = st(K::Microphone, S::Authorized), mic_no = st(K::Microphone, S::Denied);
  const EventRow rows[] = {
      {"unchanged statuses publish nothing", {{cam_ok, mic_no}, {cam_ok, mic_no}, {cam_ok, mic_no}}, {}},
      {"the initial cycle is silent", {{cam_no}, {cam_no}}, {}},
      {"one change, published once", {{cam_ok, mic_no}, {cam_no, mic_no}, {cam_no, mic_no}},
       {{K::Camera, cam_no}}},
      {"back and forth publishes each change", {{cam_ok}, {cam_no}, {cam_ok}, {cam_ok}},
       {{K::Camera, cam_no}, {K::Camera, cam_ok}}},
      {"changes in list order within a cycle", {{mic_no, cam_no}, {mic_ok, cam_ok}},
       {{K::Microphone, mic_ok}, {K::Camera, cam_ok}}},
      {"a change of can_request alone publishes nothing",
       {{cam_no}, {st(K::Camera, S::Denied, false)}, {cam_no}}, {}},
      {"a kind first seen later is recorded silently", {{cam_ok}, {cam_ok, mic_no}, {cam_ok, mic_ok}},
       {{K::Microphone, mic_ok}}},
  };
  Runtime rt;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto manager = std::make_shared<ScriptedManager>(row.cycles);
    auto monitor = sp::new_permission_monitor(manager, 1ms);
    auto rx = monitor->subscribe_permission_changes();
    ASSERT_TRUE(rt.block_on(monitor->start_permission_monitor()));
    // Waiting past the script's end makes any stray publish visible. A three-step row waits for
    // five cycles, and the manager answers steps 0, 1, 2, 2, 2.
    const int cycles = static_cast<int>(row.cycles.size()) + 2;  // the last step repeats
    ASSERT_TRUE(eventually([&] { return manager->cycles() >= cycles; }));
    rt.block_on(monitor->stop_permission_monitor());
    EXPECT_EQ(drain(rx), row.expected);
  }
}

TEST(PermissionMonitor, SecondStartKeepsTheSingleLoop) {
  // Everything runs on this thread: once the context has nothing ready to run, every loop started
  // has checked all it checks before its long wait.
  boost::asio::io_context io;
  // Drives the single-threaded context one handler at a time until the spawned coroutine's future
  // is ready. No other thread ever runs io.
  auto run = [&](auto task) {
    auto done = boost::asio::co_spawn(boost::asio::make_strand(io), std::move(task), boost::asio::use_future);
    while (done.wait_for(0s) != std::future_status::ready) io.run_one();
    return done.get();
  };
  auto manager = std::make_shared<LiveManager>();
  manager->set(K::Camera, S::Authorized);
  // With a long interval a loop checks twice (initial cycle, first tick) and then waits.
  auto monitor = sp::new_permission_monitor(manager, std::chrono::hours(1));
  ASSERT_TRUE(run(monitor->start_permission_monitor()));
  ASSERT_TRUE(run(monitor->start_permission_monitor()));
  // Each pass runs one ready handler. The hour-long wait of a loop that is already idle is not
  // due, so the 60 s limit ends the wait without a handler ever firing.
  while (manager->cycles() < 2 && io.run_one_for(60s) > 0) {  // the first tick is due at once
  }
  ASSERT_GE(manager->cycles(), 2);
  // Runs every handler that is ready now, so any second loop would also have finished its two
  // checks before the count below is taken.
  while (io.poll() > 0) {
  }
  run(monitor->stop_permission_monitor());  // returns although the interval is long
  // One loop makes exactly two checks. If the second start had added a loop, the count would be
  // four.
  EXPECT_EQ(manager->cycles(), 2);
}

TEST(PermissionMonitor, StopOfAMonitorNeverStartedReturns) {
  Runtime rt;
  auto monitor = sp::new_permission_monitor(std::make_shared<LiveManager>(), 1ms);
  rt.block_on(monitor->stop_permission_monitor());
  rt.block_on(monitor->stop_permission_monitor());
}

TEST(PermissionMonitor, ChangesWithoutSubscribersAreLostButRecorded) {
  Runtime rt;
  auto manager = std::make_shared<LiveManager>();
  manager->set(K::Camera, S::Authorized);
  auto monitor = sp::new_permission_monitor(manager, 1ms);
  ASSERT_TRUE(rt.block_on(monitor->start_permission_monitor()));
  ASSERT_TRUE(eventually([&] { return manager->cycles() >= 2; }));
  manager->set(K::Camera, S::Denied);
  int seen = manager->cycles();
  // The monitor sees the denial with no one subscribed, so the publish is lost but the new status
  // is recorded.
  ASSERT_TRUE(eventually([&] { return manager->cycles() >= seen + 2; }));
  auto rx = monitor->subscribe_permission_changes();
  seen = manager->cycles();
  ASSERT_TRUE(eventually([&] { return manager->cycles() >= seen + 3; }));
  // A receiver that subscribes later gets nothing for the denial, because the recorded status
  // already matches and no new difference has occurred.
  EXPECT_TRUE(drain(rx).empty());  // the denial was recorded while nobody listened
  manager->set(K::Camera, S::Authorized);
  auto next = rt.block_on(rx.recv());
  ASSERT_TRUE(next);
  EXPECT_EQ(next->state.status, S::Authorized);
  rt.block_on(monitor->stop_permission_monitor());
}

TEST(PermissionMonitor, RestartBeginsSilentlyAndKeepsReceivers) {
  Runtime rt;
  auto manager = std::make_shared<LiveManager>();
  manager->set(K::Microphone, S::Authorized);
  auto monitor = sp::new_permission_monitor(manager, 1ms);
  auto rx = monitor->subscribe_permission_changes();
  ASSERT_TRUE(rt.block_on(monitor->start_permission_monitor()));
  ASSERT_TRUE(eventually([&] { return manager->cycles() >= 2; }));
  rt.block_on(monitor->stop_permission_monitor());

  manager->set(K::Microphone, S::Denied);  // changed while stopped
  ASSERT_TRUE(rt.block_on(monitor->start_permission_monitor()));
  int seen = manager->cycles();
  // The denial made while stopped falls in the silent first cycle after the restart, so it is
  // recorded but not published, even though the receiver stays subscribed.
  ASSERT_TRUE(eventually([&] { return manager->cycles() >= seen + 3; }));
  EXPECT_TRUE(drain(rx).empty());

  manager->set(K::Microphone, S::Authorized);  // the first difference after the restart
  auto next = rt.block_on(rx.recv());
  ASSERT_TRUE(next);
  EXPECT_EQ(next->permission, K::Microphone);
  EXPECT_EQ(next->state.status, S::Authorized);
  rt.block_on(monitor->stop_permission_monitor());
}

TEST(PermissionMonitor, CheckNowAnswersEverySupportedKindAndPublishesNothing) {
  Runtime rt;
  auto facilities = std::make_shared<sp::test::FakeFacilities>();
  auto monitor = sp::new_permission_monitor(sp::new_permission_manager(facilities), 1ms);
  auto rx = monitor->subscribe_permission_changes();
  auto states = rt.block_on(monitor->check_permissions_now());
  const auto kinds = rt.block_on(sp::new_permission_manager(facilities)->supported_permissions());
  ASSERT_EQ(states.size(), kinds.size());
  for (std::size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(states[i].permission, kinds[i]);
  EXPECT_TRUE(drain(rx).empty());
}

TEST(PermissionMonitor, DroppingTheMonitorClosesItsChannel) {
  Runtime rt;
  auto manager = std::make_shared<LiveManager>();
  manager->set(K::Camera, S::Authorized);
  auto monitor = sp::new_permission_monitor(manager, 1ms);
  auto rx = monitor->subscribe_permission_changes();
  ASSERT_TRUE(rt.block_on(monitor->start_permission_monitor()));
  // With the last owner gone, the receiver's next recv reports Closed instead of waiting for a
  // change.
  monitor.reset();  // the loop is asked to stop and lets go of its sender
  auto end = rt.block_on(rx.recv());
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind, sp::BroadcastRecvError::Kind::Closed);
}

}  // namespace
