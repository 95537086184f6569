// The HTTP client's own stop token and its address rule: what every request of the program gets
// (the program's end for all of them has a test program of its own, http_stop_test).
#include <platform/http_client.hpp>

#include "../support/eventually.hpp"
#include "../support/loopback.hpp"
#include "../support/slow_http_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <functional>
#include <new>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

namespace platform = brelm::platform;
using namespace std::chrono_literals;
using Kind = platform::HttpFetchError::Kind;
using Fetch = std::function<std::expected<void, platform::HttpFetchError>(const std::string&,
                                                                          const platform::HttpFetchLimits&)>;

template <class R>
std::expected<void, platform::HttpFetchError> strip(const R& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

struct FetchCase {
  const char* name;
  const char* path;
  Fetch fetch;
};

std::vector<FetchCase> every_request() {
  return {
      {"get", "/trickle", [](const std::string& u, const auto& l) { return strip(platform::http_get(u, l)); }},
      {"streamed get", "/trickle",
       [](const std::string& u, const auto& l) {
         return strip(platform::http_get_to(u, l, [](const char*, std::size_t) { return true; }));
       }},
      {"post", "/silent",
       [](const std::string& u, const auto& l) { return strip(platform::http_post(u, "application/json", "{}", l)); }},
  };
}

// Cancelling a request's token ends it whatever the peer does; a request made with a cancelled
// token fails without reaching the peer, and requests with tokens of their own go on.
TEST(HttpClient, ARequestsStopTokenEndsItAndOnlyIt) {
  brelm::test::SlowHttpServer peer;
  peer.set("/trickle", {.body = std::string(1 << 20, ' '), .piece = 2, .pause = 1000ms});
  peer.set("/silent", {.body = std::string(64, ' '), .hold_at = 0});
  peer.set("/small", {.body = "ok"});

  for (const auto& c : every_request()) {
    SCOPED_TRACE(c.name);
    platform::HttpFetchLimits limits;
    limits.total_timeout = 30min;  // only the token can end it
    const int before = peer.hits(c.path);
    auto running = std::async(std::launch::async, c.fetch, peer.url(c.path), limits);
    brelm::test::eventually([&] { return peer.hits(c.path) != before; });
    ASSERT_EQ(peer.hits(c.path), before + 1);

    limits.stop.cancel();
    // Bounded generously: the peer would hold it for days.
    ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
    auto r = running.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Stopped) << r.error().text();

    auto again = c.fetch(peer.url(c.path), limits);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, Kind::Stopped) << again.error().text();
    EXPECT_EQ(peer.hits(c.path), before + 1);
  }
  EXPECT_FALSE(platform::http_transfers_stopped());
  auto other = platform::http_get(peer.url("/small"), platform::HttpFetchLimits{});
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_EQ(other->body, "ok");
}

// With https_only, plain http reaches this machine only.
TEST(HttpClient, HttpsOnlyLetsPlainHttpReachOnlyThisMachine) {
  brelm::test::SlowHttpServer peer;
  peer.set("/x", {.body = "here"});
  const std::string port = std::to_string(std::stoi(peer.url("").substr(std::string("http://127.0.0.1:").size())));
  platform::HttpFetchLimits limits;
  limits.https_only = true;
  limits.connect_timeout = 5s;
  limits.total_timeout = 10s;
  struct Case {
    std::string url;
    std::optional<Kind> refused;  // none: fetched
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + port + "/x", std::nullopt},
      {"http://localhost:" + port + "/x", std::nullopt},
      {"HTTP://127.0.0.1:" + port + "/x", std::nullopt},
      {"http://example.com/x", Kind::UnsupportedScheme},
      {"http://10.0.0.1/x", Kind::UnsupportedScheme},
      {"ftp://127.0.0.1/x", Kind::UnsupportedScheme},
      {"not a url", Kind::InvalidUrl},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = platform::http_get(c.url, limits);
    if (!c.refused) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->body, "here");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, *c.refused) << r.error().text();
    }
  }
}

// The one address reader: a host is an IPv4 address only when the whole host is one, so a name
// that begins with a dotted number is a name (another machine); what a request would connect to
// differently from what the check read stays refused.
TEST(HttpClient, AHostIsAnIpv4AddressOnlyWhenWhollyOne) {
  struct Case {
    const char* url;
    const char* host;  // nullptr: refused
    bool this_machine = false;
  };
  const Case cases[] = {
      {"https://10.0.0.5.nip.io/", "10.0.0.5.nip.io"},
      {"https://192.168.1.5.sslip.io/", "192.168.1.5.sslip.io"},
      {"https://1.2.3.4.example/", "1.2.3.4.example"},
      {"https://user:pw@1.2.3.4.example:8443/a?b=1", "1.2.3.4.example"},
      {"https://1.2.3.4.example", "1.2.3.4.example"},
      {"http://127.0.0.1.example.com", "127.0.0.1.example.com"},
      {"http://127.0.0.1.example.com/x", "127.0.0.1.example.com"},
      {"http://127.0.0.1x", "127.0.0.1x"},
      {"http://127.1", "127.0.0.1", true},
      {"http://127.0.0.1:8080/x", "127.0.0.1", true},
      {"http://0x7f.0.0.1/", "127.0.0.1", true},
      {"http://localhost/", "localhost", true},
      {"https://example.com/", "example.com"},
      // Read differently by different readers, or no address at all.
      {"http://127.0.0.1:80.example.com", nullptr},
      {"http://127.0.0.1.", nullptr},
      {"http://1.2.3.4.5/", nullptr},
      {"http://127.0.0.1\\@example.com", nullptr},
      {"http://127.0.0.1:99999", nullptr},
      {"http://[v1.x]", nullptr},
      {"not a url", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto read = platform::read_web_address(c.url);
    if (!c.host) {
      EXPECT_FALSE(read) << read->host;
      continue;
    }
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->host, c.host);
    EXPECT_EQ(platform::is_loopback_host(read->host), c.this_machine);
    EXPECT_EQ(platform::check_fetch_url(c.url, true).has_value(), c.this_machine || read->scheme == "https");
  }
}

