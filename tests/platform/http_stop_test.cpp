// The program's end stops every HTTP transfer, whatever the peer does: one that trickles bytes,
// one that sends nothing after its head. The stop is for good, so it has a test program of its own.
#include <platform/http_client.hpp>

#include "../support/eventually.hpp"
#include "../support/slow_http_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace platform = brelm::platform;
using namespace std::chrono_literals;
using Kind = platform::HttpFetchError::Kind;

TEST(HttpStop, EveryTransferRunningOrLaterStopsAtTheEnd) {
  brelm::test::SlowHttpServer peer;
  peer.set("/trickle", {.body = std::string(1 << 20, ' '), .piece = 2, .pause = 1000ms});
  peer.set("/silent", {.body = std::string(64, ' '), .hold_at = 0});
  // Limits far beyond the test's own: only the stop can end these.
  platform::HttpFetchLimits limits;
  limits.total_timeout = 30min;

  struct Case {
    const char* name;
    const char* path;
    std::function<std::expected<void, platform::HttpFetchError>(const std::string&)> fetch;
  };
  auto strip = [](auto r) -> std::expected<void, platform::HttpFetchError> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  const std::vector<Case> cases = {
      {"get of a trickling body", "/trickle", [&](const std::string& url) { return strip(platform::http_get(url, limits)); }},
      {"get with a progress callback", "/silent",
       [&](const std::string& url) { return strip(platform::http_get(url, limits, [](auto, auto) { return true; })); }},
      {"streamed get", "/trickle",
       [&](const std::string& url) {
         return strip(platform::http_get_to(url, limits, [](const char*, std::size_t) { return true; }));
       }},
      {"post to a silent peer", "/silent",
       [&](const std::string& url) { return strip(platform::http_post(url, "application/json", "{}", limits)); }},
  };

  std::vector<std::future<std::expected<void, platform::HttpFetchError>>> running;
  for (const auto& c : cases) running.push_back(std::async(std::launch::async, c.fetch, peer.url(c.path)));
  const auto all_reached = [&] { return peer.hits("/trickle") == 2 && peer.hits("/silent") == 2; };
  ASSERT_TRUE(brelm::test::eventually(all_reached));

  platform::stop_all_http_transfers();
  EXPECT_TRUE(platform::http_transfers_stopped());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Bounded generously: the peers would hold these for days.
    ASSERT_EQ(running[i].wait_for(60s), std::future_status::ready);
    const auto r = running[i].get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Stopped) << r.error().text();
  }

  // Later requests fail at once, without reaching the peer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = c.fetch(peer.url(c.path));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Stopped) << r.error().text();
  }
  EXPECT_EQ(peer.hits("/trickle"), 2);
  EXPECT_EQ(peer.hits("/silent"), 2);
}

}  // namespace
