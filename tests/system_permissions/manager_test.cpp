/*
 * Drives the permission manager over FakeFacilities. The fake's elevation flag, set of allowed
 * switch names and open_fails flag decide what the manager sees, and its pages list and prompts
 * counter record what the manager showed. Each manager call returns an awaitable that run_here
 * completes on this thread. The tables fix the status, requestability and grant time of each
 * check, plus the result, texts, pages and prompts of each request and the page opened for each
 * kind. A failure to show a page never changes a request's answer.
 */
#include "support/fakes.hpp"

#include <system_permissions/manager.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace sp = brelm::system_permissions;
using sp::test::FakeFacilities;
using sp::test::run_here;
using K = sp::PermissionKind;
using S = sp::PermissionStatus;

namespace {

// Setup for one row: whether the fake reports elevation, and which switch names it reports as
// allowed; the default is neither.
struct Given {
  bool elevated = false;
  std::vector<std::string> allowed;
};

// allow and kElevated are the two shorthand setups; no row in these tables combines them.
Given allow(std::vector<std::string> names) { return Given{false, std::move(names)}; }
const Given kElevated{true, {}};

// Builds a fresh fake for each row, so its pages and prompts records start empty.
std::shared_ptr<FakeFacilities> facilities(const Given& setup) {
  auto f = std::make_shared<FakeFacilities>();
  f->elevated = setup.elevated;
  f->allowed.insert(setup.allowed.begin(), setup.allowed.end());
  return f;
}

TEST(PermissionManager, SupportedKindsInTheirFixedOrder) {
  auto manager = sp::new_permission_manager(std::make_shared<FakeFacilities>());
  // The order is the manager's own, not enum order: Clipboard comes before the code and file
  // kinds, and the two unsupported kinds are left out.
  const std::vector<K> expected{K::Accessibility, K::ScreenRecording, K::Microphone, K::Camera,
                                K::Notifications, K::Location, K::Clipboard, K::BrelmCode,
                                K::ClaudeCode, K::FileSystemRead, K::FileSystemWrite,
                                K::KeyboardMonitoring, K::Network};
  EXPECT_EQ(run_here(manager->supported_permissions()), expected);
}

struct CheckRow {
  K kind;
  Given setup;
  S status;
  bool can_request;
};

TEST(PermissionManager, ChecksTable) {
  // Accessibility follows elevation only. Microphone, camera and location each follow only their
  // own switch name. Screen recording, notifications, and the code, file and keyboard kinds stay
  // NotDetermined even when elevated. Clipboard and network are Authorized with no setup and
  // cannot be requested, and the unsupported kinds are Unavailable.
  const CheckRow rows[] = {
      {K::Accessibility, kElevated, S::Authorized, true},
      {K::Accessibility, Given{}, S::Denied, true},
      {K::Microphone, allow({"microphone"}), S::Authorized, true},
      {K::Microphone, allow({"camera"}), S::Denied, true},
      {K::Camera, allow({"camera"}), S::Authorized, true},
      {K::Camera, {}, S::Denied, true},
      {K::Location, allow({"location"}), S::Authorized, true},
      {K::Location, allow({"microphone", "camera"}), S::Denied, true},
      {K::ScreenRecording, kElevated, S::NotDetermined, true},
      {K::Notifications, {}, S::NotDetermined, true},
      {K::BrelmCode, {}, S::NotDetermined, true},
      {K::ClaudeCode, {}, S::NotDetermined, true},
      {K::FileSystemRead, {}, S::NotDetermined, true},
      {K::FileSystemWrite, {}, S::NotDetermined, true},
      {K::KeyboardMonitoring, {}, S::NotDetermined, true},
      {K::Clipboard, {}, S::Authorized, false},
      {K::Network, {}, S::Authorized, false},
      {K::SpeechRecognition, kElevated, S::Unavailable, false},
      {K::AppleScript, {}, S::Unavailable, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(sp::display_name(row.kind)));
    auto manager = sp::new_permission_manager(facilities(row.setup));
    // Taken before the check, so a grant time must fall at or after the moment the check started,
    // not be a fixed earlier value.
    const auto before = std::chrono::system_clock::now();
    auto state = run_here(manager->check_permission(row.kind));
    EXPECT_EQ(state.permission, row.kind);
    EXPECT_EQ(state.status, row.status);
    EXPECT_EQ(state.can_request, row.can_request);
    // A time of grant exactly when the permission is in effect, taken during the check.
    ASSERT_EQ(state.granted_at.has_value(), row.status == S::Authorized);
    if (state.granted_at) {
      EXPECT_GE(*state.granted_at, before);
    }
  }
}

TEST(PermissionManager, CheckOfSeveralKindsKeepsOrderAndDuplicates) {
  auto manager = sp::new_permission_manager(facilities(allow({"camera"})));
  // An empty list gives an empty result; a repeated kind is checked again and answered in its own
  // slot.
  EXPECT_TRUE(run_here(manager->check_permissions({})).empty());
  auto states = run_here(manager->check_permissions({K::Camera, K::Network, K::Camera}));
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[0].permission, K::Camera);
  EXPECT_EQ(states[1].permission, K::Network);
  EXPECT_EQ(states[2].permission, K::Camera);
  EXPECT_EQ(states[2].status, S::Authorized);
}

