/*
 * Turns permission kinds, statuses, errors and timestamps into the text the web interface
 * exchanges, and parses identifiers back into kinds. Every per-kind lookup goes through one static
 * table built on first use and indexed by the enumerator value; parse_permission lower-cases its
 * input and then compares it with each identifier of each entry.
 */
#include <system_permissions/catalogue.hpp>

#include <platform/text.hpp>

#include <fmt/format.h>

#include <vector>

namespace brelm::system_permissions {

namespace {

struct KindInfo {
  PermissionKind kind;
  std::string_view display_name;
  std::optional<std::string_view> page;
  std::vector<std::string_view> identifiers;  // the primary one first
};

// Entries must stay in enumerator order, Accessibility at 0 through Network at 14, because info
// indexes by the value; an identifier listed under two kinds would parse to the earlier entry, and
// every identifier must be lower case to match at all.
const std::array<KindInfo, kPermissionKindCount>& table() {
  using K = PermissionKind;
  static const std::array<KindInfo, kPermissionKindCount> t{{
      {K::Accessibility, "Accessibility", "privacy-accessibility", {"accessibility"}},
      {K::ScreenRecording, "Screen Recording", "privacy-webcam", {"screen_recording"}},
      {K::Microphone, "Microphone", "privacy-microphone", {"microphone"}},
      {K::Camera, "Camera", "privacy-webcam", {"camera"}},
      {K::Notifications, "Notifications", "notifications", {"notifications"}},
      {K::SpeechRecognition, "Speech Recognition", std::nullopt, {"speech", "speech_recognition"}},
      {K::Location, "Location", "privacy-location", {"location"}},
      {K::AppleScript, "AppleScript", std::nullopt, {"apple_script", "applescript"}},
      {K::BrelmCode, "BrelmCode", "privacy-apps", {"brelmcode", "brelm_code"}},
      {K::ClaudeCode, "Claude Code", "privacy-apps", {"claude_code", "claudecode"}},
      {K::FileSystemRead,
       "File System (Read)",
       "privacy-apps",
       {"file_system_read", "filesystem_read", "file_access", "file_access_read"}},
      {K::FileSystemWrite,
       "File System (Write)",
       "privacy-apps",
       {"file_system_write", "filesystem_write", "file_access_write"}},
      {K::Clipboard, "Clipboard", "privacy-accessibility", {"clipboard"}},
      {K::KeyboardMonitoring,
       "Keyboard Monitoring",
       "privacy-accessibility",
       {"keyboard_monitoring", "keyboard"}},
      {K::Network, "Network", "privacy-apps", {"network"}},
  }};
  return t;
}

// at() throws std::out_of_range for a value of 15 or more.
const KindInfo& info(PermissionKind kind) { return table().at(static_cast<std::size_t>(kind)); }

}  // namespace

std::string_view to_string(PermissionStatus status) {
  switch (status) {
    case PermissionStatus::NotDetermined: return "NotDetermined";
    case PermissionStatus::Authorized: return "Authorized";
    case PermissionStatus::Denied: return "Denied";
    case PermissionStatus::Restricted: return "Restricted";
    case PermissionStatus::Unavailable: return "Unavailable";
  }
  // Reached only for a value outside the enumerators.
  return "NotDetermined";
}

PermissionError PermissionError::not_supported(PermissionKind k) {
  return {Kind::NotSupported, std::string(display_name(k))};
}

PermissionError PermissionError::open_settings_failed(std::string detail) {
  return {Kind::OpenSettingsFailed, std::move(detail)};
}

// text() prints whichever payload is held and an empty string for monostate: TimedOut with the
// uint64 1500 reads "Permission request timed out after 1500ms", while Unknown without a payload
// ends in ": ".
std::string PermissionError::message() const {
  auto text = [&] {
    if (const auto* s = std::get_if<std::string>(&payload)) return *s;
    if (const auto* u = std::get_if<std::uint64_t>(&payload)) return std::to_string(*u);
    if (const auto* i = std::get_if<std::int32_t>(&payload)) return std::to_string(*i);
    return std::string();
  };
  switch (kind) {
    case Kind::NotSupported:
      return fmt::format("Permission '{}' is not supported on this platform", text());
    case Kind::TimedOut: return fmt::format("Permission request timed out after {}ms", text());
    case Kind::DeniedByUser: return "Permission was denied by user";
    case Kind::PermanentlyDenied:
      return "Permission permanently denied, requires manual intervention in system settings";
    case Kind::ServiceUnavailable: return fmt::format("System service unavailable: {}", text());
    case Kind::OpenSettingsFailed: return fmt::format("Failed to open settings: {}", text());
    case Kind::PlatformApi: return fmt::format("Platform API error: {}", text());
    case Kind::InvalidStatusValue: return fmt::format("Invalid permission status value: {}", text());
    case Kind::CancelledByUser: return "Permission request was cancelled by user";
    case Kind::Unknown: return fmt::format("Unknown permission error: {}", text());
  }
  return fmt::format("Unknown permission error: {}", text());
}

std::string_view display_name(PermissionKind kind) { return info(kind).display_name; }

std::optional<std::string_view> settings_page(PermissionKind kind) { return info(kind).page; }

// Decided by the kind alone, not by the table; these two kinds are also the only ones with no
// settings page.
bool is_supported(PermissionKind kind) {
  return kind != PermissionKind::SpeechRecognition && kind != PermissionKind::AppleScript;
}

// Works byte by byte: every byte outside A to Z, other than the three-byte sequence, is copied
// unchanged, so other UTF-8 text passes through as is; "Screen_Recording" becomes
// "screen_recording".
std::string lowercase_identifier(std::string_view id) {
  static constexpr std::string_view kKelvinSign = "\xE2\x84\xAA";  // U+212A lower-cases to 'k'
  std::string out;
  out.reserve(id.size());
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (id.substr(i, kKelvinSign.size()) == kKelvinSign) {
      out.push_back('k');
      i += kKelvinSign.size() - 1;
      continue;
    }
    char c = id[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out.push_back(c);
  }
  return out;
}

// A linear scan of at most fifteen entries; "FileSystem_Read" lowers to "filesystem_read", the
// second identifier of FileSystemRead, while " camera" fails because nothing is trimmed.
std::expected<PermissionKind, std::string> parse_permission(std::string_view id) {
  const std::string lowered = lowercase_identifier(id);
  for (const auto& entry : table()) {
    for (auto candidate : entry.identifiers) {
      if (lowered == candidate) return entry.kind;
    }
  }
  // The page's text, quoted short: an error never carries a megabyte back.
  return std::unexpected(fmt::format("Unknown permission: {}", platform::quote_for_error(id, 64, false)));
}

// floor<days> rather than a truncating cast keeps instants before 1970 on their own calendar day,
// with a time of day that is never negative.
std::string format_timestamp(Timestamp t) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<nanoseconds> tod{t - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  const auto nanos = tod.subseconds().count();
  // subseconds is below one second, so this branch is taken only for zero and adds no fraction.
  // Examples: 120000000 ns gives ".120", 5000 ns gives ".000005", 7 ns gives ".000000007".
  if (nanos % 1'000'000'000 == 0) {
  } else if (nanos % 1'000'000 == 0) {
    out += fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    out += fmt::format(".{:06}", nanos / 1'000);
  } else {
    out += fmt::format(".{:09}", nanos);
  }
  // The offset is written as "+00:00" here, not "Z".
  out += "+00:00";
  return out;
}

}  // namespace brelm::system_permissions
