/*
 * Serves the page's files from the table that embedded_assets() returns. find_asset trims a
 * request path to a relative name, refuses "." and ".." segments, and scans the table for an exact
 * match. A match is answered with its bytes and a MIME type that mime_type_for picks by the file's
 * ending.
 */
#include <desktop_client/shell/assets.hpp>

#include <array>
#include <utility>

namespace brelm::desktop_client::shell {

std::string mime_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain"},
  }};
  for (const auto& [ext, type] : kTypes) {
    if (path.ends_with(ext)) return std::string(type);
  }
  // Any ending not in the table falls back to this type.
  return "application/octet-stream";
}

std::optional<AssetResponse> find_asset(std::string_view path) {
  // '/css/app.css?v=2#top' is cut to '/css/app.css' here, then loses its leading slash on the next
  // line.
  if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  while (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  for (std::string_view rest = path; !rest.empty();) {
    const auto slash = rest.find('/');
    const auto segment = rest.substr(0, slash);
    // 'css/../index.html' is refused here, before any lookup; an empty segment from '//' passes.
    if (segment == ".." || segment == ".") return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  for (const auto& asset : embedded_assets()) {
    if (asset.path == path) return AssetResponse{asset.data, mime_type_for(path)};
  }
  return std::nullopt;
}

}  // namespace brelm::desktop_client::shell