TEST(PermissionManager, EveryCheckTakesItsOwnTimeOfGrant) {
  auto manager = sp::new_permission_manager(std::make_shared<FakeFacilities>());
  auto first = run_here(manager->check_permission(K::Network));
  std::optional<sp::Timestamp> later;
  // The clock's resolution is finer than two checks on any machine we run on, but do not rely on it.
  for (int i = 0; i < 1000 && (!later || *later == *first.granted_at); ++i) {
    later = run_here(manager->check_permission(K::Network)).granted_at;
  }
  ASSERT_TRUE(first.granted_at && later);
  // A later check gets a strictly later time, which shows each check reads the clock instead of
  // reusing one value.
  EXPECT_GT(*later, *first.granted_at);
}

// pages holds the settings pages the fake was asked to open and prompts counts the elevation
// prompts it ran. prompts defaults to 0, so rows that leave it out expect no prompt.
struct RequestRow {
  K kind;
  bool interactive;
  Given setup;
  bool granted;
  S status;
  std::optional<std::string> error_message;
  std::optional<std::string> settings_guide;
  std::vector<std::string> pages;  // shown, in order
  int prompts = 0;
};

TEST(PermissionManager, RequestsTable) {
  const std::optional<std::string> none;
  // Linux wording: what the program opens (GNOME Settings' panel, the pkexec prompt) and where
  // the answer comes from (the consent file); no Windows places.
  const std::string admin = "Requires administrator privileges";
  const std::string run_as =
      "Start Brelm Agent as root (for example with sudo): the pkexec prompt only asks for your password, "
      "it does not raise the running program's rights";
  const std::string check = "Please check the permission in GNOME Settings";
  const std::string apps = "GNOME Settings > Apps (gnome-control-center applications)";
  const std::string screen = "Screen recording is allowed by the desktop's screen-sharing prompt when it starts";
  const std::string displays = "GNOME Settings > Displays (gnome-control-center display)";
  // Expected consent paths start at /consent/ followed by the switch name, the place these texts
  // use with the fake.
  auto consent_text = [](const std::string& what, const std::string& name) {
    return "Please allow " + what + " access: write Allow into the consent file /consent/" + name;
  };
  auto consent_guide = [](const std::string& panel, const std::string& title, const std::string& name) {
    return "GNOME Settings > Privacy > " + title + " (gnome-control-center " + panel +
           "), then the consent file /consent/" + name;
  };
  // A non-interactive row shows nothing, yet its answer and texts match the interactive row of the
  // same kind and setup, and a granted request carries no texts. Requests open bare panel names
  // (microphone, camera, location, graphics) where open_permission_settings uses the catalogue's
  // page ids. A page is opened even when the switch already allows the permission.
  const RequestRow rows[] = {
      // Not elevated: the prompt only when interactive; the answer is the same either way.
      {K::Accessibility, true, {}, false, S::Denied, admin, run_as, {}, 1},
      {K::Accessibility, false, {}, false, S::Denied, admin, run_as, {}, 0},
      // Already elevated: the permission is in effect, so it is granted and nothing is shown.
      {K::Accessibility, true, kElevated, true, S::Authorized, none, none, {}, 0},
      {K::ScreenRecording, true, {}, false, S::NotDetermined, screen, displays, {"graphics"}},
      {K::ScreenRecording, false, {}, false, S::NotDetermined, screen, displays, {}},
      {K::Microphone, true, allow({"microphone"}), true, S::Authorized, none, none,
       {"microphone"}},
      {K::Microphone, false, allow({"microphone"}), true, S::Authorized, none, none, {}},
      {K::Microphone, false, {}, false, S::Denied, consent_text("microphone", "microphone"),
       consent_guide("microphone", "Microphone", "microphone"), {}},
      {K::Camera, true, {}, false, S::Denied, consent_text("camera", "camera"),
       consent_guide("camera", "Camera", "camera"), {"camera"}},
      {K::Camera, true, allow({"camera"}), true, S::Authorized, none, none, {"camera"}},
      {K::Location, true, {}, false, S::Denied, consent_text("location", "location"),
       consent_guide("location", "Location Services", "location"), {"location"}},
      {K::Notifications, true, {}, false, S::NotDetermined,
       "Please enable notifications in GNOME Settings",
       "GNOME Settings > Notifications (gnome-control-center notifications)", {"notifications"}},
      {K::Clipboard, true, {}, true, S::Authorized, none, none, {}},
      {K::Clipboard, false, {}, true, S::Authorized, none, none, {}},
      // Network checks as in effect, so a request grants it too.
      {K::Network, true, {}, true, S::Authorized, none, none, {}},
      {K::Network, false, {}, true, S::Authorized, none, none, {}},
      {K::SpeechRecognition, true, {}, false, S::Unavailable,
       "Speech Recognition is not supported on this platform", none, {}},
      {K::AppleScript, true, {}, false, S::Unavailable,
       "AppleScript is not supported on this platform", none, {}},
      {K::BrelmCode, true, {}, false, S::Denied, check, apps, {"privacy-apps"}},
      {K::ClaudeCode, true, {}, false, S::Denied, check, apps, {"privacy-apps"}},
      {K::FileSystemRead, true, {}, false, S::Denied, check, apps, {"privacy-apps"}},
      {K::FileSystemWrite, false, {}, false, S::Denied, check, apps, {}},
      {K::KeyboardMonitoring, true, {}, false, S::Denied, check,
       "GNOME Settings > Accessibility (gnome-control-center universal-access)", {"privacy-accessibility"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(sp::display_name(row.kind)) + (row.interactive ? " interactive" : ""));
    auto fake = facilities(row.setup);
    auto manager = sp::new_permission_manager(fake);
    sp::RequestOptions options;
    options.interactive = row.interactive;
    auto result = run_here(manager->request_permission(row.kind, options));
    EXPECT_EQ(result.permission, row.kind);
    EXPECT_EQ(result.granted, row.granted);
    EXPECT_EQ(result.status, row.status);
    EXPECT_EQ(result.error_message, row.error_message);
    EXPECT_EQ(result.settings_guide, row.settings_guide);
    EXPECT_EQ(fake->pages, row.pages);
    EXPECT_EQ(fake->prompts, row.prompts);
    // Every text is scanned for another platform's wording; value_or("") lets rows with no text
    // pass.
    for (const auto& text : {result.error_message, result.settings_guide}) {
      EXPECT_EQ(text.value_or("").find("Windows"), std::string::npos) << *text;
      EXPECT_EQ(text.value_or("").find("Run as administrator"), std::string::npos) << *text;
    }
  }
}

TEST(PermissionManager, RequestsAnswerAlikeWhenNothingCanBeShown) {
  // The answer does not depend on whether the page or prompt could be shown.
  for (std::size_t value = 0; value < sp::kPermissionKindCount; ++value) {
    // Walks every enum value, from 0 to kPermissionKindCount - 1, so the unsupported kinds are
    // compared too.
    const auto kind = static_cast<sp::PermissionKind>(value);
    SCOPED_TRACE(std::string(sp::display_name(kind)));
    auto working = std::make_shared<FakeFacilities>();
    auto broken = std::make_shared<FakeFacilities>();
    broken->open_fails = true;
    sp::RequestOptions options;
    options.interactive = true;
    auto a = run_here(sp::new_permission_manager(working)->request_permission(kind, options));
    auto b = run_here(sp::new_permission_manager(broken)->request_permission(kind, options));
    EXPECT_EQ(a, b);
  }
}

TEST(PermissionManager, RequestOfSeveralKindsShowsEachPage) {
  auto fake = std::make_shared<FakeFacilities>();
  auto manager = sp::new_permission_manager(fake);
  sp::RequestOptions options;
  options.interactive = true;
  // Camera is requested twice and its page opens twice; Clipboard is granted without opening any
  // page.
  auto results = run_here(manager->request_permissions({K::Camera, K::Clipboard, K::Camera}, options));
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].permission, K::Camera);
  EXPECT_EQ(results[1].permission, K::Clipboard);
  EXPECT_TRUE(results[1].granted);
  EXPECT_EQ(fake->pages, (std::vector<std::string>{"camera", "camera"}));
  // An empty request list gives an empty result.
  EXPECT_TRUE(run_here(manager->request_permissions({}, options)).empty());
}

