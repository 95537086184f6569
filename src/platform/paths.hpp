#pragma once
// A path as the program shows it and whether something is there, for the many places that log a
// path or look before they use one.
#include <platform/text.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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

// How many folders below a base the relative path `rel` ends, taken from `from` folders below it
// and resolved lexically: '/' and '\' both separate, "." stays, ".." goes up one. Nothing when
// `rel` is empty or absolute (a leading '/' or '\'; with `drives`, a drive, "C:x" too, as Windows
// reads it) or climbs above the base on the way. Lexical: a link on the way is not followed.
std::optional<std::size_t> lexical_depth_below(std::string_view rel, std::size_t from, bool drives);

}  // namespace brelm::platform
