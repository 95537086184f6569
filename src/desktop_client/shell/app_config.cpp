#include <desktop_client/shell/app_config.hpp>

#include <shared_types/strict_json.hpp>

#include <fmt/format.h>

#include <string_view>

namespace brelm::desktop_client::shell {

namespace {

using nlohmann::json;

// The library's reason without its "[json.exception.type_error.302] " tag.
std::string reason_of(const json::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with('[')) {
    if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

// A member's value of the wrong type is refused with the member's name: "window.width: type must
// be number, but is string".
struct MemberError {
  std::string text;
};

template <class T>
void take(const json& obj, std::string_view at, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return;
  try {
    out = it->get<T>();
  } catch (const json::exception& e) {
    throw MemberError{fmt::format("{}{}: {}", at, key, reason_of(e))};
  }
}

// The member `key` when it is an object; none when absent.
const json* section(const json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end()) return nullptr;
  if (!it->is_object()) throw MemberError{fmt::format("{}: type must be object, but is {}", key, it->type_name())};
  return &*it;
}

}  // namespace

std::expected<AppConfig, std::string> parse_app_config(std::string_view json_text, AppConfig base) {
  // Bounded as the request bodies are: a file nested a hundred thousand levels deep is no
  // configuration, and would cost a stack frame per level to every reader after the parser.
  if (shared_types::strict::nested_deeper_than(json_text, shared_types::strict::kMaxDepth)) {
    return std::unexpected(
        fmt::format("invalid configuration: nested deeper than {} levels", shared_types::strict::kMaxDepth));
  }
  try {
    const json doc = json::parse(json_text);
    if (!doc.is_object()) return std::unexpected(std::string("the configuration is not an object"));
    take(doc, "", "productName", base.product_name);
    take(doc, "", "version", base.version);
    take(doc, "", "identifier", base.identifier);
    take(doc, "", "urlOpener", base.url_opener);
    take(doc, "", "networkProbeUrls", base.network_probe_urls);
    take(doc, "", "npmInstallSeconds", base.npm_install_seconds);
    if (const json* w = section(doc, "window")) {
      take(*w, "window.", "label", base.window.label);
      take(*w, "window.", "title", base.window.title);
      take(*w, "window.", "width", base.window.width);
      take(*w, "window.", "height", base.window.height);
    }
    if (const json* u = section(doc, "updater")) {
      take(*u, "updater.", "endpoints", base.updater.endpoints);
      take(*u, "updater.", "pubkey", base.updater.pubkey);
    }
    return base;
  } catch (const MemberError& e) {
    return std::unexpected(fmt::format("invalid configuration: {}", e.text));
  } catch (const json::exception& e) {
    return std::unexpected(fmt::format("invalid configuration: {}", e.what()));
  }
}

}  // namespace brelm::desktop_client::shell
