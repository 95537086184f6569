/*
 * Counts how deep a relative path ends by walking its parts.
 */
#include <platform/paths.hpp>

#include <algorithm>

namespace brelm::platform {

std::optional<std::size_t> lexical_depth_below(std::string_view rel, std::size_t from, bool drives) {
  if (rel.empty() || rel.front() == '/' || rel.front() == '\\') return std::nullopt;
  if (drives && rel.size() >= 2 && rel[1] == ':') return std::nullopt;
  std::size_t depth = from;
  std::size_t at = 0;
  // Using <= lets a trailing separator yield one empty last part. For example, "a/../b" from 0
  // goes a→1, ..→0, b→1 and returns 1.
  while (at <= rel.size()) {
    const auto end = std::min(rel.find_first_of("/\\", at), rel.size());
    const auto part = rel.substr(at, end - at);
    if (part == "..") {
      // Once the path climbs above the base, it gives nothing, even if later parts would come back
      // down.
      if (depth == 0) return std::nullopt;
      --depth;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    at = end + 1;
  }
  return depth;
}

}  // namespace brelm::platform
