/*
 * Maps permission identifiers to PermissionKind values and kinds to display names through one
 * static table of 15 rows. parse_permission folds the text's case, then compares it with each
 * row's identifiers, so one kind can be reached by several aliases; display_name reads the row at
 * the kind's numeric value.
 */
#include <desktop_client/shell/permission_name.hpp>

#include <fmt/format.h>

#include <array>
#include <optional>

namespace brelm::desktop_client::shell {

namespace {

struct Row {
  PermissionKind kind;
  std::string_view display;
  std::array<std::string_view, 4> ids;  // unused places stay empty
};

// display_name indexes this table by the kind's numeric value, so each row must sit at its kind's
// position.
const std::array<Row, 15>& rows() {
  static const std::array<Row, 15> table{{
      {PermissionKind::Accessibility, "Accessibility", {"accessibility"}},
      {PermissionKind::ScreenRecording, "Screen Recording", {"screen_recording"}},
      {PermissionKind::Microphone, "Microphone", {"microphone"}},
      {PermissionKind::Camera, "Camera", {"camera"}},
      {PermissionKind::Notifications, "Notifications", {"notifications"}},
      {PermissionKind::SpeechRecognition, "Speech Recognition", {"speech", "speech_recognition"}},
      {PermissionKind::Location, "Location", {"location"}},
      {PermissionKind::AppleScript, "AppleScript", {"apple_script", "applescript"}},
      {PermissionKind::BrelmCode, "BrelmCode", {"brelmcode", "brelm_code"}},
      {PermissionKind::ClaudeCode, "Claude Code", {"claude_code", "claudecode"}},
      {PermissionKind::FileSystemRead, "File System (Read)",
       {"file_system_read", "filesystem_read", "file_access", "file_access_read"}},
      {PermissionKind::FileSystemWrite, "File System (Write)",
       {"file_system_write", "filesystem_write", "file_access_write"}},
      {PermissionKind::Clipboard, "Clipboard", {"clipboard"}},
      {PermissionKind::KeyboardMonitoring, "Keyboard Monitoring", {"keyboard_monitoring", "keyboard"}},
      {PermissionKind::Network, "Network", {"network"}},
  }};
  return table;
}

// The lower-cased text when it can equal an identifier. Identifiers are ASCII, and the only
// non-ASCII character whose Unicode lower case is ASCII is the Kelvin sign (U+212A -> 'k'), so
// ASCII folding plus that one mapping decides equality exactly as full lower-casing would.
std::optional<std::string> fold_for_match(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    } else if (text.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      // Skips the two remaining bytes of the three-byte sign.
      i += 2;
    } else {
      // Any other non-ASCII text cannot equal an identifier, so the name is unknown.
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

std::string_view display_name(PermissionKind kind) {
  auto i = static_cast<std::size_t>(kind);
  // A value past the table's end yields "Unknown" instead of reading outside the array.
  return i < rows().size() ? rows()[i].display : std::string_view("Unknown");
}

std::expected<PermissionKind, std::string> parse_permission(std::string_view text) {
  if (auto folded = fold_for_match(text)) {
    for (const auto& row : rows()) {
      for (auto id : row.ids) {
        // The empty check keeps empty input from matching an unused place in a row.
        if (!id.empty() && *folded == id) return row.kind;
      }
    }
  }
  // The message repeats the text as given, not its folded form.
  return std::unexpected(fmt::format("Unknown permission: {}", text));
}

}  // namespace brelm::desktop_client::shell
