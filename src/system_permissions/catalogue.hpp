#pragma once
// The vocabulary every permission component shares: the fifteen permission kinds, the statuses a
// check answers with, the state record and the errors of the permission back end. No state, no I/O.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brelm::system_permissions {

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

inline constexpr std::size_t kPermissionKindCount = 15;

enum class PermissionStatus : std::uint8_t {
  NotDetermined = 0,  // the back end cannot tell; the user may still be asked
  Authorized = 1,
  Denied = 2,
  Restricted = 3,  // reserved: no back end produces it
  Unavailable = 4,  // the kind does not exist on this platform
};

// The enumerator name ("NotDetermined", "Authorized", ...): the form the web interface receives.
std::string_view to_string(PermissionStatus status);

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// The answer of one check; a small value copied freely.
struct PermissionState {
  PermissionKind permission{};
  PermissionStatus status{};
  bool can_request = false;
  std::optional<Timestamp> granted_at;  // set exactly when the back end saw it in effect

  friend bool operator==(const PermissionState&, const PermissionState&) = default;
};

// The errors of the permission back end. Each has a fixed message; message() inserts the payload.
struct PermissionError {
  enum class Kind {
    NotSupported,        // payload: the kind's display name
    TimedOut,            // payload: milliseconds
    DeniedByUser,
    PermanentlyDenied,
    ServiceUnavailable,  // payload: text
    OpenSettingsFailed,  // payload: text
    PlatformApi,         // payload: text
    InvalidStatusValue,  // payload: the value
    CancelledByUser,
    Unknown,             // payload: text
  };
  Kind kind = Kind::Unknown;
  std::variant<std::monostate, std::string, std::uint64_t, std::int32_t> payload;

  static PermissionError not_supported(PermissionKind k);
  static PermissionError open_settings_failed(std::string detail);

  std::string message() const;
  friend bool operator==(const PermissionError&, const PermissionError&) = default;
};

// "Accessibility", "Screen Recording", ..., "Claude Code", "File System (Read)", ...
std::string_view display_name(PermissionKind kind);
// The settings page of the kind (the Windows page name, mapped to a Linux panel by the back end);
// absent for the kinds no desktop platform of ours offers.
std::optional<std::string_view> settings_page(PermissionKind kind);
// Whether the desktop back end handles the kind (all but speech recognition and AppleScript).
bool is_supported(PermissionKind kind);

// Lower-cases an identifier from the web interface. Only ASCII letters and the Kelvin sign change:
// they are the only characters whose Unicode lower-case form is part of an identifier, so the
// result matches full Unicode lower-casing on every identifier that parses.
std::string lowercase_identifier(std::string_view id);

// Maps an identifier (any letter case, nothing trimmed) to its kind. Error: "Unknown permission: "
// followed by the identifier exactly as given.
std::expected<PermissionKind, std::string> parse_permission(std::string_view id);

// UTC, RFC 3339: YYYY-MM-DDTHH:MM:SS, a fraction of 3, 6 or 9 digits (none for whole seconds), then
// "+00:00".
std::string format_timestamp(Timestamp t);

}  // namespace brelm::system_permissions
