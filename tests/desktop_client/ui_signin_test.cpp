// Sign-in and sign-out of the real program against a stand-in of the remote service's
// registration API on 127.0.0.1, with the services' stand-ins restarted by the sign-in.
#include "support/driven_program.hpp"
#include "support/registration_standin.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using nlohmann::json;
using brelm::test::RegistrationStandIn;
using SignIn = brelm::test::DrivenProgramTest;

class SignInTest : public SignIn {
 protected:
  // Runs a sign-in through the page's own code (the test hook of a driven page).
  json login(const std::string& user, const std::string& code, const std::string& domain) {
    // Each argument goes through json(...).dump(), so it lands in the script as a quoted, escaped
    // string literal. The promise settles to {ok: ...} or {error: message}, which is why callers
    // test contains("ok") or contains("error").
    return run("window.__brelmUi.login(" + json(user).dump() + ", " + json(code).dump() + ", {domain: " +
               json(domain).dump() + "}).then((a) => done({ok: a}), (e) => done({error: e.message}));");
  }
  // Resolves to the plain string "ok" on success, so callers compare the whole answer with "ok"; a
  // failure gives an object instead.
  json logout() { return run("window.__brelmUi.logout().then(() => done('ok'), (e) => done({error: e.message}));"); }

  // A key that is not stored comes back as null; the sign-out checks below rely on that when they
  // compare with nullptr.
  json store(std::vector<std::string> keys) { return store_entries(keys); }

  // Its requests() list grows across every sign-in of one test, so later checks index it by
  // position or take back(). The answer set by answer_success or answer_code serves each later
  // request until it is replaced.
  RegistrationStandIn service_;
};

// Everything a successful sign-in writes, read in one call both after sign-in and after sign-out.
const std::vector<std::string> kAuthKeys{"auth.username",       "auth.password",  "auth.config_key",
                                         "auth.saved_key",      "auth.user_info", "auth.online_status",
                                         "lanproxy.server_host", "lanproxy.server_port", "setup.server_host"};

