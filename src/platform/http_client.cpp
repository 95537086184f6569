#include <platform/http_client.hpp>

#include <platform/text.hpp>

#include <boost/url/parse.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <arpa/inet.h>

namespace brelm::platform {

void http_client_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

// The program's end, for every transfer: the same kind of token each request's own `stop` is.
const CancellationToken& program_end() {
  static const CancellationToken token;
  return token;
}

}  // namespace

void stop_all_http_transfers() { program_end().cancel(); }

bool http_transfers_stopped() { return program_end().is_cancelled(); }

namespace {

// No exception may unwind through libcurl's C frames: each callback runs its body through this
// shim, which keeps the first exception (no memory left for the body, say, or one a caller's
// sink or progress callback threw) and aborts the transfer with `abort`; the request rethrows it
// once curl_easy_perform has returned.
template <class R, class Body>
R guarded(std::exception_ptr& failure, R abort, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    if (!failure) failure = std::current_exception();
    return abort;
  }
}

// After curl_easy_perform: what a callback threw goes on to the caller.
void rethrow_caught(const std::exception_ptr& failure) {
  if (failure) std::rethrow_exception(failure);
}

struct WriteState {
  std::string* body;
  std::size_t max;
  bool over = false;
  std::exception_ptr* failure = nullptr;
};

std::size_t on_write(char* ptr, std::size_t size, std::size_t n, void* user) noexcept {
  auto* st = static_cast<WriteState*>(user);
  return guarded(*st->failure, std::size_t{0}, [&] {
    std::size_t len = size * n;
    if (st->body->size() + len > st->max) {
      st->over = true;
      return std::size_t{0};  // aborts the transfer
    }
    st->body->append(ptr, len);
    return len;
  });
}

// What a request checks now and then: its stop token, and the caller's progress callback (may
// be empty).
struct Ticks {
  const CancellationToken* stop = nullptr;
  const HttpProgress* progress = nullptr;
  std::exception_ptr* failure = nullptr;
};

bool stop_asked(const CancellationToken& stop) { return http_transfers_stopped() || stop.is_cancelled(); }

// libcurl calls this at least about once a second, also while the peer sends nothing: the
// program's end and the request's stop token are seen there. `user` is the request's Ticks.
int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) noexcept {
  const auto* ticks = static_cast<const Ticks*>(user);
  return guarded(*ticks->failure, 1, [&] {
    if (stop_asked(*ticks->stop)) return 1;
    if (ticks->progress == nullptr || !*ticks->progress) return 0;
    return (*ticks->progress)(static_cast<std::uint64_t>(dlnow), static_cast<std::uint64_t>(dltotal)) ? 0 : 1;
  });
}

// The reason phrase of the last status line, and what storing it threw.
struct HeaderState {
  std::string* text = nullptr;
  std::exception_ptr* failure = nullptr;
};

// Keeps the reason phrase of the last status line (a redirect or 100 Continue comes first).
std::size_t on_header(char* ptr, std::size_t size, std::size_t n, void* user) noexcept {
  auto* st = static_cast<HeaderState*>(user);
  return guarded(*st->failure, std::size_t{0}, [&] {
    const std::size_t len = size * n;
    std::string_view line(ptr, len);
    if (line.starts_with("HTTP/")) {
      auto* text = st->text;
      text->clear();
      // "HTTP/1.1 404 Not Found\r\n": the phrase follows the second space.
      auto first = line.find(' ');
      auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
      if (second != std::string_view::npos) {
        auto phrase = line.substr(second + 1);
        while (!phrase.empty() && (phrase.back() == '\n' || phrase.back() == '\r')) phrase.remove_suffix(1);
        text->assign(phrase);
      }
    }
    return len;
  });
}

// The scheme of an address we may fetch, lower-cased; http and https only (with `https_only`,
// http only to this machine).
std::expected<std::string, HttpFetchError> checked_scheme(const std::string& url, bool https_only) {
  using Kind = HttpFetchError::Kind;
  auto parsed = read_web_address(url);
  if (!parsed) return std::unexpected(HttpFetchError{Kind::InvalidUrl, std::move(parsed.error()), url});
  std::string& scheme = parsed->scheme;
  if (scheme != "http" && scheme != "https") return std::unexpected(HttpFetchError{Kind::UnsupportedScheme, scheme, url});
  if (parsed->host.empty()) return std::unexpected(HttpFetchError{Kind::InvalidUrl, "empty host", url});
  if (https_only && scheme == "http" && !is_loopback_host(parsed->host)) {
    return std::unexpected(HttpFetchError{Kind::UnsupportedScheme, scheme, url});
  }
  return std::move(scheme);
}

using EasyHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
enum class Redirects { Follow, Refuse };

// A handle for a request to `url`, once the address is one we may fetch, with what every request
// sets: http and https only, no signals, the time and size limits, and libcurl's own text of a
// failure in `errbuf`. Followed redirects are at most five, and from an https address never lead
// down to plain http.
std::expected<EasyHandle, HttpFetchError> open_request(const std::string& url, const HttpFetchLimits& limits,
                                                       char* errbuf, Redirects redirects, const Ticks* ticks) {
  auto scheme = checked_scheme(url, limits.https_only);
  if (!scheme) return std::unexpected(scheme.error());
  if (stop_asked(limits.stop)) return std::unexpected(HttpFetchError{HttpFetchError::Kind::Stopped, {}, url});

  http_client_init();
  EasyHandle h(curl_easy_init(), &curl_easy_cleanup);
  if (!h) return std::unexpected(HttpFetchError{HttpFetchError::Kind::ClientUnavailable, {}, url});
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  if (redirects == Redirects::Follow) {
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR,
                     (*scheme == "https" || limits.https_only) ? "https" : "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  } else {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  }
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total_timeout.count()));
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  if (!limits.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, limits.user_agent.c_str());
  // The program's end and the stop token stop the transfer (through `ticks`, which the request
  // keeps; the streamed GET puts its own watch in place).
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, ticks);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  return h;
}

// The size-checked body sink of the requests that keep the body.
void set_sink(CURL* c, WriteState& ws) {
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ws);
}

HttpFetchError::Transport transport_cause(CURLcode rc) {
  using T = HttpFetchError::Transport;
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return T::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return T::TimedOut;
    // The answer began and the other end cut it off ("transfer closed with N bytes remaining to
    // read", a reset while receiving).
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
      return T::Interrupted;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
      return T::Certificate;
    default:
      return T::Other;
  }
}

// Whether the connection (and for https its handshake) was made: a time limit that runs out
// after that is the answer's slowness, not the connection's.
bool connected(CURL* c) {
  curl_off_t pretransfer = 0;  // microseconds from the start until the request could be sent
  return curl_easy_getinfo(c, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) == CURLE_OK && pretransfer > 0;
}

