#pragma once
// Permission identifiers sent by the web interface, turned into permission kinds.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace brelm::desktop_client::shell {

// The permission kinds, numbered as the interface knows them. The permission component will own
// this type; it lives here until then.
enum class PermissionKind : std::uint8_t {
  Accessibility = 0,
  ScreenRecording = 1,
  Microphone = 2,
  Camera = 3,
  Notifications = 4,
  SpeechRecognition = 5,
  Location = 6,
  AppleScript = 7,
  BrelmCode = 8,
  ClaudeCode = 9,
  FileSystemRead = 10,
  FileSystemWrite = 11,
  Clipboard = 12,
  KeyboardMonitoring = 13,
  Network = 14,
};

// "Accessibility", "Screen Recording", ... "Network".
std::string_view display_name(PermissionKind kind);

// Exact match, in any letter case, against the identifiers and aliases of each kind; no
// trimming. Error: "Unknown permission: <text as given>".
std::expected<PermissionKind, std::string> parse_permission(std::string_view text);

}  // namespace brelm::desktop_client::shell
