// WebKitWebDriver drives the real program, started with --automation: the page loads from the
// program's own scheme and a command sent through the page's bridge comes back answered.
#include "support/desktop_support.hpp"

#include "../support/eventually.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using brelm::test::eventually;

constexpr const char* kDriver = "/usr/bin/WebKitWebDriver";

TEST(DesktopWebDriver, PageLoadsAndACommandRoundTripAnswers) {
  if (::access(kDriver, X_OK) != 0) GTEST_SKIP() << "WebKitWebDriver is not installed";
  brelm::test::Xvfb xvfb;
  if (!xvfb.available()) GTEST_SKIP() << "no X server could be started";
  brelm::test::TempDir tmp;
  const auto runtime = tmp.path() / "runtime";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);

  const int port = brelm::test::free_tcp_port();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  brelm::test::Child driver(
      {kDriver, "--host=127.0.0.1", "--port=" + std::to_string(port)},
      brelm::test::base_env({{"DISPLAY", xvfb.display()},
                             {"HOME", tmp.path().string()},
                             {"XDG_RUNTIME_DIR", runtime.string()},
                             {"XDG_CONFIG_HOME", (tmp.path() / "config").string()},
                             {"XDG_DATA_HOME", (tmp.path() / "data").string()},
                             {"XDG_CACHE_HOME", (tmp.path() / "cache").string()},
                             {"XDG_STATE_HOME", (tmp.path() / "state").string()},
                             {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
                             {"NO_AT_BRIDGE", "1"}}),
      tmp.path() / "driver.log");
  ASSERT_TRUE(brelm::test::eventually([&] { return brelm::test::http_request("GET", base + "/status").first == 200; }))
      << brelm::test::read_file(driver.log());

  // Addresses leaving the program go to an opener of our own that writes down its argument.
  const fs::path opened = tmp.path() / "opened.txt";
  const fs::path opener = tmp.path() / "opener.sh";
  {
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
    fs::permissions(opener, fs::perms(0700), fs::perm_options::replace);
    std::ofstream(tmp.path() / "config.json") << json{{"urlOpener", opener.string()}}.dump();
  }
  const json capabilities = {
      {"capabilities",
       {{"alwaysMatch",
         {{"webkitgtk:browserOptions",
           {{"binary", BRELM_DESKTOP_APP_PATH},
            {"args", json::array({"--automation", "--config",
                                  (tmp.path() / "config.json").string()})}}}}}}}};
  auto [status, body] = brelm::test::http_request("POST", base + "/session", capabilities.dump());
  ASSERT_EQ(status, 200) << body << brelm::test::read_file(driver.log());
  const std::string session = json::parse(body)["value"]["sessionId"];
  EXPECT_EQ(json::parse(body)["value"]["capabilities"]["browserName"], "Brelm Agent");
  const std::string s = base + "/session/" + session;

  auto [url_status, url] = brelm::test::http_request("GET", s + "/url");
  ASSERT_EQ(url_status, 200);
  EXPECT_EQ(json::parse(url)["value"], "brelm://app/index.html");

  const json script = {
      {"script",
       "const done = arguments[arguments.length - 1];"
       "window.brelm.invoke('get_app_info').then(done, (e) => done('error: ' + e));"},
      {"args", json::array()}};
  auto [exec_status, answer] = brelm::test::http_request("POST", s + "/execute/async", script.dump());
  ASSERT_EQ(exec_status, 200) << answer;
  const json value = json::parse(answer)["value"];
  EXPECT_EQ(value["name"], "Brelm Agent") << answer;
  EXPECT_EQ(value["version"], "0.1.60") << answer;

  // An unknown command comes back as the page's error, not as silence.
  const json unknown = {
      {"script",
       "const done = arguments[arguments.length - 1];"
       "window.brelm.invoke('no_such_command').then(() => done('answered'), (e) => done(e.message));"},
      {"args", json::array()}};
  auto [_, refused] = brelm::test::http_request("POST", s + "/execute/async", unknown.dump());
  EXPECT_EQ(json::parse(refused)["value"], "unknown command: no_such_command");

  auto run = [&](const std::string& script_body) {
    const json call = {{"script", "const done = arguments[arguments.length - 1];" + script_body},
                       {"args", json::array()}};
    auto [code, text] = brelm::test::http_request("POST", s + "/execute/async", call.dump());
    EXPECT_EQ(code, 200) << text;
    return json::parse(text)["value"];
  };

  // Events pushed by the program reach the page's listeners.
  EXPECT_EQ(run("window.brelm.event.listen('pong', (e) => done(e.payload))"
                ".then(() => window.brelm.invoke('ping', {n: 5}));"),
            (json{{"n", 5}}));

  // The settings store round trip through the bridge.
  EXPECT_EQ(run("(async () => { const st = await window.brelm.store.load('settings.json', {autoSave: true});"
                "await st.set('setup.agent_port', 60001); const v = await st.get('setup.agent_port');"
                "const gone = await st.delete('setup.agent_port'); done([v, gone, await st.get('setup.agent_port')]);"
                "})().catch((e) => done(String(e)));"),
            (json{60001, true, nullptr}));
  EXPECT_EQ(run("window.brelm.app.getVersion().then(done);"), "0.1.60");

  // Another address opens in the user's browser, never in the window; the page stays.
  run("window.brelm.opener.openUrl('https://example.com/docs?a=1&b=2').then(() => done(1), (e) => done(String(e)));");
  run("location.href = 'https://example.com/elsewhere'; setTimeout(() => done(1), 500);");
  EXPECT_EQ(run("window.brelm.opener.openUrl('file:///etc/passwd').then(() => done('opened'), () => done('refused'));"),
            "refused");
  EXPECT_TRUE(eventually([&] {
    return brelm::test::read_file(opened) ==
           "https://example.com/docs?a=1&b=2\nhttps://example.com/elsewhere\n";
  })) << brelm::test::read_file(opened);
  auto [_u, still] = brelm::test::http_request("GET", s + "/url");
  EXPECT_EQ(json::parse(still)["value"], "brelm://app/index.html");

  // The program ends in order on SIGTERM while driven.
  const auto apps = brelm::test::children_of(driver.pid());
  ASSERT_EQ(apps.size(), 1u);
  ::kill(apps[0], SIGTERM);
  EXPECT_TRUE(brelm::test::eventually([&] { return brelm::test::process_gone(apps[0]); }));
  brelm::test::http_request("DELETE", s);
}

}  // namespace
