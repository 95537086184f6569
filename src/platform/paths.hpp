#pragma once
// A path as the program shows it and whether something is there, for the many places that log a
// path or look before they use one.
#include <platform/text.hpp>

#include <filesystem>
#include <string>
#include <system_error>

namespace brelm::platform {

// `p` as text for a log line, a message or the page: its bytes decoded leniently (file names need
// not be UTF-8).
inline std::string path_text(const std::filesystem::path& p) { return decode_utf8_lossy(p.native()); }

// Whether an entry of any kind is at `p`; a path that cannot be inspected counts as absent.
inline bool path_present(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

}  // namespace brelm::platform
