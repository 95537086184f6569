/*
 * Tests the permission catalogue: each kind's numeric value, display name, settings page and
 * support flag, and case-insensitive parsing of identifiers with their aliases. It also checks the
 * wording of statuses and errors, and the formatting of timestamps. Each table-driven test wraps
 * its rows in SCOPED_TRACE, so a failure names the row it came from.
 */
#include <system_permissions/catalogue.hpp>

#include <gtest/gtest.h>

#include <string>

namespace sp = brelm::system_permissions;
using sp::PermissionKind;
using K = PermissionKind;

namespace {

// One expected catalogue row; rows are listed in enum order, so value also serves as the bit
// position collected below.
struct KindRow {
  K kind;
  int value;
  const char* display;
  const char* page;  // nullptr: none
  bool supported;
};

TEST(Catalogue, TableOfKinds) {
  const KindRow rows[] = {
      {K::Accessibility, 0, "Accessibility", "privacy-accessibility", true},
      {K::ScreenRecording, 1, "Screen Recording", "privacy-webcam", true},
      {K::Microphone, 2, "Microphone", "privacy-microphone", true},
      {K::Camera, 3, "Camera", "privacy-webcam", true},
      {K::Notifications, 4, "Notifications", "notifications", true},
      {K::SpeechRecognition, 5, "Speech Recognition", nullptr, false},
      {K::Location, 6, "Location", "privacy-location", true},
      {K::AppleScript, 7, "AppleScript", nullptr, false},
      {K::BrelmCode, 8, "BrelmCode", "privacy-apps", true},
      {K::ClaudeCode, 9, "Claude Code", "privacy-apps", true},
      {K::FileSystemRead, 10, "File System (Read)", "privacy-apps", true},
      {K::FileSystemWrite, 11, "File System (Write)", "privacy-apps", true},
      {K::Clipboard, 12, "Clipboard", "privacy-accessibility", true},
      {K::KeyboardMonitoring, 13, "Keyboard Monitoring", "privacy-accessibility", true},
      {K::Network, 14, "Network", "privacy-apps", true},
  };
  // The row count must equal kPermissionKindCount, so a new kind added without a row fails here
  // before the loop runs.
  ASSERT_EQ(std::size(rows), sp::kPermissionKindCount);
  unsigned supported_bits = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.display);
    EXPECT_EQ(static_cast<int>(row.kind), row.value);
    EXPECT_EQ(sp::display_name(row.kind), row.display);
    if (row.page) {
      EXPECT_EQ(sp::settings_page(row.kind), std::optional<std::string_view>(row.page));
    } else {
      EXPECT_FALSE(sp::settings_page(row.kind));
    }
    EXPECT_EQ(sp::is_supported(row.kind), row.supported);
    // Sets one bit per supported kind, at the position given by its value.
    if (sp::is_supported(row.kind)) supported_bits |= 1u << row.value;
  }
  // Supported values 0 to 4, 6 and 8 to 14 give 0x1F | 0x40 | 0x7F00 = 0x7F5F; the unsupported
  // kinds at 5 and 7 leave their bits clear.
  EXPECT_EQ(supported_bits, 0x7F5Fu);
}

TEST(Catalogue, ParsesIdentifiersInAnyCase) {
  const std::pair<const char*, K> rows[] = {
      {"accessibility", K::Accessibility},
      {"Screen_Recording", K::ScreenRecording},
      {"MICROPHONE", K::Microphone},
      {"Camera", K::Camera},
      {"notifications", K::Notifications},
      {"speech", K::SpeechRecognition},
      {"speech_recognition", K::SpeechRecognition},
      {"location", K::Location},
      {"apple_script", K::AppleScript},
      {"applescript", K::AppleScript},
      {"brelmcode", K::BrelmCode},
      {"brelm_code", K::BrelmCode},
      {"claude_code", K::ClaudeCode},
      {"claudecode", K::ClaudeCode},
      {"file_system_read", K::FileSystemRead},
      {"filesystem_read", K::FileSystemRead},
      {"FILE_ACCESS", K::FileSystemRead},
      {"file_access_read", K::FileSystemRead},
      {"file_system_write", K::FileSystemWrite},
      {"filesystem_write", K::FileSystemWrite},
      {"file_access_write", K::FileSystemWrite},
      {"clipboard", K::Clipboard},
      {"keyboard_monitoring", K::KeyboardMonitoring},
      {"keyboard", K::KeyboardMonitoring},
      {"\xE2\x84\xAA" "eyboard", K::KeyboardMonitoring},  // Kelvin sign lower-cases to 'k'
      {"network", K::Network},
  };
  // Each spelling must parse to the listed kind regardless of case, with or without underscores,
  // and with the listed aliases; on failure the parser's error text is printed.
  for (const auto& [id, kind] : rows) {
    SCOPED_TRACE(id);
    auto parsed = sp::parse_permission(id);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, kind);
  }
}