TEST_F(SignInTest, SignInStoresTheKeysAndRestartsServicesSignOutForgetsTheClientKey) {
  json initial = completed_store();
  initial["setup.server_host"] = service_.base_url();
  ASSERT_NO_FATAL_FAILURE(start_program(initial));
  wait_testid("main-window");
  ASSERT_TRUE(wait_until([&] { return eval("document.body.dataset.started") == "yes"; })) << page_text();
  ASSERT_EQ(eval("typeof window.__brelmUi"), "object");
  const std::string badge = wait_testid("badge");
  EXPECT_TRUE(wait_until([&] { return attribute(badge, "data-state") == "stopped"; }));

  // A free port used only as the relay port the answer carries; the store must then hold it as a
  // number, hence the std::stoi comparisons.
  const std::string relay_port = std::to_string(brelm::test::free_tcp_port());
  service_.answer_success(RegistrationStandIn::registration_data("key-alice-1", 4242, "Alice", "127.0.0.1", std::stoi(relay_port)));
  // Typed with trailing slashes: used and stored without them.
  const json answer = login("alice", "654321", service_.base_url() + "//");
  ASSERT_TRUE(answer.contains("ok")) << answer;

  auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/sandbox/config/reg");
  EXPECT_EQ(requests[0].content_type, "application/json");
  // The body, keys in the documented order; no savedKey on a first sign-in.
  const std::string sandbox = "{\"hostWithScheme\":\"http://127.0.0.1\",\"agentPort\":" + initial["setup.agent_port"].dump() +
                              ",\"vncPort\":" + initial["setup.proxy_port"].dump() +
                              ",\"fileServerPort\":" + initial["setup.file_server_port"].dump() +
                              ",\"apiKey\":\"\",\"maxUsers\":1}";
  EXPECT_EQ(requests[0].body, "{\"username\":\"alice\",\"password\":\"654321\",\"sandboxConfigValue\":" + sandbox + "}");

  json now = store(kAuthKeys);
  EXPECT_EQ(now["auth.username"], "alice");
  EXPECT_EQ(now["auth.password"], "654321");
  EXPECT_EQ(now["auth.config_key"], "key-alice-1");
  EXPECT_EQ(now["auth.saved_key"], "key-alice-1");
  EXPECT_EQ(now["auth.user_info"],
            (json{{"id", 4242}, {"username", "alice"}, {"displayName", "Alice"}, {"currentDomain", service_.base_url()}}));
  EXPECT_EQ(now["auth.online_status"], true);
  EXPECT_EQ(now["lanproxy.server_host"], "127.0.0.1");
  EXPECT_EQ(now["lanproxy.server_port"], std::stoi(relay_port));
  EXPECT_EQ(now["setup.server_host"], service_.base_url());
  EXPECT_EQ(store({"auth.saved_keys.127.0.0.1_alice"})["auth.saved_keys.127.0.0.1_alice"], "key-alice-1");

  // The services were restarted with what the sign-in stored: the LAN proxy client got the key.
  EXPECT_TRUE(wait_until([&] { return attribute(badge, "data-state") == "running"; })) << text_of(badge) << program_log();
  EXPECT_NE(standin_record("brelm-lanproxy").dump().find("key-alice-1"), std::string::npos)
      << standin_record("brelm-lanproxy");
  screenshot("signin-signed-in");

  // Sign-out: services stopped, the account and the tunnel's client key gone, the per-user key kept.
  EXPECT_EQ(logout(), "ok");
  EXPECT_TRUE(wait_until([&] { return attribute(badge, "data-state") == "stopped"; })) << text_of(badge);
  now = store(kAuthKeys);
  // The lanproxy and setup.server_host keys are left out of this list: sign-out keeps them.
  for (const char* gone : {"auth.username", "auth.password", "auth.config_key", "auth.saved_key", "auth.user_info",
                           "auth.online_status"}) {
    EXPECT_EQ(now[gone], nullptr) << gone;
  }
  EXPECT_EQ(store({"auth.saved_keys.127.0.0.1_alice"})["auth.saved_keys.127.0.0.1_alice"], "key-alice-1");
  const json saved = read_store();
  // Checks the file on disk, not only the program's in-memory store, so the removal was also
  // saved.
  EXPECT_FALSE(saved.contains("auth.saved_key")) << saved;

  // The authentication code never reaches a log line.
  std::string logs = program_log();
  // The search covers the console log and every regular file under the state folder, which holds
  // the log files.
  for (const auto& file : std::filesystem::recursive_directory_iterator(tmp_.path() / "state")) {
    if (file.is_regular_file()) logs += brelm::test::read_file(file.path());
  }
  // Proves the gathered text really contains the program's log lines, so the absence check on the
  // next line means something.
  EXPECT_NE(logs.find("[Window] 页面已加载"), std::string::npos);
  EXPECT_EQ(logs.find("654321"), std::string::npos);

  // The same user again sends the kept key back; another user sends none.
  service_.answer_success(RegistrationStandIn::registration_data("key-alice-2", 4242, "Alice", "", 0));
  ASSERT_TRUE(login("alice", "111111", "").contains("ok"));
  requests = service_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].json()["savedKey"], "key-alice-1") << requests[1].body;
  // An answer without a relay keeps the previous one.
  EXPECT_EQ(store({"lanproxy.server_port"})["lanproxy.server_port"], std::stoi(relay_port));
  // Bob has no per-user key under this host, so his request carries no savedKey even though
  // alice's key is still kept.
  ASSERT_TRUE(login("bob", "222222", "").contains("ok"));
  EXPECT_FALSE(service_.requests().back().json().contains("savedKey")) << service_.requests().back().body;
}

