#include <desktop_client/shell/remote_service.hpp>

#include <platform/text.hpp>

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>

#include <arpa/inet.h>

namespace brelm::desktop_client::shell {

namespace {

bool plain_text(std::string_view text) {
  return std::ranges::none_of(text, [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  std::string h = platform::ascii_lower(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::expected<std::string, std::string> remote_service_url(std::string_view base_url, std::string_view path) {
  const std::string invalid = fmt::format("服务地址无效: {}", base_url);
  if (!plain_text(base_url)) return std::unexpected(invalid);
  // Read with libcurl's own parser: the host checked here is the host it will connect to.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return std::unexpected(invalid);
  const std::string base_text(base_url);
  if (curl_url_set(u.get(), CURLUPART_URL, base_text.c_str(), 0) != CURLUE_OK) return std::unexpected(invalid);
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(u.get(), which, &text, 0) != CURLUE_OK || !text) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
  };
  const auto scheme = part(CURLUPART_SCHEME);
  const auto host = part(CURLUPART_HOST);
  if (!scheme || !host || host->empty() || part(CURLUPART_USER) || part(CURLUPART_PASSWORD) ||
      part(CURLUPART_QUERY) || part(CURLUPART_FRAGMENT)) {
    return std::unexpected(invalid);
  }
  const std::string s = platform::ascii_lower(*scheme);
  if (s != "https" && !(s == "http" && is_loopback_host(*host))) {
    return std::unexpected(fmt::format("服务地址必须使用 https（仅本机地址可用 http）: {}", base_url));
  }
  if (!path.starts_with('/') || !plain_text(path) || path.find_first_of("?#") != std::string_view::npos) {
    return std::unexpected(fmt::format("请求路径无效: {}", path));
  }
  std::string_view base = base_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

std::string transport_failure_text(const platform::HttpFetchError& e) {
  using Kind = platform::HttpFetchError::Kind;
  using Transport = platform::HttpFetchError::Transport;
  std::string_view lead;
  switch (e.kind) {
    case Kind::Transport:
      switch (e.transport) {
        case Transport::Connect: lead = "无法连接到服务"; break;
        case Transport::Certificate: lead = "服务的证书或加密连接有问题"; break;
        case Transport::TimedOut: lead = "连接服务超时"; break;
        case Transport::Other: lead = "与服务通信失败"; break;
      }
      break;
    case Kind::TooLarge: lead = "服务的回复过大"; break;
    default: break;
  }
  // libcurl refuses a reply header over its 100 KB bound as if memory ran out ("Out of memory",
  // or its "Rejected … header" line): for the user, the reply was too large.
  if (e.kind == Kind::Transport && (e.detail == "Out of memory" || e.detail.starts_with("Rejected "))) {
    return fmt::format("服务的回复过大: the reply's header exceeds 100 KB (url {})", e.url);
  }
  if (lead.empty()) return e.text();
  return fmt::format("{}: {}", lead, e.text());
}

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
  if (!answer) return std::unexpected(platform::decode_utf8_lossy(transport_failure_text(answer.error())));
  return nlohmann::json{{"status", answer->status},
                        {"statusText", platform::decode_utf8_lossy(answer->status_text)},
                        {"body", platform::decode_utf8_lossy(answer->body)}};
}

}  // namespace brelm::desktop_client::shell