// What ended a transfer early: the size limit or the transport; nothing when it completed.
std::optional<HttpFetchError> transfer_error(CURL* c, CURLcode rc, const WriteState& ws, const char* errbuf,
                                             const HttpFetchLimits& limits, const std::string& url) {
  using Kind = HttpFetchError::Kind;
  if (ws.over || rc == CURLE_FILESIZE_EXCEEDED) return HttpFetchError{Kind::TooLarge, std::to_string(limits.max_bytes), url};
  if (rc != CURLE_OK) {
    HttpFetchError e{Kind::Transport, errbuf[0] ? errbuf : curl_easy_strerror(rc), url};
    e.transport = transport_cause(rc);
    if (e.transport == HttpFetchError::Transport::TimedOut && connected(c)) e.transport = HttpFetchError::Transport::SlowAnswer;
    if (e.transport == HttpFetchError::Transport::Interrupted && !connected(c)) e.transport = HttpFetchError::Transport::Other;
    return e;
  }
  return std::nullopt;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  std::string h = ascii_lower(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

namespace {

// Boost.URL 1.81 reads an IPv4 number at the start of a longer name ("10.0.0.5.nip.io",
// "127.0.0.1.example.com") as the host and the rest of the name as a path, or fails on it when a
// port follows. RFC 3986 (and libcurl) take a host as an IPv4 address only when the whole host is
// one, and an IPv4 address has digits and dots alone. A host that begins with a digit and holds
// anything else is therefore a name: the URL is returned with that host marked by a leading letter,
// so that it is read as the name it is. Nothing for any other URL.
std::optional<std::string> mark_name_host(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || url.substr(colon, 3) != "://") return std::nullopt;
  const std::size_t start = colon + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::string_view authority = url.substr(start, end - start);
  const auto at = authority.rfind('@');
  const std::size_t host_start = start + (at == std::string_view::npos ? 0 : at + 1);
  std::string_view host = url.substr(host_start, end - host_start);
  host = host.substr(0, host.find(':'));
  if (host.empty() || host.front() < '0' || host.front() > '9' ||
      host.find_first_not_of("0123456789.") == std::string_view::npos) {
    return std::nullopt;
  }
  std::string marked(url.substr(0, host_start));
  marked += 'x';
  marked += url.substr(host_start);
  return marked;
}

}  // namespace

std::expected<WebAddress, std::string> read_web_address(std::string_view url) {
  const auto marked = mark_name_host(url);
  const std::string_view text = marked ? std::string_view(*marked) : url;
  auto parsed = boost::urls::parse_absolute_uri(boost::core::string_view(text.data(), text.size()));
  if (!parsed) return std::unexpected(parsed.error().message());
  // A name that would still not read as one (its marked form is read otherwise) is refused.
  if (marked && (parsed->host_type() != boost::urls::host_type::name || !parsed->encoded_host().starts_with('x'))) {
    return std::unexpected(std::string("the host is no IPv4 address and no name"));
  }
  if (parsed->has_authority() && !parsed->encoded_path().empty() && !parsed->encoded_path().starts_with('/')) {
    return std::unexpected(std::string("the host is followed by something other than '/'"));
  }
  if (parsed->host_type() == boost::urls::host_type::ipvfuture) {
    return std::unexpected(std::string("an IPvFuture host"));
  }
  if (parsed->has_port()) {
    const auto port = parsed->port();
    unsigned value = 0;
    for (char c : port) {
      value = value * 10 + static_cast<unsigned>(c - '0');  // the grammar allows digits only
      if (value > 65535) return std::unexpected(std::string("port out of range"));
    }
  }
  WebAddress out;
  out.scheme = ascii_lower(parsed->scheme());
  out.host = parsed->host();
  if (marked) out.host.erase(0, 1);
  // libcurl takes the shorter and other-based forms of an IPv4 number as inet_aton does.
  in_addr v4{};
  if (parsed->host_type() == boost::urls::host_type::name && !out.host.empty() &&
      out.host.find_first_not_of("0123456789abcdefABCDEFxX.") == std::string::npos &&
      ::inet_aton(out.host.c_str(), &v4) != 0) {
    char dotted[INET_ADDRSTRLEN] = {};
    out.host = ::inet_ntop(AF_INET, &v4, dotted, sizeof dotted);
  }
  out.has_userinfo = parsed->has_userinfo();
  out.has_query = parsed->has_query();
  out.has_fragment = parsed->has_fragment();
  return out;
}

std::expected<void, HttpFetchError> check_fetch_url(const std::string& url, bool https_only) {
  auto scheme = checked_scheme(url, https_only);
  if (!scheme) return std::unexpected(std::move(scheme.error()));
  return {};
}

std::string HttpFetchError::explained() const {
  constexpr std::string_view kSlowAnswer = "已连接到服务，但服务的回复太慢";
  std::string_view lead;
  switch (kind) {
    case Kind::Transport:
      switch (transport) {
        case Transport::Connect: lead = "无法连接到服务"; break;
        case Transport::Certificate: lead = "服务的证书或加密连接有问题"; break;
        case Transport::TimedOut: lead = "连接服务超时"; break;
        case Transport::SlowAnswer: lead = kSlowAnswer; break;
        case Transport::Interrupted: lead = "与服务的连接在下载中途断开"; break;
        case Transport::Other: lead = "与服务通信失败"; break;
      }
      break;
    case Kind::TooSlow: lead = transport == Transport::SlowAnswer ? kSlowAnswer : "连接服务超时"; break;
    case Kind::TooLarge: lead = "服务的回复过大"; break;
    case Kind::HttpStatus: lead = "服务返回了错误状态"; break;
    case Kind::InvalidUrl: lead = "地址无效"; break;
    case Kind::UnsupportedScheme: lead = "地址不被允许"; break;
    default: break;
  }
  // libcurl refuses a reply header over its 100 KB bound as if memory ran out ("Out of memory",
  // or its "Rejected … header" line): for the user, the reply was too large.
  if (kind == Kind::Transport && (detail == "Out of memory" || detail.starts_with("Rejected "))) {
    return decode_utf8_lossy(fmt::format("服务的回复过大: the reply's header exceeds 100 KB (url {})", url));
  }
  if (lead.empty()) return decode_utf8_lossy(text());
  return decode_utf8_lossy(fmt::format("{}: {}", lead, text()));
}

std::string HttpFetchError::text() const {
  switch (kind) {
    case Kind::InvalidUrl: return "invalid URL: " + detail;
    case Kind::UnsupportedScheme: return "unsupported URL scheme: " + detail;
    case Kind::ClientUnavailable: return "cannot create HTTP client";
    case Kind::Stopped: return "transfer stopped";
    case Kind::TooLarge: return "response body exceeds the limit of " + detail + " bytes";
    case Kind::HttpStatus: return "HTTP status " + std::to_string(status) + " for url (" + url + ")";
    case Kind::TooSlow: return "transfer slower than " + detail + " for url (" + url + ")";
    case Kind::Transport: break;
  }
  return "error sending request for url (" + url + "): " + detail;
}

std::expected<HttpResponse, HttpFetchError> http_get(const std::string& url, const HttpFetchLimits& limits,
                                                     const HttpProgress& progress) {
  using Kind = HttpFetchError::Kind;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::exception_ptr failure;
  const Ticks ticks{&limits.stop, &progress, &failure};
  auto h = open_request(url, limits, errbuf, Redirects::Follow, &ticks);
  if (!h) return std::unexpected(std::move(h.error()));
  HttpResponse out;
  WriteState ws{&out.body, limits.max_bytes, false, &failure};
  CURL* c = h->get();
  set_sink(c, ws);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  CURLcode rc = curl_easy_perform(c);
  rethrow_caught(failure);
  if (rc == CURLE_ABORTED_BY_CALLBACK) return std::unexpected(HttpFetchError{Kind::Stopped, {}, url});
  if (auto failed = transfer_error(c, rc, ws, errbuf, limits, url)) return std::unexpected(std::move(*failed));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  char* ct = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) out.content_type = ct;
  if (out.status < 200 || out.status > 299) {
    return std::unexpected(HttpFetchError{Kind::HttpStatus, {}, url, out.status});
  }
  return out;
}