TEST(Catalogue, RefusesOtherIdentifiersWithTheTextAsSent) {
  // Hyphens, inner or outer spaces, prefixes, the empty string and display names are all refused.
  // The message echoes the input unchanged, so a leading space shows as two spaces after the
  // colon.
  const std::pair<std::string, std::string> rows[] = {
      {"screen-recording", "Unknown permission: screen-recording"},
      {"screen recording", "Unknown permission: screen recording"},
      {" camera", "Unknown permission:  camera"},
      {"camera ", "Unknown permission: camera "},
      {"NOT_A_KIND", "Unknown permission: NOT_A_KIND"},
      {"cam", "Unknown permission: cam"},
      {"file-access", "Unknown permission: file-access"},
      {"", "Unknown permission: "},
      {"Claude Code", "Unknown permission: Claude Code"},
      {"Micr\xC3\xB6phone", "Unknown permission: Micr\xC3\xB6phone"},
  };
  for (const auto& [id, text] : rows) {
    SCOPED_TRACE(id);
    auto parsed = sp::parse_permission(id);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), text);
  }
}

TEST(Catalogue, StatusNames) {
  EXPECT_EQ(sp::to_string(sp::PermissionStatus::NotDetermined), "NotDetermined");
  EXPECT_EQ(sp::to_string(sp::PermissionStatus::Authorized), "Authorized");
  EXPECT_EQ(sp::to_string(sp::PermissionStatus::Denied), "Denied");
  EXPECT_EQ(sp::to_string(sp::PermissionStatus::Restricted), "Restricted");
  EXPECT_EQ(sp::to_string(sp::PermissionStatus::Unavailable), "Unavailable");
}

TEST(Catalogue, ErrorMessages) {
  using E = sp::PermissionError;
  using EK = E::Kind;
  // Each error kind carries its own payload: milliseconds for TimedOut, text for service, API and
  // unknown errors, a signed value for InvalidStatusValue, and nothing for the user-answer kinds.
  // message() turns each into a fixed sentence.
  const std::pair<E, std::string> rows[] = {
      {E::not_supported(K::SpeechRecognition),
       "Permission 'Speech Recognition' is not supported on this platform"},
      {E{EK::TimedOut, std::uint64_t{30000}}, "Permission request timed out after 30000ms"},
      {E{EK::DeniedByUser, {}}, "Permission was denied by user"},
      {E{EK::PermanentlyDenied, {}},
       "Permission permanently denied, requires manual intervention in system settings"},
      {E{EK::ServiceUnavailable, std::string("tcc")}, "System service unavailable: tcc"},
      {E::open_settings_failed("no program"), "Failed to open settings: no program"},
      {E{EK::PlatformApi, std::string("x")}, "Platform API error: x"},
      {E{EK::InvalidStatusValue, std::int32_t{-3}}, "Invalid permission status value: -3"},
      {E{EK::CancelledByUser, {}}, "Permission request was cancelled by user"},
      {E{EK::Unknown, std::string("y")}, "Unknown permission error: y"},
  };
  for (const auto& [error, text] : rows) EXPECT_EQ(error.message(), text);
}

TEST(Catalogue, TimestampsInRfc3339WithTheShortestExactFraction) {
  using namespace std::chrono;
  const auto base = sys_days{year{2025} / 3 / 1} + hours{8} + minutes{15} + seconds{30};
  // The fraction is printed with only as many digits as it needs to be exact. A 123 ms fraction
  // gives three digits, 123456 µs gives six, and 1 ns gives nine, while 5 ms keeps its leading
  // zeros as .005. A zero fraction drops the decimal point entirely.
  const std::pair<nanoseconds, const char*> rows[] = {
      {nanoseconds{0}, "2025-03-01T08:15:30+00:00"},
      {milliseconds{123}, "2025-03-01T08:15:30.123+00:00"},
      {microseconds{123456}, "2025-03-01T08:15:30.123456+00:00"},
      {nanoseconds{123456789}, "2025-03-01T08:15:30.123456789+00:00"},
      {milliseconds{5}, "2025-03-01T08:15:30.005+00:00"},
      {nanoseconds{1}, "2025-03-01T08:15:30.000000001+00:00"},
  };
  for (const auto& [frac, text] : rows) {
    EXPECT_EQ(sp::format_timestamp(sp::Timestamp(base) + frac), text);
  }
  // A midnight time with no fraction still prints every time field, as zeros.
  EXPECT_EQ(sp::format_timestamp(sp::Timestamp(sys_days{year{1999} / 12 / 31})),
            "1999-12-31T00:00:00+00:00");
}

}  // namespace
