// The web interface's shell in the real program: the choice between wizard and main window, the
// main window's start (store defaults, reconnection) and the header badge following the services.
#include "support/driven_program.hpp"
#include "support/registration_standin.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace {

using nlohmann::json;
using Shell = brelm::test::DrivenProgramTest;

const char* kDefaultMcp = R"({"mcpServers":{"chrome-devtools":{"command":"npx","args":["-y","chrome-devtools-mcp@latest"]}}})";

TEST_F(Shell, OnlyTheBooleanTrueOpensTheMainWindow) {
  // "true" as a text is not a finished setup.
  ASSERT_NO_FATAL_FAILURE(start_program(json{{"setup.completed", "true"}}));
  EXPECT_TRUE(wait_until([&] { return eval("document.querySelector('[data-testid=app-view]')?.dataset.view") == "wizard"; }))
      << page_text();
  EXPECT_EQ(page_url(), "brelm://app/index.html");
  screenshot("shell-wizard");
}

TEST_F(Shell, MainWindowStartWritesDefaultsAndStopsServicesWhenTheServiceIsUnreachable) {
  // Signed in earlier, but the remote service does not answer now (nothing listens there).
  json store = completed_store();
  store.erase("setup.mcp_proxy_port");
  store["setup.mcp_proxy_config"] = "";
  store["config.version"] = "0";
  store["setup.server_host"] = "http://127.0.0.1:" + std::to_string(brelm::test::free_tcp_port());
  store["auth.username"] = "alice";
  store["auth.password"] = "123456";
  store["auth.config_key"] = "key-1";
  store["auth.saved_key"] = "key-1";
  store["lanproxy.server_host"] = "127.0.0.1";
  store["lanproxy.server_port"] = brelm::test::free_tcp_port();
  ASSERT_NO_FATAL_FAILURE(start_program(store));

  wait_testid("main-window");
  ASSERT_TRUE(wait_until([&] { return eval("document.body.dataset.started") == "yes"; })) << page_text();
  const json now = store_entries({"setup.mcp_proxy_port", "setup.mcp_proxy_config", "config.version", "auth.saved_key"});
  EXPECT_EQ(now["setup.mcp_proxy_port"], 18099);
  EXPECT_EQ(now["setup.mcp_proxy_config"], kDefaultMcp);
  EXPECT_EQ(now["config.version"], "1");
  EXPECT_EQ(now["auth.saved_key"], "key-1");
  // The setup keys are saved to the file at once.
  const json saved = read_store();
  EXPECT_EQ(saved["setup.mcp_proxy_port"], 18099) << saved;
  EXPECT_EQ(saved["setup.mcp_proxy_config"], kDefaultMcp);

  // Re-registration gave nothing: all services stopped (the badge says so), and no toast.
  const std::string badge = wait_testid("badge");
  EXPECT_TRUE(wait_until([&] { return attribute(badge, "data-state") == "stopped"; })) << text_of(badge);
  EXPECT_EQ(text_of(badge), "已停止");
  EXPECT_EQ(eval("document.querySelectorAll('.ant-message-notice').length"), 0) << page_text();
  EXPECT_EQ(text_of(wait_testid("app-name")), "Brelm Agent");
  screenshot("shell-main-window");

  // The badge follows the services: a restart of all (the stand-ins start) and a stop of all.
  const json restarted = run("window.brelm.invoke('services_restart_all', {mcpProxyConfig: '{\"mcpServers\":{}}'})"
                             ".then(() => done('ok'), (e) => done(String(e)));");
  EXPECT_EQ(restarted, "ok") << program_log();
  EXPECT_TRUE(wait_until([&] { return attribute(badge, "data-state") == "running"; })) << text_of(badge);
  EXPECT_EQ(text_of(badge), "运行中");
  screenshot("shell-badge-running");

  // A service that dies is worded on the client page, and the badge follows without any event.
  const json states = run("window.brelm.invoke('services_status_all').then(done, (e) => done(String(e)));");
  int mcp = 0;
  for (const auto& s : states) {
    if (s["service_type"] == "McpProxy" && s["pid"].is_number()) mcp = s["pid"].get<int>();
  }
  ASSERT_GT(mcp, 0) << states;
  // The badge and the rows show one list: the moment the client page's own read (its 「刷新」)
  // shows the service ended, the badge says the same word, without waiting for a read of its own.
  const std::string row = wait_testid("service-McpProxy");
  ::kill(-mcp, SIGTERM);  // its process group: the program itself gets the signal
  json seen;
  EXPECT_TRUE(wait_until([&] {
    eval("document.querySelector('[data-testid=services-refresh]').click(), true");
    seen = eval("[document.querySelector('[data-testid=badge]').innerText,"
                " document.querySelector('[data-testid=service-McpProxy]').innerText]");
    return seen[1].get<std::string>().find("（被信号 15 终止）") != std::string::npos;
  })) << seen;
  EXPECT_EQ(seen[0], "错误") << seen;
  EXPECT_NE(seen[1].get<std::string>().find("错误（被信号 15 终止）"), std::string::npos) << seen;
  EXPECT_EQ(text_of(row).find("Error("), std::string::npos) << text_of(row);
  EXPECT_EQ(attribute(badge, "data-state"), "error") << text_of(badge);
  screenshot("shell-service-died");
  run("window.brelm.invoke('services_stop_all').then(() => done('ok'), (e) => done(String(e)));");
  EXPECT_TRUE(wait_until([&] { return attribute(badge, "data-state") == "stopped"; })) << text_of(badge);

  // Typing replaces a field's text through key events, as a user's typing does.
  eval("(() => { const i = document.createElement('input'); i.dataset.testid = 'probe'; i.value = 'old';"
       " i.addEventListener('input', () => { i.dataset.inputs = String(Number(i.dataset.inputs || 0) + 1); });"
       " document.body.appendChild(i); return true; })()");
  const std::string probe = wait_testid("probe");
  type(probe, "60010");
  EXPECT_EQ(eval("document.querySelector('[data-testid=probe]').value"), "60010");
  EXPECT_NE(eval("document.querySelector('[data-testid=probe]').dataset.inputs || ''"), "");
  eval("document.querySelector('[data-testid=probe]').remove()");

  // The menu opens the pages.
  for (const char* key : {"settings", "dependencies", "about", "client"}) {
    open_page(key);
    EXPECT_TRUE(wait_until([&] { return eval("document.querySelector('[data-testid=page-area]').dataset.page") == key; }))
        << key;
  }
}

}  // namespace
