// The Linux stand-in itself: the consent store files, elevation and the settings program.
#include "support/fakes.hpp"
#include "../support/eventually.hpp"
#include "../support/planted_entries.hpp"
#include "../support/temp_dir.hpp"

#include <system_permissions/manager.hpp>
#include <system_permissions/linux_facilities.hpp>

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace sp = brelm::system_permissions;
namespace fs = std::filesystem;
using sp::test::run_here;
using K = sp::PermissionKind;

namespace {

// Fixture that gives each test a fresh temporary directory with an empty consent folder; options()
// points the facilities at that folder and captures the current environment.
class LinuxFacilities : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    fs::create_directories(dir_ / "consent");
  }

  sp::LinuxFacilitiesOptions options() const {
    sp::LinuxFacilitiesOptions o;
    o.consent_store_dir = dir_ / "consent";
    o.env = brelm::platform::Environment::capture();
    return o;
  }
  void write(const fs::path& p, const std::string& content) const {
    std::ofstream(p, std::ios::binary) << content;
  }
  // A settings program that writes its arguments, one a line, to `out`.
  fs::path recorder(const fs::path& out) const {
    auto script = dir_ / "record-args";
    // The script writes to a .tmp file and then renames it, so a test polling for `out` never
    // reads it half-written.
    write(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + out.string() + ".tmp'\nmv '" +
                      out.string() + ".tmp' '" + out.string() + "'\n");
    // owner_all makes the script executable, so it can be run as the settings or elevation
    // program.
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  brelm::test::TempDir tmp_{"brelm-permissions"};
  fs::path dir_;
};

TEST_F(LinuxFacilities, ConsentStoreAllowsOnlyTheExactWordAllow) {
  // The rows require the word Allow exactly, with case, leading spaces, longer words and empty
  // files all refused. One line ending may follow, and so may a NUL after the newline. A hundred
  // trailing newlines are refused.
  const std::pair<std::string, bool> rows[] = {
      {"Allow", true},  {"Allow\n", true}, {"Allow\r\n", true}, {"allow", false},
      {"ALLOW", false}, {"Deny", false},   {"Allowed", false},  {" Allow", false},
      {"", false},      {std::string("Allow\n\0", 7), true}, {"Allow" + std::string(100, '\n'), false},
  };
  sp::LinuxSystemFacilities facilities(options());
  for (const auto& [content, allowed] : rows) {
    SCOPED_TRACE(testing::PrintToString(content));
    write(dir_ / "consent" / "camera", content);
    EXPECT_EQ(facilities.consent_store_allows("camera"), allowed);
  }
  EXPECT_FALSE(facilities.consent_store_allows("microphone"));  // absent
  fs::create_directories(dir_ / "consent" / "location");       // not a file
  EXPECT_FALSE(facilities.consent_store_allows("location"));
  // Names are switch names, never paths.
  write(dir_ / "outside", "Allow");
  // A file outside the store really exists and says Allow, so refusing it shows the name is not
  // resolved into a path leading out of the store.
  EXPECT_FALSE(facilities.consent_store_allows("../outside"));
  EXPECT_FALSE(facilities.consent_store_allows(""));
  EXPECT_FALSE(facilities.consent_store_allows(".."));
}

// Every permission command and the monitor read the switch files: whatever another process left
// in their place answers at once as not allowed (a FIFO once held every command and the exit), a
// link is not followed (the store is the program's own), and no more than a word is read.
TEST_F(LinuxFacilities, PlantedSwitchFilesAnswerAtOnceAsNotAllowed) {
  using namespace std::chrono_literals;
  sp::LinuxSystemFacilities facilities(options());
  for (const auto& row : brelm::test::planted_rows()) {
    SCOPED_TRACE(row.what);
    const fs::path at = dir_ / "consent" / "microphone";
    // plant places the row's kind of object at the microphone switch path. For the link row the
    // target says Allow, so following the link is the only way the answer could turn true.
    brelm::test::plant(at, row.kind);
    if (row.kind == brelm::test::Planted::LinkToOtherFile) write(at.string() + ".planted-target", "Allow");
    // Each planted object must give a false answer within 30 seconds, so a check that blocks on it
    // fails the test instead of hanging it.
    EXPECT_FALSE(brelm::test::answers_within([&] { return facilities.consent_store_allows("microphone"); }, 30s, at,
                                             1 << 20));
    // Cleared so the next row plants onto an empty path.
    fs::remove(at);
  }
}

TEST_F(LinuxFacilities, ConsentStoreLivesInTheConfigFolder) {
  // An absolute XDG_CONFIG_HOME is used directly. A relative one is ignored and the store falls
  // back to HOME/.config, with the same application folder and consent-store suffix in both cases.
  EXPECT_EQ(sp::default_consent_store_dir(brelm::platform::Environment{{"XDG_CONFIG_HOME", "/cfg"}}),
            fs::path("/cfg/com.brelm.agent-desktop-client/consent-store"));
  EXPECT_EQ(sp::default_consent_store_dir(
                brelm::platform::Environment{{"XDG_CONFIG_HOME", "relative"}, {"HOME", "/home/u"}}),
            fs::path("/home/u/.config/com.brelm.agent-desktop-client/consent-store"));
}

TEST_F(LinuxFacilities, ElevationIsEffectiveUidZero) {
  sp::LinuxSystemFacilities facilities(options());
  // Compared with this process's own effective uid, so the test holds whether it runs as root or
  // as a normal user.
  EXPECT_EQ(facilities.is_elevated(), ::geteuid() == 0);
}

