#pragma once
// The page's files, carried inside the program and served from the brelm:// scheme.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelm::desktop_client::shell {

struct EmbeddedAsset {
  std::string_view path;  // relative, '/'-separated, e.g. "index.html"
  std::string_view data;
};

// Generated at build time from shell/assets/.
const std::vector<EmbeddedAsset>& embedded_assets();

struct AssetResponse {
  std::string_view data;
  std::string mime_type;
};

// Looks up the path of a request ("/" and "" mean "index.html"); a query or fragment is ignored.
// Paths with ".." segments find nothing.
std::optional<AssetResponse> find_asset(std::string_view path);

std::string mime_type_for(std::string_view path);

}  // namespace brelm::desktop_client::shell
