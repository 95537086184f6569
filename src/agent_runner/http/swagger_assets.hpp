#pragma once
// The browsable API page: its static files, embedded at build time from swagger-ui-dist.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brelm::agent_runner {

struct SwaggerAsset {
  std::string_view name;          // file name under /api/docs/
  std::string_view content_type;
  std::string_view bytes;
};

// Empty when the build could not fetch the package.
std::span<const SwaggerAsset> swagger_assets();
std::string_view swagger_ui_version();

struct SwaggerFile {
  std::string content_type;
  std::string body;
};

// The file served at /api/docs/<rest>; "" and "index.html" give the page, which loads `document_url`.
// nullopt for an unknown file.
std::optional<SwaggerFile> swagger_file(std::string_view rest, std::string_view document_url);

}  // namespace brelm::agent_runner