namespace {

struct StreamState {
  CURL* curl = nullptr;
  const HttpSink* sink = nullptr;
  const HttpProgress* progress = nullptr;
  const CancellationToken* stop = nullptr;
  std::size_t max = 0;
  std::uint64_t seen = 0;      // every body byte, also of answers not passed on
  std::uint64_t received = 0;  // bytes given to the sink
  bool over = false;
  bool stopped = false;
  // Low-speed watch: bytes at the start of the current window.
  std::size_t low_speed = 0;
  std::chrono::milliseconds low_time{0};
  std::chrono::steady_clock::time_point window_start = std::chrono::steady_clock::now();
  std::uint64_t window_bytes = 0;
  bool too_slow = false;
  std::exception_ptr failure;  // what a callback threw, rethrown after the transfer
};

std::size_t stream_write(StreamState* st, char* ptr, std::size_t len);
int stream_progress(StreamState* st, curl_off_t dltotal, curl_off_t dlnow);

std::size_t on_stream_write(char* ptr, std::size_t size, std::size_t n, void* user) noexcept {
  auto* st = static_cast<StreamState*>(user);
  return guarded(st->failure, std::size_t{0}, [&] { return stream_write(st, ptr, size * n); });
}

int on_stream_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) noexcept {
  auto* st = static_cast<StreamState*>(user);
  return guarded(st->failure, 1, [&] { return stream_progress(st, dltotal, dlnow); });
}

