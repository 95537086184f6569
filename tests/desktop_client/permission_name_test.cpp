/*
 * Checks that parse_permission maps each accepted name or alias to its PermissionKind regardless
 * of letter case, and refuses every other text with an error that repeats it. It also checks that
 * display_name gives the titles shown to the user.
 */
#include <desktop_client/shell/permission_name.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace brelm::desktop_client::shell;

namespace {

// Case folding is not limited to ASCII: a non-ASCII letter that folds to an ASCII one still
// matches.
TEST(ParsePermission, AcceptsIdentifiersAndAliasesInAnyCase) {
  const std::vector<std::pair<std::string, PermissionKind>> cases = {
      {"accessibility", PermissionKind::Accessibility},
      {"Microphone", PermissionKind::Microphone},
      {"MICROPHONE", PermissionKind::Microphone},
      {"Speech", PermissionKind::SpeechRecognition},
      {"speech_recognition", PermissionKind::SpeechRecognition},
      {"AppleScript", PermissionKind::AppleScript},
      {"brelm_code", PermissionKind::BrelmCode},
      {"claudecode", PermissionKind::ClaudeCode},
      {"file_access", PermissionKind::FileSystemRead},
      {"filesystem_read", PermissionKind::FileSystemRead},
      {"file_access_write", PermissionKind::FileSystemWrite},
      {"\xE2\x84\xAA" "eyboard", PermissionKind::KeyboardMonitoring},  // Kelvin sign lower-cases to k
      {"network", PermissionKind::Network},
  };
  for (const auto& [text, kind] : cases) {
    auto r = parse_permission(text);
    // ASSERT ends the test at the first refused name, so the dereference below never reads an
    // empty result.
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(*r, kind) << text;
  }
}

TEST(ParsePermission, RefusesAnythingElseNamingTheTextAsGiven) {
  // Spaces around a name are not trimmed, prefixes and the empty string are refused, and a hyphen
  // does not stand in for an underscore.
  for (std::string text : {" camera", "camera ", "", "cam", "file-access", "Cämera"}) {
    auto r = parse_permission(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), "Unknown permission: " + text);
  }
}

TEST(PermissionKind, DisplayNames) {
  EXPECT_EQ(display_name(PermissionKind::ScreenRecording), "Screen Recording");
  EXPECT_EQ(display_name(PermissionKind::FileSystemRead), "File System (Read)");
  EXPECT_EQ(display_name(PermissionKind::ClaudeCode), "Claude Code");
  // Pins Network's numeric value, so inserting or reordering kinds before it fails here.
  EXPECT_EQ(static_cast<int>(PermissionKind::Network), 14);
}

}  // namespace
