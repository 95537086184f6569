#pragma once
// The program's one HTTP client: every request goes through it. A blocking HTTP(S) GET (held in
// memory or streamed to a sink such as a file) and a POST for API calls, through libcurl. Only http
// and https, also after redirects (at most five); time and size limits; a progress callback that
// may stop the transfer; every transfer stops when the program ends (stop_all_http_transfers); a
// failure worded for the user with a Chinese lead-in (HttpFetchError::explained). Run it on the
// blocking pool or a thread of its own.

#include <platform/cancellation.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace brelm::platform {

struct HttpFetchLimits {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds total_timeout{std::chrono::seconds(60)};
  std::size_t max_bytes = 20 * 1024 * 1024;
  // A transfer that brings fewer than this many bytes per second over a whole `low_speed_time`
  // ends with TooSlow (a stalled mirror must not hold a download until the total limit); 0: off.
  std::size_t low_speed_bytes_per_second = 0;
  std::chrono::milliseconds low_speed_time{std::chrono::minutes(1)};
  // https only (plain http only to this machine: local tests and mirrors), and redirects only to
  // https. Otherwise http and https anywhere, and an https address is never redirected to http.
  bool https_only = false;
  // Sent as User-Agent when not empty.
  std::string user_agent;
  // Cancelling it ends the transfer (within about a second, whatever the peer does) with Stopped;
  // a request made after it was cancelled fails at once. The program's end does the same for
  // every transfer (stop_all_http_transfers).
  CancellationToken stop;
};

// 127.0.0.0/8, ::1 (bracketed or not) and "localhost", in any case.
bool is_loopback_host(std::string_view host);

// The parts of an absolute address that decide where a request goes.
struct WebAddress {
  std::string scheme;  // lower case
  std::string host;    // decoded; IPv6 in brackets; an IPv4 number in any form libcurl takes
                       // ("127.1", "0x7f.0.0.1") in its dotted form, as libcurl connects to it
  bool has_userinfo = false;
  bool has_query = false;
  bool has_fragment = false;
};
// `url` read with Boost.URL the way libcurl reads it, so that the host checked is the host
// connected to. A host is an IPv4 address only when the whole host is one: "10.0.0.5.nip.io" and
// "127.0.0.1.evil.com" are names (Boost.URL 1.81 alone reads the number as the host and the rest
// as a path). Refused besides what is no absolute address at all are a port above 65535, an
// IPvFuture host, and anything but '/' right after the host and port, which also refuses digits
// and dots that make no IPv4 address ("127.0.0.1.", "1.2.3.4.5"). The error is the reason.
std::expected<WebAddress, std::string> read_web_address(std::string_view url);

struct HttpResponse {
  long status = 0;
  std::string content_type;
  std::string body;
};

// Called now and then with the bytes received and the expected total (0 when unknown); returning
// false stops the transfer ("transfer stopped"). To stop a transfer from elsewhere, cancel its
// limits' `stop` token.
using HttpProgress = std::function<bool(std::uint64_t received, std::uint64_t total)>;

// Why a fetch failed; text() is the message logged and passed on.
struct HttpFetchError {
  enum class Kind {
    InvalidUrl,         // "invalid URL: {detail}"
    UnsupportedScheme,  // "unsupported URL scheme: {detail}"; with https_only also plain http elsewhere
    ClientUnavailable,  // "cannot create HTTP client"
    Stopped,            // "transfer stopped": the stop token, the program's end or the progress callback
    TooLarge,           // "response body exceeds the limit of {detail} bytes"
    Transport,          // "error sending request for url ({url}): {detail}"
    HttpStatus,         // "HTTP status {status} for url ({url})"
    TooSlow,            // "transfer slower than {detail} for url ({url})"
  };
  // What a transport failure was, for callers that word it for the user. SlowAnswer: a time limit
  // ran out after the connection was made (also for TooSlow), TimedOut: before. Interrupted: the
  // other end cut the answer off after it began.
  enum class Transport { Other, Connect, Certificate, TimedOut, SlowAnswer, Interrupted };
  Kind kind = Kind::Transport;
  std::string detail;
  std::string url;
  long status = 0;
  Transport transport = Transport::Other;
  std::string text() const;
  // text() as the user reads it, decoded leniently: a Chinese lead-in saying what failed
  // ("无法连接到服务", "服务的证书或加密连接有问题", "连接服务超时", "已连接到服务，但服务的回复太慢",
  // "与服务的连接在下载中途断开", "与服务通信失败", "服务的回复过大", "服务返回了错误状态", "地址无效",
  // "地址不被允许") before it; a
  // reply header over libcurl's 100 KB bound reads as a reply too large.
  std::string explained() const;
};

// Whether `url` is an address the requests may fetch (http or https with a host; with
// `https_only`, plain http only to this machine), without fetching anything: InvalidUrl or
// UnsupportedScheme when not.
std::expected<void, HttpFetchError> check_fetch_url(const std::string& url, bool https_only);

// The body of a 2xx answer.
std::expected<HttpResponse, HttpFetchError> http_get(const std::string& url, const HttpFetchLimits& limits,
                                                     const HttpProgress& progress = {});

// Receives the body of a 2xx answer piece by piece as it arrives; returning false stops the
// transfer ("transfer stopped").
using HttpSink = std::function<bool(const char* data, std::size_t size)>;

struct HttpStreamed {
  long status = 0;
  std::string content_type;
  std::uint64_t received = 0;  // body bytes handed to the sink
};

// http_get with the body streamed to `sink` instead of held in memory. The body of an answer that
// is not 2xx never reaches the sink. `progress` hears, besides the regular calls, of each piece
// right after the sink took it (the bytes handed over, the announced length or 0).
std::expected<HttpStreamed, HttpFetchError> http_get_to(const std::string& url, const HttpFetchLimits& limits,
                                                        const HttpSink& sink, const HttpProgress& progress = {});

struct HttpAnswer {
  long status = 0;
  std::string status_text;  // the reason phrase of the status line; empty over HTTP/2
  std::string content_type;
  std::string body;
};

// A POST of `body` (sent with `content_type`) to an http or https address. Any HTTP status is an
// answer; redirects are not followed (a POST must not turn into something else on the way).
// Transport failures, time limits and the size limit are errors.
std::expected<HttpAnswer, HttpFetchError> http_post(const std::string& url, const std::string& content_type,
                                                    const std::string& body, const HttpFetchLimits& limits);

// The program's end: every transfer running now stops within about a second, and every later one
// fails at once, all with Stopped ("transfer stopped"), whatever the peer does. For good: the
// process is ending.
void stop_all_http_transfers();
bool http_transfers_stopped();

// The library's global set-up, once per process. Call it from a long-lived thread before the
// first transfer: its per-thread state is then not that of a pool thread.
void http_client_init();

}  // namespace brelm::platform