std::size_t stream_write(StreamState* st, char* ptr, std::size_t len) {
  st->seen += len;
  if (st->seen > st->max) {
    st->over = true;
    return 0;
  }
  long code = 0;
  curl_easy_getinfo(st->curl, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200 || code > 299) return len;  // an error page: read, never passed on
  if (!(*st->sink)(ptr, len)) {
    st->stopped = true;
    return 0;
  }
  st->received += len;
  // Each piece is reported as it is handed over, with the announced length: a body that arrives
  // in one piece is reported too, and whole.
  if (*st->progress) {
    curl_off_t length = -1;
    curl_easy_getinfo(st->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (!(*st->progress)(st->received, length > 0 ? static_cast<std::uint64_t>(length) : 0)) {
      st->stopped = true;
      return 0;
    }
  }
  return len;
}

int stream_progress(StreamState* st, curl_off_t dltotal, curl_off_t dlnow) {
  if (stop_asked(*st->stop)) {
    st->stopped = true;
    return 1;
  }
  if (st->low_speed > 0) {
    const auto now = std::chrono::steady_clock::now();
    if (now - st->window_start >= st->low_time) {
      const auto now_bytes = static_cast<std::uint64_t>(dlnow);
      const auto seconds = std::chrono::duration<double>(now - st->window_start).count();
      if (static_cast<double>(now_bytes - st->window_bytes) < static_cast<double>(st->low_speed) * seconds) {
        st->too_slow = true;
        return 1;
      }
      st->window_start = now;
      st->window_bytes = now_bytes;
    }
  }
  if (*st->progress && !(*st->progress)(static_cast<std::uint64_t>(dlnow), static_cast<std::uint64_t>(dltotal))) {
    st->stopped = true;
    return 1;
  }
  return 0;
}

}  // namespace

std::expected<HttpStreamed, HttpFetchError> http_get_to(const std::string& url, const HttpFetchLimits& limits,
                                                        const HttpSink& sink, const HttpProgress& progress) {
  using Kind = HttpFetchError::Kind;
  char errbuf[CURL_ERROR_SIZE] = {0};
  auto h = open_request(url, limits, errbuf, Redirects::Follow, nullptr);
  if (!h) return std::unexpected(std::move(h.error()));
  CURL* c = h->get();
  StreamState st;
  st.stop = &limits.stop;
  st.curl = c;
  st.sink = &sink;
  st.progress = &progress;
  st.max = limits.max_bytes;
  st.low_speed = limits.low_speed_bytes_per_second;
  st.low_time = limits.low_speed_time;
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_stream_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_stream_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &st);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  // No Accept-Encoding: archives are compressed already, and the byte counts stay the file's.
  const CURLcode rc = curl_easy_perform(c);
  rethrow_caught(st.failure);
  if (st.too_slow) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(limits.low_speed_time).count();
    HttpFetchError e{Kind::TooSlow,
                     std::to_string(limits.low_speed_bytes_per_second) + " bytes/s for " + std::to_string(secs) + " s", url};
    e.transport = connected(c) ? HttpFetchError::Transport::SlowAnswer : HttpFetchError::Transport::TimedOut;
    return std::unexpected(std::move(e));
  }
  if (st.stopped) return std::unexpected(HttpFetchError{Kind::Stopped, {}, url});
  const WriteState ws{nullptr, limits.max_bytes, st.over};
  if (auto failed = transfer_error(c, rc, ws, errbuf, limits, url)) return std::unexpected(std::move(*failed));
  HttpStreamed out;
  out.received = st.received;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  char* ct = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) out.content_type = ct;
  if (out.status < 200 || out.status > 299) return std::unexpected(HttpFetchError{Kind::HttpStatus, {}, url, out.status});
  return out;
}

std::expected<HttpAnswer, HttpFetchError> http_post(const std::string& url, const std::string& content_type,
                                                    const std::string& body, const HttpFetchLimits& limits) {
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::exception_ptr failure;
  const HttpProgress none;
  const Ticks ticks{&limits.stop, &none, &failure};
  auto h = open_request(url, limits, errbuf, Redirects::Refuse, &ticks);
  if (!h) return std::unexpected(std::move(h.error()));
  HttpAnswer out;
  WriteState ws{&out.body, limits.max_bytes, false, &failure};
  HeaderState header{&out.status_text, &failure};
  const std::string type_header = "Content-Type: " + content_type;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, type_header.c_str()), &curl_slist_free_all);
  CURL* c = h->get();
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  set_sink(c, ws);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &header);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  CURLcode rc = curl_easy_perform(c);
  rethrow_caught(failure);
  if (rc == CURLE_ABORTED_BY_CALLBACK) return std::unexpected(HttpFetchError{HttpFetchError::Kind::Stopped, {}, url});
  if (auto failed = transfer_error(c, rc, ws, errbuf, limits, url)) return std::unexpected(std::move(*failed));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  char* ct = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) out.content_type = ct;
  return out;
}

}  // namespace brelm::platform