TEST_F(LinuxFacilities, ManagerOverTheStandInReadsTheConsentStore) {
  write(dir_ / "consent" / "microphone", "Allow\n");
  write(dir_ / "consent" / "camera", "Deny\n");
  auto manager = sp::new_permission_manager(std::make_shared<sp::LinuxSystemFacilities>(options()));
  // Microphone's file says Allow and camera's says Deny. Location has no file, so it is Denied.
  // Accessibility follows elevation, not the store.
  auto states = run_here(manager->check_permissions({K::Microphone, K::Camera, K::Location, K::Accessibility}));
  ASSERT_EQ(states.size(), 4u);
  EXPECT_EQ(states[0].status, sp::PermissionStatus::Authorized);
  EXPECT_EQ(states[1].status, sp::PermissionStatus::Denied);
  EXPECT_EQ(states[2].status, sp::PermissionStatus::Denied);
  EXPECT_EQ(states[3].status,
            ::geteuid() == 0 ? sp::PermissionStatus::Authorized : sp::PermissionStatus::Denied);
}

TEST_F(LinuxFacilities, RefusedRequestNamesTheConsentFileAndThePanel) {
  auto manager = sp::new_permission_manager(std::make_shared<sp::LinuxSystemFacilities>(options()));
  sp::RequestOptions quiet;
  quiet.interactive = false;
  // With interactive off nothing is shown, and both texts name the absolute switch file inside the
  // fixture's folder. Writing Allow there then makes the same request succeed, so the text points
  // at the very file the check reads.
  auto r = run_here(manager->request_permission(K::Microphone, quiet));
  const std::string file = (dir_ / "consent" / "microphone").string();
  EXPECT_EQ(r.error_message, "Please allow microphone access: write Allow into the consent file " + file);
  EXPECT_EQ(r.settings_guide,
            "GNOME Settings > Privacy > Microphone (gnome-control-center microphone), then the consent file " + file);
  // Following the text grants it.
  write(dir_ / "consent" / "microphone", "Allow\n");
  EXPECT_TRUE(run_here(manager->request_permission(K::Microphone, quiet)).granted);
}

TEST_F(LinuxFacilities, SettingsPanelsForEveryPage) {
  const std::pair<const char*, const char*> rows[] = {
      {"privacy-accessibility", "universal-access"}, {"privacy-webcam", "camera"},
      {"privacy-microphone", "microphone"},          {"privacy-location", "location"},
      {"privacy-apps", "applications"},              {"notifications", "notifications"},
      {"graphics", "display"},                       {"microphone", "microphone"},
      {"camera", "camera"},                          {"location", "location"},
  };
  // Both privacy-prefixed page ids and bare panel names map to a panel. Text with extra
  // characters, and the empty page, get no panel, so only listed panel names are ever passed to
  // the settings program.
  for (const auto& [page, panel] : rows) EXPECT_EQ(sp::linux_settings_panel(page), std::optional<std::string>(panel));
  EXPECT_FALSE(sp::linux_settings_panel("privacy-webcam; rm -rf /"));
  EXPECT_FALSE(sp::linux_settings_panel(""));
}

TEST_F(LinuxFacilities, SettingsProgramGetsThePanelAsOneArgument) {
  const auto out = dir_ / "args";
  auto o = options();
  // The recorder takes the place of the settings program, so the arguments it receives land in
  // `out`.
  o.settings_program = recorder(out).string();
  auto manager = sp::new_permission_manager(std::make_shared<sp::LinuxSystemFacilities>(o));
  auto opened = run_here(manager->open_permission_settings(K::Camera));
  ASSERT_TRUE(opened) << opened.error().message();
  // Polled with eventually, because the file may appear only after open_permission_settings has
  // returned.
  ASSERT_TRUE(brelm::test::eventually([&] { return fs::exists(out); }));
  // Camera's page, privacy-webcam, becomes the panel camera, passed as a single argument.
  EXPECT_EQ(read(out), "camera\n");
}

TEST_F(LinuxFacilities, ElevationPromptRunsItsArgumentVector) {
  const auto out = dir_ / "args";
  auto o = options();
  // The first element is the program that runs and the rest are its arguments, so the recorder
  // sees only the last two.
  o.elevation_command = {recorder(out).string(), "/bin/echo", "Admin rights required"};
  sp::LinuxSystemFacilities facilities(o);
  boost::asio::io_context io;
  // Only an executor is passed; this io_context is never run.
  ASSERT_TRUE(facilities.prompt_elevation(io.get_executor()));
  ASSERT_TRUE(brelm::test::eventually([&] { return fs::exists(out); }));
  EXPECT_EQ(read(out), "/bin/echo\nAdmin rights required\n");
}

TEST_F(LinuxFacilities, MissingSettingsProgramIsReported) {
  auto o = options();
  // A path to a program that does not exist makes opening fail with OpenSettingsFailed. Only the
  // message prefix is checked, because the rest comes from the failed launch.
  o.settings_program = (dir_ / "no-such-settings-program").string();
  auto manager = sp::new_permission_manager(std::make_shared<sp::LinuxSystemFacilities>(o));
  auto opened = run_here(manager->open_permission_settings(K::Microphone));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, sp::PermissionError::Kind::OpenSettingsFailed);
  EXPECT_TRUE(opened.error().message().starts_with("Failed to open settings: ")) << opened.error().message();

  o.settings_program = "true";  // found on PATH, ends at once
  sp::LinuxSystemFacilities working(o);
  boost::asio::io_context io;
  // Repeated opens with the same program each succeed on their own.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(working.open_settings_page(io.get_executor(), "privacy-apps"));
  // A page with no panel mapping fails, and the error names the page.
  auto unknown = working.open_settings_page(io.get_executor(), "no-such-page");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "no settings panel for page no-such-page");
}

}  // namespace
