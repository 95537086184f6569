// The HTTP client's own stop token and its address rule: what every request of the program gets
// (the program's end for all of them has a test program of its own, http_stop_test).
#include <platform/http_client.hpp>

#include "../support/slow_http_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
    for (int i = 0; i < 600 && peer.hits(c.path) == before; ++i) std::this_thread::sleep_for(50ms);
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

}  // namespace