// A time limit says whether the connection was made: before it, the connection timed out; after
// it, the service answered too slowly (a body trickling past the overall limit, or nothing at all
// within the low-speed window: a trickling head).
TEST(HttpClient, TimeLimitsSayWhetherTheConnectionWasMade) {
  brelm::test::SlowHttpServer peer;
  peer.set("/trickle", {.body = std::string(4000, ' '), .piece = 2, .pause = 1000ms});
  // A service that takes the connection (in the kernel) and never says a word.
  const brelm::test::LoopbackSocket mute = brelm::test::listen_loopback({.backlog = 4});
  ASSERT_GE(mute.fd, 0);
  const std::string mute_url = "http://127.0.0.1:" + std::to_string(mute.port) + "/latest.json";
  // A service whose queue of connections is full: a new connection is never made.
  const brelm::test::LoopbackSocket full = brelm::test::listen_loopback({.backlog = 0});
  ASSERT_GE(full.fd, 0);
  std::vector<int> waiting;
  for (int i = 0; i < 3; ++i) {  // without waiting: the last ones wait for good
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(full.port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    waiting.push_back(fd);
  }
  std::this_thread::sleep_for(200ms);
  const std::string full_url = "http://127.0.0.1:" + std::to_string(full.port) + "/latest.json";

  platform::HttpFetchLimits limits;
  limits.connect_timeout = 1500ms;
  limits.total_timeout = 2s;
  limits.low_speed_bytes_per_second = 1;
  limits.low_speed_time = 1s;
  const auto sink = [](const char*, std::size_t) { return true; };
  struct Case {
    const char* name;
    std::string url;
    const char* lead;
  };
  for (const Case& c : std::vector<Case>{
           {"a body trickling past the overall limit", peer.url("/trickle"), "已连接到服务，但服务的回复太慢: "},
           {"no head within the low-speed window", mute_url,
            "已连接到服务，但服务的回复太慢: transfer slower than 1 bytes/s for 1 s for url ("},
           {"no connection", full_url, "连接服务超时: "},
       }) {
    SCOPED_TRACE(c.name);
    auto r = platform::http_get_to(c.url, limits, sink);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().explained().starts_with(c.lead)) << r.error().explained();
  }
  ::close(mute.fd);
  ::close(full.fd);
  for (const int w : waiting) ::close(w);
}

// Every failure reads with a Chinese lead-in, the status and the address kept.
TEST(HttpClient, FailuresOfTheAddressAndTheStatusAreWordedToo) {
  brelm::test::SlowHttpServer peer;  // unknown paths answer 404
  const std::string missing = peer.url("/missing");
  struct Case {
    std::string url;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {missing, "服务返回了错误状态: HTTP status 404 for url (" + missing + ")"},
           {"file:///etc/passwd", "地址不被允许: unsupported URL scheme: file"},
           {"not a url", "地址无效: invalid URL: "},
       }) {
    SCOPED_TRACE(c.url);
    auto r = platform::http_get(c.url, platform::HttpFetchLimits{});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().explained().starts_with(c.text)) << r.error().explained();
  }
  EXPECT_TRUE(platform::check_fetch_url("https://example.com/x", true));
  EXPECT_TRUE(platform::check_fetch_url(missing, true));
  // Plain http to this machine only: "127.1" is 127.0.0.1 as the request reads it, and a name that
  // merely begins with a loopback number is another machine.
  EXPECT_TRUE(platform::check_fetch_url("http://127.1:8080/x", true));
  for (const char* refused : {"file:///etc/passwd", "http://example.com/x", "ftp://127.0.0.1/x", "not a url",
                              "http://127.0.0.1.example.com/x", "http://127.0.0.1:99999/x"}) {
    EXPECT_FALSE(platform::check_fetch_url(refused, true)) << refused;
  }
}

// What a callback throws (no memory left for the body, a caller's sink or progress callback that
// throws) never unwinds through libcurl: the transfer is aborted and the exception reaches the
// caller of the request as it was thrown, and the next request works as before.
TEST(HttpClient, AnExceptionInACallbackReachesTheCallerAfterTheTransfer) {
  brelm::test::SlowHttpServer peer;
  peer.set("/body", {.body = std::string(256 * 1024, 'x'), .piece = 16 * 1024});
  const std::string url = peer.url("/body");
  const platform::HttpFetchLimits limits;
  struct Case {
    const char* name;
    std::function<void()> request;
  };
  const platform::HttpProgress throwing_progress = [](std::uint64_t, std::uint64_t) -> bool { throw std::bad_alloc(); };
  const Case cases[] = {
      {"get, progress", [&] { (void)platform::http_get(url, limits, throwing_progress); }},
      {"streamed get, sink",
       [&] { (void)platform::http_get_to(url, limits, [](const char*, std::size_t) -> bool { throw std::bad_alloc(); }); }},
      {"streamed get, progress",
       [&] { (void)platform::http_get_to(url, limits, [](const char*, std::size_t) { return true; }, throwing_progress); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(c.request(), std::bad_alloc);
  }
  auto again = platform::http_get(url, limits);
  ASSERT_TRUE(again) << again.error().explained();
  EXPECT_EQ(again->body.size(), 256u * 1024u);
}

}  // namespace
