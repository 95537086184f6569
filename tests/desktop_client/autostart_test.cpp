#include "support/desktop_support.hpp"
#include "../support/log_capture.hpp"
#include "../support/planted_entries.hpp"

#include <desktop_client/shell/autostart.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
namespace shell = brelm::desktop_client::shell;

TEST(AutoLaunch, EnableWritesTheLoginEntryAndDisableRemovesIt) {
  brelm::test::TempDir dir;
  const auto autostart = dir.path() / "config" / "autostart";
  shell::AutoLaunch entry("Brelm Agent", "/opt/Brelm Agent/brelm-agent", {"--minimized"}, autostart);
  EXPECT_EQ(entry.entry_path(), autostart / "brelm-agent.desktop");
  ASSERT_EQ(entry.is_enabled(), false);

  ASSERT_TRUE(entry.enable());
  ASSERT_EQ(entry.is_enabled(), true);
  const std::string text = brelm::test::read_file(entry.entry_path());
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\nName=Brelm Agent\n"), std::string::npos);
  // A path with blanks is quoted, so that no other program is started in its place.
  EXPECT_NE(text.find("\nExec=\"/opt/Brelm Agent/brelm-agent\" --minimized\n"), std::string::npos)
      << text;

  // Enabling again rewrites the same entry; a moved program is picked up then.
  shell::AutoLaunch moved("Brelm Agent", "/usr/bin/brelm-agent", {"--minimized"}, autostart);
  ASSERT_TRUE(moved.enable());
  EXPECT_NE(brelm::test::read_file(entry.entry_path()).find("\nExec=/usr/bin/brelm-agent --minimized\n"),
            std::string::npos);

  ASSERT_TRUE(entry.disable());
  EXPECT_EQ(entry.is_enabled(), false);
  EXPECT_FALSE(fs::exists(entry.entry_path()));
  EXPECT_TRUE(entry.disable());  // nothing to remove is no error
}

TEST(AutoLaunch, AnEntrySwitchedOffByTheDesktopCountsAsDisabled) {
  brelm::test::TempDir dir;
  shell::AutoLaunch entry("Brelm Agent", "/usr/bin/brelm-agent", {"--minimized"}, dir.path());
  for (const char* off : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
    std::ofstream(entry.entry_path()) << "[Desktop Entry]\nType=Application\n" << off << "\n";
    EXPECT_EQ(entry.is_enabled(), false) << off;
  }
}

TEST(AutoLaunch, ExecArgumentsAreQuotedAsDesktopEntriesRequire) {
  struct Case {
    const char* arg;
    const char* quoted;
  };
  for (const auto& c : std::vector<Case>{
           {"/usr/bin/brelm-agent", "/usr/bin/brelm-agent"},
           {"--minimized", "--minimized"},
           {"/a b/c", "\"/a b/c\""},
           {"/a$b", "\"/a\\$b\""},
           {"/a\"b", "\"/a\\\"b\""},
           {"/a`b", "\"/a\\`b\""},
           {"/a\\b", "\"/a\\\\b\""},
           {"/100%", "/100%%"},
           {"", "\"\""},
       }) {
    EXPECT_EQ(shell::desktop_exec_quote(c.arg), c.quoted) << c.arg;
  }
}

TEST(AutoLaunch, CreateUsesTheRunningProgramAndTheConfigFolder) {
  brelm::test::TempDir dir;
  brelm::platform::Environment env{{"HOME", dir.path().string()},
                                   {"XDG_CONFIG_HOME", (dir.path() / "cfg").string()}};
  auto entry = shell::create_auto_launch("", env);
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(entry->entry_path(), dir.path() / "cfg" / "autostart" / "brelm-agent.desktop");
  EXPECT_NE(entry->entry_text().find(fs::read_symlink("/proc/self/exe").string()), std::string::npos);
  EXPECT_NE(entry->entry_text().find("Name=Brelm Agent\n"), std::string::npos);

  brelm::platform::Environment relative{{"HOME", dir.path().string()}, {"XDG_CONFIG_HOME", "cfg"}};
  EXPECT_EQ(shell::autostart_dir(relative), dir.path() / ".config" / "autostart");
}

// The entry is read on the main thread while the tray menu is built: whatever another program
// left in its place answers at once as "not enabled", in a log line, and turning the entry on
// (through the planted temporary name an earlier version wrote to as well) never writes through a
// link.
TEST(AutoLaunch, PlantedEntriesReadAsOffAndAreNeverWrittenThrough) {
  using namespace std::chrono_literals;
  for (const auto& row : brelm::test::planted_rows()) {
    SCOPED_TRACE(row.what);
    brelm::test::TempDir dir;
    shell::AutoLaunch entry("Brelm Agent", "/usr/bin/brelm-agent", {"--minimized"}, dir.path());
    const fs::path at = entry.entry_path();
    brelm::test::plant(at, row.kind);
    brelm::test::LogCapture log;
    auto on = brelm::test::answers_within([&] { return entry.is_enabled(); }, 30s, at, 1 << 20);
    if (row.kind == brelm::test::Planted::LinkToOtherFile) {
      // A link in the user's dotfiles is followed: a regular file that says nothing of "off".
      ASSERT_TRUE(on);
      EXPECT_TRUE(*on);
    } else {
      ASSERT_TRUE(on) << on.error();
      EXPECT_FALSE(*on);
      EXPECT_NE(log.text().find("[AutoLaunch] 自启动项不可用，视为未启用: " + at.string()), std::string::npos)
          << log.text();
    }

    // Turned on, with the old fixed temporary name planted too.
    fs::path tmp = at;
    tmp += ".tmp";
    brelm::test::plant(tmp, row.kind);
    auto enabled = brelm::test::answers_within([&] { return entry.enable(); }, 30s, tmp);
    ASSERT_TRUE(enabled) << enabled.error();
    brelm::test::expect_target_untouched(at, row.kind);
    brelm::test::expect_target_untouched(tmp, row.kind);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at)));
    EXPECT_EQ(brelm::test::read_file(at), entry.entry_text());
    EXPECT_EQ(entry.is_enabled(), true);
  }
}

}  // namespace
