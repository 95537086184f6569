#include <desktop_client/shell/remote_service.hpp>

#include <platform/text.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace brelm::desktop_client::shell {

namespace {

bool plain_text(std::string_view text) {
  return std::ranges::none_of(text, [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

}  // namespace

std::expected<std::string, std::string> remote_service_url(std::string_view base_url, std::string_view path) {
  const std::string invalid = fmt::format("服务地址无效: {}", base_url);
  if (!plain_text(base_url)) return std::unexpected(invalid);
  // The reading every request of the program goes through: the host checked here is the host
  // the request goes to.
  const auto address = platform::read_web_address(base_url);
  if (!address || address->host.empty() || address->has_userinfo || address->has_query || address->has_fragment) {
    return std::unexpected(invalid);
  }
  const std::string& s = address->scheme;
  if (s != "https" && !(s == "http" && platform::is_loopback_host(address->host))) {
    return std::unexpected(fmt::format("服务地址必须使用 https（仅本机地址可用 http）: {}", base_url));
  }
  if (!path.starts_with('/') || !plain_text(path) || path.find_first_of("?#") != std::string_view::npos) {
    return std::unexpected(fmt::format("请求路径无效: {}", path));
  }
  std::string_view base = base_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

std::string transport_failure_text(const platform::HttpFetchError& e) { return e.explained(); }

std::expected<nlohmann::json, std::string> remote_service_call(const nlohmann::json& args,
                                                               const RemoteCallLimits& limits) {
  auto text = [&](const char* key) -> std::expected<std::string, std::string> {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::unexpected(fmt::format("missing text argument `{}`", key));
    return it->get<std::string>();
  };
  auto base = text("baseUrl");
  if (!base) return std::unexpected(base.error());
  auto path = text("path");
  if (!path) return std::unexpected(path.error());
  auto url = remote_service_url(*base, *path);
  if (!url) return std::unexpected(url.error());
  // The body comes as JSON text, sent as it is: the service reads its keys in the page's order.
  auto body = text("body");
  if (!body) return std::unexpected(body.error());
  if (!nlohmann::json::accept(*body)) return std::unexpected(std::string("the request body is not JSON"));

  platform::HttpFetchLimits http;
  http.connect_timeout = limits.connect_timeout;
  http.total_timeout = limits.total_timeout;
  http.max_bytes = limits.max_bytes;
  auto answer = platform::http_post(*url, "application/json", *body, http);
  // Everything the service sends back is outside text: decoded leniently, so that any bytes at
  // all (a reason phrase in another encoding) still make an answer that can be written.
  if (!answer) return std::unexpected(transport_failure_text(answer.error()));
  return nlohmann::json{{"status", answer->status},
                        {"statusText", platform::decode_utf8_lossy(answer->status_text)},
                        {"body", platform::decode_utf8_lossy(answer->body)}};
}

}  // namespace brelm::desktop_client::shell
