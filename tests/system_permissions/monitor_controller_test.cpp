/*
 * Tests the controller that starts a permission monitor made by a factory, subscribes one
 * forwarder to its change channel, and turns each change into an event handed to an emit callback.
 * Events records what the forwarder emits from the runtime's worker threads. FakeMonitor lets a
 * test publish changes directly and count starts and stops. The tests cover the event text for
 * each kind, repeated starts and stops, start errors, throwing callbacks, and a forwarder that
 * falls behind, ends, and is replaced on the next start.
 */
#include "support/fake_managers.hpp"
#include "support/fakes.hpp"
#include "../support/eventually.hpp"

#include <system_permissions/monitor_controller.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

namespace sp = brelm::system_permissions;
using namespace std::chrono_literals;
using brelm::test::eventually;
using sp::test::LiveManager;
using sp::test::Runtime;
using K = sp::PermissionKind;
using S = sp::PermissionStatus;

namespace {

// Collects emitted events from whichever thread the forwarder runs on.
struct Events {
  std::mutex mu;
  std::vector<sp::PermissionChangeEvent> list;
  sp::MonitorController::Emit emit() {
    return [this](const sp::PermissionChangeEvent& e) {
      std::lock_guard lock(mu);
      list.push_back(e);
    };
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return list.size();
  }
  // Returns a copy taken under the lock, so the test can compare it without racing later
  // emissions.
  std::vector<sp::PermissionChangeEvent> snapshot() {
    std::lock_guard lock(mu);
    return list;
  }
};

// A monitor whose changes the test publishes itself.
class FakeMonitor final : public sp::PermissionMonitor {
 public:
  // The counters are atomic because these coroutines run on the runtime threads while the test
  // body reads them.
  boost::asio::awaitable<std::expected<void, sp::PermissionError>> start_permission_monitor() override {
    ++starts;
    if (start_error) co_return std::unexpected(*start_error);
    co_return std::expected<void, sp::PermissionError>{};
  }
  boost::asio::awaitable<void> stop_permission_monitor() override {
    ++stops;
    co_return;
  }
  sp::PermissionChangeReceiver subscribe_permission_changes() override { return sender.subscribe(); }
  boost::asio::awaitable<std::vector<sp::PermissionState>> check_permissions_now() override {
    co_return std::vector<sp::PermissionState>{};
  }
  // Each published change carries can_request true and no extra detail, which is why every
  // expected event below ends in true.
  void publish(K kind, S status) { sender.publish({kind, {kind, status, true, std::nullopt}}); }

  sp::BroadcastSender<sp::PermissionChange> sender{sp::kPermissionChangeCapacity};
  std::optional<sp::PermissionError> start_error;
  std::atomic<int> starts{0}, stops{0};
};

TEST(MonitorController, EventRecordsTable) {
  const struct {
    K kind;
    S status;
    bool can_request;
    sp::PermissionChangeEvent event;
  } rows[] = {
      {K::Camera, S::Denied, true, {"camera", "Denied", true}},
      {K::KeyboardMonitoring, S::NotDetermined, true, {"keyboard monitoring", "NotDetermined", true}},
      {K::FileSystemRead, S::Authorized, false, {"file system (read)", "Authorized", false}},
      {K::BrelmCode, S::Restricted, true, {"brelmcode", "Restricted", true}},
      {K::ClaudeCode, S::Unavailable, false, {"claude code", "Unavailable", false}},
  };
  // Each row pins the kind's display name and the status's spelling that to_change_event must
  // produce.
  for (const auto& row : rows) {
    sp::PermissionChange change{row.kind, {row.kind, row.status, row.can_request, std::nullopt}};
    EXPECT_EQ(sp::to_change_event(change), row.event);
  }
}

// The factory counter shows that stop() on a controller that was never started neither builds a
// monitor nor keeps one.
TEST(MonitorController, StopBeforeAnyStartChangesNothing) {
  Runtime rt;
  Events events;
  int created = 0;
  sp::MonitorController controller(events.emit(), [&] {
    ++created;
    return std::make_shared<FakeMonitor>();
  });
  rt.block_on(controller.stop());
  EXPECT_EQ(created, 0);
  EXPECT_EQ(controller.monitor(), nullptr);
}

TEST(MonitorController, ChangeFoundWhileMonitoringBecomesOneEvent) {
  Runtime rt;
  Events events;
  auto manager = std::make_shared<LiveManager>();
  manager->set(K::Camera, S::Authorized);
  manager->set(K::Microphone, S::Authorized);
  sp::MonitorController controller(events.emit(),
                                   [&] { return sp::new_permission_monitor(manager, 1ms); });
  ASSERT_TRUE(rt.block_on(controller.start()));
  // Two cycles mean the silent initial cycle and the first tick have both recorded Authorized, so
  // the later denial is a real difference.
  ASSERT_TRUE(eventually([&] { return manager->cycles() >= 2; }));
  manager->set(K::Camera, S::Denied);
  ASSERT_TRUE(eventually([&] { return events.size() >= 1; }));
  // Three more cycles after the first event give a repeated or second event time to show; the
  // snapshot must still hold only the one denial.
  const int seen = manager->cycles();
  ASSERT_TRUE(eventually([&] { return manager->cycles() >= seen + 3; }));
  EXPECT_EQ(events.snapshot(), (std::vector<sp::PermissionChangeEvent>{{"camera", "Denied", true}}));
  rt.block_on(controller.stop());
}

TEST(MonitorController, SecondStartDoesNotAddASecondForwarder) {
  Runtime rt;
  Events events;
  auto monitor = std::make_shared<FakeMonitor>();
  sp::MonitorController controller(events.emit(), [&] { return monitor; });
  ASSERT_TRUE(rt.block_on(controller.start()));
  ASSERT_TRUE(rt.block_on(controller.start()));
  // Both starts reach the monitor, yet the receiver count stays at one, so the second start did
  // not subscribe another forwarder.
  EXPECT_EQ(monitor->starts, 2);
  EXPECT_TRUE(controller.forwarding());
  EXPECT_EQ(monitor->sender.receiver_count(), 1u);
  monitor->publish(K::Location, S::Denied);
  // The one receiver hands changes over in order: a duplicate of the first would come before the
  // second arrives.
  monitor->publish(K::Camera, S::Authorized);
  ASSERT_TRUE(eventually([&] { return events.size() >= 2; }));
  EXPECT_EQ(monitor->sender.receiver_count(), 1u);
  EXPECT_EQ(events.snapshot(), (std::vector<sp::PermissionChangeEvent>{{"location", "Denied", true},
                                                                       {"camera", "Authorized", true}}));
  rt.block_on(controller.stop());
}

TEST(MonitorController, StopEndsForwardingAndStartReusesTheMonitor) {
  Runtime rt;
  Events events;
  int created = 0;
  auto monitor = std::make_shared<FakeMonitor>();
  sp::MonitorController controller(events.emit(), [&] {
    ++created;
    return monitor;
  });
  ASSERT_TRUE(rt.block_on(controller.start()));
  rt.block_on(controller.stop());
  // After stop, no receiver is left, so the Camera Denied published next reaches nobody and must
  // not appear once forwarding resumes.
  EXPECT_EQ(monitor->stops, 1);
  EXPECT_FALSE(controller.forwarding());
  EXPECT_EQ(monitor->sender.receiver_count(), 0u);  // the forwarder and its receiver are gone
  monitor->publish(K::Camera, S::Denied);            // nobody forwards it

  ASSERT_TRUE(rt.block_on(controller.start()));
  // The factory ran only once: the restart reuses the monitor kept from the first start rather
  // than building a new one.
  EXPECT_EQ(created, 1);
  EXPECT_EQ(controller.monitor(), monitor);
  monitor->publish(K::Camera, S::Authorized);
  ASSERT_TRUE(eventually([&] { return events.size() >= 1; }));
  EXPECT_EQ(events.snapshot(), (std::vector<sp::PermissionChangeEvent>{{"camera", "Authorized", true}}));
  rt.block_on(controller.stop());
  // A second stop in a row is expected to return without error.
  rt.block_on(controller.stop());
}

TEST(MonitorController, StartErrorIsReturnedAndNothingForwards) {
  Runtime rt;
  Events events;
  auto monitor = std::make_shared<FakeMonitor>();
  monitor->start_error = sp::PermissionError{sp::PermissionError::Kind::ServiceUnavailable, std::string("bus")};
  sp::MonitorController controller(events.emit(), [&] { return monitor; });
  auto started = rt.block_on(controller.start());
  // The start error is handed back to the caller, and no forwarder is subscribed to the channel.
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "System service unavailable: bus");
  EXPECT_EQ(monitor->sender.receiver_count(), 0u);
}

