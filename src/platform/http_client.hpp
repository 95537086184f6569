#pragma once
// A blocking HTTP(S) GET through libcurl, for downloads and small API calls. Only http and https,
// also after redirects (at most five); time and size limits; a progress callback that may stop the
// transfer. Run it on the blocking pool.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace brelm::platform {

struct HttpFetchLimits {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds total_timeout{std::chrono::seconds(60)};
  std::size_t max_bytes = 20 * 1024 * 1024;
};

struct HttpResponse {
  long status = 0;
  std::string content_type;
  std::string body;
};

// Called now and then with the bytes received and the expected total (0 when unknown); returning
// false stops the transfer ("transfer stopped").
using HttpProgress = std::function<bool(std::uint64_t received, std::uint64_t total)>;

// The body of a 2xx answer. Errors: "invalid URL: …", "unsupported URL scheme: …",
// "response body exceeds the limit of N bytes", "error sending request for url (…): …",
// "HTTP status N for url (…)", "transfer stopped".
std::expected<HttpResponse, std::string> http_get(const std::string& url, const HttpFetchLimits& limits,
                                                  const HttpProgress& progress = {});

// The library's global set-up, once per process. Call it from a long-lived thread before the
// first transfer: its per-thread state is then not that of a pool thread.
void http_client_init();

}  // namespace brelm::platform