TEST_F(SignInTest, StartWithASavedKeyReRegistersSilentlyAndStartsTheServices) {
  // The stored server host ends in a slash; the expected currentDomain below has none.
  json initial = signed_in(completed_store(), service_.base_url() + "/", brelm::test::free_tcp_port(), "654321", "key-old");
  // A stale displayName, a wrong currentDomain and an extra field test the merge: the answer's
  // name and the base URL replace the first two, and "extra" survives.
  initial["auth.user_info"] = {{"id", 7}, {"username", "alice"}, {"displayName", "Al"}, {"currentDomain", "x"}, {"extra", 1}};
  service_.answer_success(RegistrationStandIn::registration_data("key-new", 7, "Alice", "10.9.9.9", 1));
  ASSERT_NO_FATAL_FAILURE(start_program(initial));

  const std::string badge = wait_testid("badge");
  EXPECT_TRUE(wait_until([&] { return attribute(badge, "data-state") == "running"; })) << text_of(badge) << program_log();
  EXPECT_TRUE(page_shows("服务已自动启动"));
  ASSERT_EQ(service_.requests().size(), 1u);
  const json sent = service_.requests()[0].json();
  EXPECT_EQ(sent["username"], "alice");
  EXPECT_EQ(sent["password"], "654321");
  EXPECT_EQ(sent["savedKey"], "key-old");

  // The new key everywhere; the user merged; the relay untouched by a re-registration.
  const json now = store_entries({"auth.config_key", "auth.saved_key", "auth.saved_keys.127.0.0.1_alice",
                                  "auth.user_info", "lanproxy.server_host"});
  EXPECT_EQ(now["auth.config_key"], "key-new");
  EXPECT_EQ(now["auth.saved_key"], "key-new");
  EXPECT_EQ(now["auth.saved_keys.127.0.0.1_alice"], "key-new");
  EXPECT_EQ(now["auth.user_info"], (json{{"id", 7}, {"username", "alice"}, {"displayName", "Alice"},
                                         {"currentDomain", service_.base_url()}, {"extra", 1}}));
  EXPECT_EQ(now["lanproxy.server_host"], "127.0.0.1");
}

TEST_F(SignInTest, FailuresAreWordedAndWriteNothing) {
  json initial = completed_store();
  initial["setup.server_host"] = service_.base_url();
  ASSERT_NO_FATAL_FAILURE(start_program(initial));
  wait_testid("main-window");
  ASSERT_TRUE(wait_until([&] { return eval("document.body.dataset.started") == "yes"; })) << page_text();

  struct Case {
    std::function<void()> arrange;
    std::string domain;
    std::string message;  // the whole message, or a part of it for the refusal
    bool exact;
  };
  const std::vector<Case> cases{
      {[&] { service_.answer_code("4011", ""); }, service_.base_url(), "登录已过期，请重新登录", true},
      {[&] { service_.answer_code("7777", ""); }, service_.base_url(), "请求失败 (错误码: 7777)", true},
      {[&] { service_.answer_code("1001", "账号或认证码错误"); }, service_.base_url(), "账号或认证码错误", true},
      {[&] { service_.answer_status(503, "Service Unavailable", "busy"); }, service_.base_url(), "HTTP 503: Service Unavailable", true},
      // Plain http to another computer is refused before anything is sent.
      {[] {}, "http://example.com", "https", false},
  };
  std::size_t sent = 0;
  for (const auto& c : cases) {
    c.arrange();
    const json result = login("alice", "654321", c.domain);
    ASSERT_TRUE(result.contains("error")) << result;
    const std::string message = result["error"];
    if (c.exact) {
      EXPECT_EQ(message, c.message);
      ++sent;
    } else {
      EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
    EXPECT_EQ(service_.requests().size(), sent) << message;
    const json now = store({"auth.username", "auth.config_key", "auth.saved_key"});
    // After every failure, none of the three keys has been written.
    EXPECT_EQ(now, (json{{"auth.username", nullptr}, {"auth.config_key", nullptr}, {"auth.saved_key", nullptr}})) << message;
  }
  // The service's text reaches the page as text, never as markup.
  service_.answer_code("1001", "<img src=x onerror=\"document.body.dataset.injected='yes'\">");
  // Called directly, without the login helper, so the error message comes back as a bare string
  // and can be compared byte for byte.
  const json result = run("window.__brelmUi.login('alice', '1', {domain: " + json(service_.base_url()).dump() +
                          "}).then(() => done('ok'), (e) => done(e.message));");
  EXPECT_EQ(result, "<img src=x onerror=\"document.body.dataset.injected='yes'\">");
  EXPECT_TRUE(page_shows("<img src=x onerror="));
  // Had the text been inserted as markup, the image's onerror would have set this attribute; the
  // empty string shows it stayed text.
  EXPECT_EQ(eval("document.body.dataset.injected || ''"), "");
  screenshot("signin-error-toast");
}

}  // namespace