// The callback throws on every call; reaching two calls shows the first exception did not end the
// forwarder.
TEST(MonitorController, FailingEmissionsAreSwallowed) {
  Runtime rt;
  std::atomic<int> calls{0};
  auto monitor = std::make_shared<FakeMonitor>();
  sp::MonitorController controller(
      [&](const sp::PermissionChangeEvent&) {
        ++calls;
        throw std::runtime_error("window gone");
      },
      [&] { return monitor; });
  ASSERT_TRUE(rt.block_on(controller.start()));
  monitor->publish(K::Camera, S::Denied);
  monitor->publish(K::Camera, S::Authorized);
  ASSERT_TRUE(eventually([&] { return calls >= 2; }));
  rt.block_on(controller.stop());
}

TEST(MonitorController, ForwarderThatLaggedEndsAndTheNextStartBringsANewOne) {
  Runtime rt;
  std::promise<void> release;
  auto released = release.get_future().share();
  Events events;
  auto record = events.emit();
  auto monitor = std::make_shared<FakeMonitor>();
  sp::MonitorController controller(
      [&](const sp::PermissionChangeEvent& e) {
        record(e);
        // The forwarder blocks inside its first emission, so the 70 publishes that follow pile up
        // unread in its receiver.
        released.wait();  // holds the forwarder back while the test floods the channel
      },
      [&] { return monitor; });
  ASSERT_TRUE(rt.block_on(controller.start()));
  monitor->publish(K::Camera, S::Denied);
  ASSERT_TRUE(eventually([&] { return events.size() >= 1; }));
  // The 70 publishes are meant to overrun what the one receiver holds, so its next receive reports
  // a lag instead of a change.
  for (int i = 0; i < 70; ++i) monitor->publish(K::Camera, i % 2 ? S::Denied : S::Authorized);
  release.set_value();
  // On the lag the forwarder ends and drops its receiver instead of resyncing, so the event list
  // stays at the one event recorded before the flood.
  ASSERT_TRUE(eventually([&] { return !controller.forwarding(); }));
  EXPECT_EQ(monitor->sender.receiver_count(), 0u);
  EXPECT_EQ(events.size(), 1u);  // nothing after the lag

  // A start after the forwarder has ended subscribes a fresh one, which then forwards the
  // Microphone change.
  ASSERT_TRUE(rt.block_on(controller.start()));
  EXPECT_EQ(monitor->sender.receiver_count(), 1u);
  monitor->publish(K::Microphone, S::Denied);
  ASSERT_TRUE(eventually([&] { return events.size() >= 2; }));
  EXPECT_EQ(events.snapshot().back(), (sp::PermissionChangeEvent{"microphone", "Denied", true}));
  rt.block_on(controller.stop());
}

}  // namespace
