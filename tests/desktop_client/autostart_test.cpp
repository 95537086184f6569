#include "support/desktop_support.hpp"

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

}  // namespace
