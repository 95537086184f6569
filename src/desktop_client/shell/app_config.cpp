#include <desktop_client/shell/app_config.hpp>

#include <fmt/format.h>

namespace brelm::desktop_client::shell {

namespace {

using nlohmann::json;

template <class T>
void take(const json& obj, const char* key, T& out) {
  if (auto it = obj.find(key); it != obj.end()) out = it->get<T>();
}

}  // namespace

std::expected<AppConfig, std::string> parse_app_config(std::string_view json_text, AppConfig base) {
  try {
    const json doc = json::parse(json_text);
    if (!doc.is_object()) return std::unexpected(std::string("the configuration is not an object"));
    take(doc, "productName", base.product_name);
    take(doc, "version", base.version);
    take(doc, "identifier", base.identifier);
    take(doc, "urlOpener", base.url_opener);
    take(doc, "networkProbeUrls", base.network_probe_urls);
    take(doc, "npmInstallSeconds", base.npm_install_seconds);
    if (auto w = doc.find("window"); w != doc.end()) {
      take(*w, "label", base.window.label);
      take(*w, "title", base.window.title);
      take(*w, "width", base.window.width);
      take(*w, "height", base.window.height);
    }
    if (auto u = doc.find("updater"); u != doc.end()) {
      take(*u, "endpoints", base.updater.endpoints);
      take(*u, "pubkey", base.updater.pubkey);
    }
    return base;
  } catch (const json::exception& e) {
    return std::unexpected(fmt::format("invalid configuration: {}", e.what()));
  }
}

}  // namespace brelm::desktop_client::shell