TEST(PermissionManager, OpenSettingsTable) {
  // These are the catalogue's page ids, so screen recording and camera share privacy-webcam, and
  // clipboard and keyboard go to the accessibility page.
  const std::pair<K, const char*> pages[] = {
      {K::Accessibility, "privacy-accessibility"}, {K::ScreenRecording, "privacy-webcam"},
      {K::Microphone, "privacy-microphone"},       {K::Camera, "privacy-webcam"},
      {K::Notifications, "notifications"},         {K::Location, "privacy-location"},
      {K::BrelmCode, "privacy-apps"},              {K::ClaudeCode, "privacy-apps"},
      {K::FileSystemRead, "privacy-apps"},         {K::FileSystemWrite, "privacy-apps"},
      {K::Clipboard, "privacy-accessibility"},     {K::KeyboardMonitoring, "privacy-accessibility"},
      {K::Network, "privacy-apps"},
  };
  for (const auto& [kind, page] : pages) {
    SCOPED_TRACE(page);
    auto fake = std::make_shared<FakeFacilities>();
    auto opened = run_here(sp::new_permission_manager(fake)->open_permission_settings(kind));
    EXPECT_TRUE(opened);
    EXPECT_EQ(fake->pages, std::vector<std::string>{page});
  }
  // Unsupported kinds fail with NotSupported, and no page is opened for them.
  const std::pair<K, const char*> unsupported[] = {
      {K::SpeechRecognition, "Permission 'Speech Recognition' is not supported on this platform"},
      {K::AppleScript, "Permission 'AppleScript' is not supported on this platform"},
  };
  for (const auto& [kind, text] : unsupported) {
    auto fake = std::make_shared<FakeFacilities>();
    auto opened = run_here(sp::new_permission_manager(fake)->open_permission_settings(kind));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, sp::PermissionError::Kind::NotSupported);
    EXPECT_EQ(opened.error().message(), text);
    EXPECT_TRUE(fake->pages.empty());
  }
}

TEST(PermissionManager, FailureToShowASettingsPageIsReported) {
  auto fake = std::make_shared<FakeFacilities>();
  fake->open_fails = true;
  auto opened = run_here(sp::new_permission_manager(fake)->open_permission_settings(K::Camera));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, sp::PermissionError::Kind::OpenSettingsFailed);
  // The text after the prefix is the failure reason reported by the fake when open_fails is set.
  EXPECT_EQ(opened.error().message(), "Failed to open settings: settings program missing");
}

}  // namespace
