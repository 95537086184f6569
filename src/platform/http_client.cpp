#include <platform/http_client.hpp>

#include <boost/url/parse.hpp>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

namespace brelm::platform {

void http_client_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

struct WriteState {
  std::string* body;
  std::size_t max;
  bool over = false;
};

std::size_t on_write(char* ptr, std::size_t size, std::size_t n, void* user) {
  auto* st = static_cast<WriteState*>(user);
  std::size_t len = size * n;
  if (st->body->size() + len > st->max) {
    st->over = true;
    return 0;  // aborts the transfer
  }
  st->body->append(ptr, len);
  return len;
}

int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  const auto& progress = *static_cast<const HttpProgress*>(user);
  return progress(static_cast<std::uint64_t>(dlnow), static_cast<std::uint64_t>(dltotal)) ? 0 : 1;
}

}  // namespace

std::expected<HttpResponse, std::string> http_get(const std::string& url, const HttpFetchLimits& limits,
                                                  const HttpProgress& progress) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return std::unexpected("invalid URL: " + parsed.error().message());
  std::string scheme(parsed->scheme());
  std::ranges::transform(scheme, scheme.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  if (scheme != "http" && scheme != "https") return std::unexpected("unsupported URL scheme: " + scheme);
  if (parsed->host().empty()) return std::unexpected(std::string("invalid URL: empty host"));

  http_client_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  if (!h) return std::unexpected(std::string("cannot create HTTP client"));
  HttpResponse out;
  WriteState ws{&out.body, limits.max_bytes};
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // An https address never follows a redirect down to plain http.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, scheme == "https" ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total_timeout.count()));
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ws);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  if (progress) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &progress);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_ABORTED_BY_CALLBACK) return std::unexpected(std::string("transfer stopped"));
  if (ws.over || rc == CURLE_FILESIZE_EXCEEDED) {
    return std::unexpected("response body exceeds the limit of " + std::to_string(limits.max_bytes) + " bytes");
  }
  if (rc != CURLE_OK) {
    std::string msg = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return std::unexpected("error sending request for url (" + url + "): " + msg);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  char* ct = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) out.content_type = ct;
  if (out.status < 200 || out.status > 299) {
    return std::unexpected("HTTP status " + std::to_string(out.status) + " for url (" + url + ")");
  }
  return out;
}

}  // namespace brelm::platform
