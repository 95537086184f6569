/*
 * Serves the files of the browsable API page under /api/docs/. The index page and the initializer
 * script are built on each request around the document URL, and every other file is copied from
 * the embedded asset table. When the build embedded no assets, the index becomes a plain page that
 * still links the document, and the initializer is refused.
 */
#include <agent_runner/http/swagger_assets.hpp>

#include <fmt/format.h>

namespace brelm::agent_runner {
namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";

std::string index_page(std::string_view document_url) {
  // With no assets, the page says why and passes document_url twice, once for the link target and
  // once for its text.
  if (swagger_assets().empty()) {
    return fmt::format(
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"UTF-8\"><title>agent_runner API</title></head>\n"
        "<body>\n<h1>agent_runner API</h1>\n"
        "<p>The assets of this page are missing: swagger-ui-dist {} could not be installed when the program was "
        "built (npm was unavailable).</p>\n"
        "<p>The API description document is still served at <a href=\"{}\">{}</a>.</p>\n</body>\n</html>\n",
        swagger_ui_version(), document_url, document_url);
  }
  // The ./ paths resolve against /api/docs/, so the browser fetches each of them back through
  // swagger_file.
  return R"(<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="UTF-8">
  <title>agent_runner API</title>
  <link rel="stylesheet" type="text/css" href="./swagger-ui.css" />
  <link rel="stylesheet" type="text/css" href="./index.css" />
  <link rel="icon" type="image/png" href="./favicon-32x32.png" sizes="32x32" />
  <link rel="icon" type="image/png" href="./favicon-16x16.png" sizes="16x16" />
</head>
<body>
  <div id="swagger-ui"></div>
  <script src="./swagger-ui-bundle.js" charset="UTF-8"></script>
  <script src="./swagger-ui-standalone-preset.js" charset="UTF-8"></script>
  <script src="./swagger-initializer.js" charset="UTF-8"></script>
</body>
</html>
)";
}

// Doubled braces are fmt escapes that come out as single braces in the script; only the url
// placeholder is filled.
std::string initializer(std::string_view document_url) {
  // The URL is ours (a fixed path), so it needs no escaping beyond JSON's quotes.
  return fmt::format(R"(window.onload = function () {{
  window.ui = SwaggerUIBundle({{
    url: "{}",
    dom_id: "#swagger-ui",
    deepLinking: true,
    presets: [SwaggerUIBundle.presets.apis, SwaggerUIStandalonePreset],
    plugins: [SwaggerUIBundle.plugins.DownloadUrl],
    layout: "StandaloneLayout"
  }});
}};
)",
                     document_url);
}

}  // namespace

std::optional<SwaggerFile> swagger_file(std::string_view rest, std::string_view document_url) {
  if (rest.empty() || rest == "index.html") return SwaggerFile{std::string(kHtml), index_page(document_url)};
  if (rest == "swagger-initializer.js") {
    // The fallback page never loads this script, so without assets it is answered as unknown.
    if (swagger_assets().empty()) return std::nullopt;
    return SwaggerFile{"application/javascript; charset=utf-8", initializer(document_url)};
  }
  // Names must match rest exactly; the asset's bytes are copied into the body.
  for (const auto& asset : swagger_assets()) {
    if (asset.name == rest) return SwaggerFile{std::string(asset.content_type), std::string(asset.bytes)};
  }
  return std::nullopt;
}

}  // namespace brelm::agent_runner
