// The permission commands and the permission monitor's commands, called through the dispatcher:
// the records over fake system facilities, the refusals, the one shared manager, and the
// "permission_change" event reaching the page once per change.
#include "support/command_harness.hpp"
#include "../support/eventually.hpp"
#include "../system_permissions/support/fake_managers.hpp"
#include "../system_permissions/support/fakes.hpp"

#include <system_permissions/monitor.hpp>

#include <atomic>
#include <regex>

namespace brelm::test {
namespace {

namespace sp = brelm::system_permissions;
using nlohmann::json;
using K = sp::PermissionKind;
using S = sp::PermissionStatus;


// Matches a UTC timestamp whose fraction, if present, has 3, 6 or 9 digits and whose offset is
// written "+00:00", so a "Z" suffix or any other offset fails the match.
const std::regex kRfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)");

// Each command test gets a PermissionsState whose factory counts how many managers it builds, so a
// test can tell whether a command built a manager and whether all of them shared one.
class PermissionCommands : public CommandHarness {
 protected:
  void SetUp() override {
    CommandHarness::SetUp();
    facilities_ = std::make_shared<sp::test::FakeFacilities>();
    // The factory only runs when a command first needs a manager, and it reads facilities_ then,
    // so fields a test sets on facilities_ before its first call are already in effect.
    ctx_->states.permissions = std::make_shared<commands::PermissionsState>([this] {
      ++managers_made_;
      return sp::new_permission_manager(facilities_);
    });
  }
  std::shared_ptr<sp::test::FakeFacilities> facilities_;
  std::atomic<int> managers_made_{0};
};

// Each row pairs the identifier as sent with the record expected back; allowed = {"camera"} makes
// camera Authorized, and only rows marked timed expect a granted_at string rather than null.
TEST_F(PermissionCommands, CheckAnswersTheStateUnderTheArgumentLowerCased) {
  facilities_->allowed = {"camera"};
  const struct {
    std::string id;
    std::string permission;
    std::string status;
    bool can_request;
    bool timed;
  } rows[] = {
      {"Camera", "camera", "Authorized", true, true},
      {"FILE_ACCESS", "file_access", "NotDetermined", true, false},
      {"microphone", "microphone", "Denied", true, false},
      {"network", "network", "Authorized", false, true},
      {"speech", "speech", "Unavailable", false, false},
  };
  for (const auto& row : rows) {
    const json r = ok(call("permission_check", {{"permission", row.id}}));
    // Exactly four keys, so an extra field in the check record fails here.
    EXPECT_EQ(r.size(), 4u) << r.dump();
    EXPECT_EQ(r.value("permission", ""), row.permission);
    EXPECT_EQ(r.value("status", ""), row.status) << row.id;
    // The fallback is the opposite of the expected value, so a missing can_request key fails
    // instead of passing by default.
    EXPECT_EQ(r.value("can_request", !row.can_request), row.can_request) << row.id;
    ASSERT_TRUE(r.contains("granted_at"));
    if (row.timed) {
      ASSERT_TRUE(r["granted_at"].is_string()) << r.dump();
      EXPECT_TRUE(std::regex_match(r["granted_at"].get<std::string>(), kRfc3339)) << r.dump();
    } else {
      EXPECT_TRUE(r["granted_at"].is_null()) << r.dump();
    }
  }
  // Every command made so far shares the one manager.
  ok(call("permission_list"));
  ok(call("permission_requirements"));
  // check, list and requirements together built only one manager.
  EXPECT_EQ(managers_made_.load(), 1);
}

// A manager count of zero, no pages and no prompts show that the identifier is checked before the
// factory or any facility is reached.
TEST_F(PermissionCommands, UnknownIdentifiersAreRefusedBeforeAnyManagerCall) {
  const std::vector<std::pair<std::string, json>> calls{
      {"permission_check", {{"permission", "Bluetooth"}}},
      {"permission_request", {{"permission", "Bluetooth"}, {"interactive", true}}},
      {"permission_open_settings", {{"permission", "Bluetooth"}}},
  };
  for (const auto& [name, args] : calls) {
    EXPECT_EQ(refused(call(name, args)), "Unknown permission: Bluetooth") << name;
  }
  EXPECT_EQ(managers_made_.load(), 0);
  EXPECT_TRUE(facilities_->pages.empty());
  EXPECT_EQ(facilities_->prompts, 0);
}

// Each row is a non-interactive request; the camera message and guide name the consent file path.
TEST_F(PermissionCommands, RequestAnswersTheResultRecord) {
  const std::string camera_file = "/consent/camera";
  const struct {
    std::string id;
    bool interactive;
    json expected;
  } rows[] = {
      {"clipboard", false,
       {{"permission", "clipboard"},
        {"granted", true},
        {"status", "Authorized"},
        {"error_message", nullptr},
        {"settings_guide", nullptr}}},
      {"Accessibility", false,
       {{"permission", "accessibility"},
        {"granted", false},
        {"status", "Denied"},
        {"error_message", "Requires administrator privileges"},
        {"settings_guide",
         "Start Brelm Agent as root (for example with sudo): the pkexec prompt only asks for your password, "
         "it does not raise the running program's rights"}}},
      {"CAMERA", false,
       {{"permission", "camera"},
        {"granted", false},
        {"status", "Denied"},
        {"error_message", "Please allow camera access: write Allow into the consent file " + camera_file},
        {"settings_guide", "GNOME Settings > Privacy > Camera (gnome-control-center camera), then the consent file " +
                               camera_file}}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(ok(call("permission_request", {{"permission", row.id}, {"interactive", row.interactive}})),
              row.expected);
  }
  // Not interactive: nothing was shown.
  EXPECT_EQ(facilities_->prompts, 0);
  EXPECT_TRUE(facilities_->pages.empty());
  // Interactive: the page is shown, and the answer is the same.
  EXPECT_EQ(ok(call("permission_request", {{"permission", "camera"}, {"interactive", true}})), rows[2].expected);
  EXPECT_EQ(facilities_->pages, (std::vector<std::string>{"camera"}));
}

// file_system_read opens the "privacy-apps" page; speech and applescript are refused using their
// display names; with open_fails set, the facility's error comes back prefixed with "Failed to
// open settings: ".
TEST_F(PermissionCommands, OpenSettingsShowsThePageOrRefuses) {
  EXPECT_EQ(ok(call("permission_open_settings", {{"permission", "file_system_read"}})), json(nullptr));
  EXPECT_EQ(facilities_->pages, (std::vector<std::string>{"privacy-apps"}));
  EXPECT_EQ(refused(call("permission_open_settings", {{"permission", "speech"}})),
            "Permission 'Speech Recognition' is not supported on this platform");
  EXPECT_EQ(refused(call("permission_open_settings", {{"permission", "applescript"}})),
            "Permission 'AppleScript' is not supported on this platform");
  facilities_->open_fails = true;
  EXPECT_EQ(refused(call("permission_open_settings", {{"permission", "camera"}})),
            "Failed to open settings: settings program missing");
}

// The list gives display names such as "screen recording", not the identifiers that check takes,
// in a fixed order of thirteen kinds.
TEST_F(PermissionCommands, ListAndRequirementsAnswerTheirKindsInOrder) {
  facilities_->allowed = {"microphone"};
  const json list = ok(call("permission_list"));
  std::vector<std::string> names;
  for (const auto& e : list) names.push_back(e.value("permission", ""));
  EXPECT_EQ(names, (std::vector<std::string>{"accessibility", "screen recording", "microphone", "camera",
                                             "notifications", "location", "clipboard", "brelmcode", "claude code",
                                             "file system (read)", "file system (write)", "keyboard monitoring",
                                             "network"}));

  const json req = ok(call("permission_requirements"));
  // requirements answers only microphone, then camera; with only microphone allowed, microphone is
  // Authorized with a time and camera is Denied with none.
  ASSERT_EQ(req.size(), 2u) << req.dump();
  EXPECT_EQ(req[0].value("permission", ""), "microphone");
  EXPECT_EQ(req[0].value("status", ""), "Authorized");
  EXPECT_TRUE(req[0]["granted_at"].is_string());
  EXPECT_EQ(req[1].value("permission", ""), "camera");
  EXPECT_EQ(req[1].value("status", ""), "Denied");
  EXPECT_TRUE(req[1]["granted_at"].is_null());
  for (const auto& e : req) EXPECT_TRUE(e.value("can_request", false)) << e.dump();
}

// check_disk_access answers true without building a permission manager.
TEST_F(PermissionCommands, CheckDiskAccessAnswersTrueWithoutTheManager) {
  EXPECT_EQ(ok(call("check_disk_access")), json(true));
  EXPECT_EQ(managers_made_.load(), 0);
}

TEST_F(PermissionCommands, RecordsKeepTheirDocumentedKeyOrder) {
  // Compares the dumped text rather than parsed JSON so the key order counts; a failed call gives
  // an empty string, which makes the later comparison fail as well.
  auto text = [&](const std::string& name, const json& args) {
    auto r = call(name, args);
    EXPECT_TRUE(r.has_value()) << name << ": " << (r ? std::string() : r.error());
    return r ? r->dump() : std::string();
  };
  EXPECT_EQ(text("permission_check", {{"permission", "speech"}}),
            R"({"permission":"speech","status":"Unavailable","can_request":false,"granted_at":null})");
  EXPECT_EQ(text("permission_request", {{"permission", "clipboard"}, {"interactive", false}}),
            R"({"permission":"clipboard","granted":true,"status":"Authorized","error_message":null,"settings_guide":null})");
  const std::string requirements = text("permission_requirements", json::object());
  // Only the prefix is checked, so the first requirement record must start with the microphone
  // permission and then its status key.
  EXPECT_TRUE(requirements.starts_with(R"([{"permission":"microphone","status":")")) << requirements;
}

// ---- the monitor ----

class PermissionMonitorCommands : public CommandHarness {
 protected:
  // Microphone and camera start Authorized; the monitor is built lazily and polls every
  // millisecond, and monitors_made_ counts how many times the factory ran.
  void SetUp() override {
    CommandHarness::SetUp();
    manager_ = std::make_shared<sp::test::LiveManager>();
    manager_->set(K::Microphone, S::Authorized);
    manager_->set(K::Camera, S::Authorized);
    ctx_->states.monitor = std::make_shared<commands::MonitorState>([this] {
      ++monitors_made_;
      return sp::new_permission_monitor(manager_, std::chrono::milliseconds(1));
    });
  }
  // Returns the permission_change payloads in the order they were recorded, ignoring every other
  // event.
  std::vector<json> changes() {
    std::vector<json> out;
    for (auto& [name, payload] : events_.all()) {
      if (name == "permission_change") out.push_back(payload);
    }
    return out;
  }
  std::shared_ptr<sp::test::LiveManager> manager_;
  std::atomic<int> monitors_made_{0};
};

// Stopping before any start builds no monitor and runs no poll cycle.
TEST_F(PermissionMonitorCommands, StopBeforeAnyStartChangesNothing) {
  EXPECT_EQ(ok(call("permission_monitor_stop")), json(nullptr));
  EXPECT_EQ(monitors_made_.load(), 0);
  EXPECT_EQ(manager_->cycles(), 0);
}

// A second start reuses the monitor that is already running.
TEST_F(PermissionMonitorCommands, EachChangeReachesThePageOnceEvenAfterTwoStarts) {
  EXPECT_EQ(ok(call("permission_monitor_start")), json(nullptr));
  EXPECT_EQ(ok(call("permission_monitor_start")), json(nullptr));
  EXPECT_EQ(monitors_made_.load(), 1);
  // Two cycles first, so the monitor has read the Authorized baseline before camera changes.
  ASSERT_TRUE(eventually([&] { return manager_->cycles() >= 2; }));
  manager_->set(K::Camera, S::Denied);
  ASSERT_TRUE(eventually([&] { return !changes().empty(); }));
  const int seen = manager_->cycles();
  // Three further cycles give a duplicate event time to appear, so the exact match below proves
  // the change was reported once.
  ASSERT_TRUE(eventually([&] { return manager_->cycles() >= seen + 3; }));
  EXPECT_EQ(changes(), (std::vector<json>{{{"permission", "camera"}, {"status", "Denied"}, {"can_request", true}}}));
  // As the page gets it: the keys in their documented order.
  for (const auto& [name, text] : events_.all_texts()) {
    if (name == "permission_change") {
      EXPECT_EQ(text, R"({"permission":"camera","status":"Denied","can_request":true})");
    }
  }

  // Stopped: changes are not reported; a new start reuses the monitor and reports again.
  EXPECT_EQ(ok(call("permission_monitor_stop")), json(nullptr));
  // The change to microphone Denied happens while the monitor is stopped; it must not be reported.
  manager_->set(K::Microphone, S::Denied);
  EXPECT_EQ(ok(call("permission_monitor_start")), json(nullptr));
  EXPECT_EQ(monitors_made_.load(), 1);
  const int restarted = manager_->cycles();
  // Two cycles after the restart let the monitor take Denied as its new baseline, so only the
  // change back to Authorized is reported.
  ASSERT_TRUE(eventually([&] { return manager_->cycles() >= restarted + 2; }));
  manager_->set(K::Microphone, S::Authorized);
  ASSERT_TRUE(eventually([&] { return changes().size() >= 2; }));
  const int later = manager_->cycles();
  ASSERT_TRUE(eventually([&] { return manager_->cycles() >= later + 3; }));
  const auto all = changes();
  // Two changes in total: the camera change and the microphone change back to Authorized, and
  // never the Denied change made while stopped.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1], (json{{"permission", "microphone"}, {"status", "Authorized"}, {"can_request", true}}));
  EXPECT_EQ(ok(call("permission_monitor_stop")), json(nullptr));
}

}  // namespace
}  // namespace brelm::test
