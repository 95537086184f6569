// Work that runs in the program outlives the page that started it: the page is left and shown
// again, or loaded anew (as after its web process died), while an install or a restart of all
// services goes on. The page learns from the program what runs, so it never offers a second
// install and never lets the settings be edited under a restart. npm is a small one of our own
// whose installs wait for the test's word (a gate file), so that "while it runs" lasts as long as
// the test needs.
#include "support/driven_program.hpp"
#include "support/fake_npm.hpp"
#include "support/update_signing.hpp"
#include "../support/slow_http_server.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The install held at the gate must outlast a reload of the page on a busy machine (minutes), not
// end at npm's usual limit meanwhile.
const json kSlowMachine = {{"npmInstallSeconds", 1800}};

class WorkInProgress : public brelm::test::DrivenProgramTest {
 protected:
  // The packaged runtimes beside the program: node and uv that answer, and an npm whose installs
  // wait for the gate file; every npm run is noted in npm.log.
  void place_runtimes() {
    const fs::path resources = tmp_.path() / "bin" / "resources";
    brelm::test::write_program(resources / "node" / "bin" / "node", "#!/bin/sh\necho v22.14.0\n");
    brelm::test::write_program(resources / "uv" / "bin" / "uv", "#!/bin/sh\necho 'uv 0.5.11 (test)'\n");
    std::string npm = brelm::test::page_npm({});
    const std::string gate = "echo \"$*\" >> '" + npm_log().string() + "'\ncase \"$1\" in install) while [ ! -e '" +
                             gate_.string() + "' ]; do sleep 0.1; done ;; esac\n";
    npm.insert(npm.find('\n') + 1, gate);
    brelm::test::write_program(resources / "node" / "bin" / "npm", npm);
  }
  fs::path npm_log() const { return tmp_.path() / "npm.log"; }
  void open_gate() { std::ofstream(gate_) << "go\n"; }
  // npm runs so far whose arguments hold every one of `words`.
  int npm_runs(std::initializer_list<std::string> words) const {
    std::istringstream lines(brelm::test::read_file(npm_log()));
    int n = 0;
    for (std::string line; std::getline(lines, line);) {
      bool all = true;
      for (const auto& w : words) all = all && line.find(w) != std::string::npos;
      n += all ? 1 : 0;
    }
    return n;
  }

  void press(const std::string& testid) {
    const std::string element = wait_testid(testid);
    ASSERT_FALSE(element.empty()) << testid;
    click(element);
  }
  // The page loaded anew, as after its web process died, until `testid` shows.
  void reload_until(const std::string& testid) {
    eval("(window.__before_reload = true, 1)");
    ASSERT_NO_FATAL_FAILURE(reload_page());
    ASSERT_TRUE(wait_until([&] {
      return eval("window.__before_reload === undefined && !!document.querySelector('[data-testid=" + testid + "]')") == true;
    })) << page_text();
  }
  // The main window is back.
  void reload() { reload_until("main-window"); }
  // The wizard's installer page starts afresh.
  void reload_wizard() { reload_until("deps-view"); }
  bool following() { return eval("!!document.querySelector('[data-testid=deps-view][data-following=yes]')") == true; }
  // The installs of the agent engine the program has under way (or waiting for their turn).
  int engine_installs() {
    const json list = run("window.brelm.invoke('activity_list').then(done, (e) => done({error: String(e)}));");
    int n = 0;
    for (const auto& e : list.value("entries", json::array())) n += e.value("name", json()) == "brelmcode" ? 1 : 0;
    return n;
  }
  std::string deps_state() {
    const json v = eval("(document.querySelector('[data-testid=deps-view]') || {dataset: {}}).dataset.state || ''");
    return v.is_string() ? v.get<std::string>() : std::string();
  }

  std::string row_status(const std::string& name) {
    const json v = eval("(document.querySelector('[data-testid=\"package-" + name + "\"]') || {dataset: {}}).dataset.status || ''");
    return v.is_string() ? v.get<std::string>() : std::string();
  }
  // The buttons the package rows offer ("安装", "更新").
  int row_buttons() { return eval("document.querySelectorAll('[data-testid^=\"package-\"] button').length").get<int>(); }
  bool install_all_enabled() {
    return eval("(() => { const b = document.querySelector('[data-testid=packages-install-all]'); return !!b && !b.disabled; })()") ==
           true;
  }

  // Waits until no dialog is still moving in or out (a click on a moving button can miss).
  void settle() {
    EXPECT_TRUE(wait_until([&] {
      return eval("document.querySelector('[class*=\"ant-zoom-\"], [class*=\"ant-fade-\"]') === null") == true;
    }));
  }

  fs::path gate_ = tmp_.path() / "npm-gate";
};

// The file server's and the MCP proxy's stand-ins are beside the program, so the agent engine
// and the protocol adapter are the packages to install. "安装" on the engine, then the page is
// left and shown again, then loaded anew: each time the engine shows as installing and no row
// offers "安装" or "更新", nor is "全部安装" pressable. Once the install ends the row reads what
// the prefix holds, and npm installed the engine once.
TEST_F(WorkInProgress, AnInstallIsKnownAfterLeavingThePageAndAfterAReload) {
  ASSERT_NO_FATAL_FAILURE(place_runtimes());
  ASSERT_NO_FATAL_FAILURE(start_program(completed_store(), kSlowMachine));
  wait_testid("main-window");
  open_page("dependencies");
  ASSERT_TRUE(wait_until([&] { return row_status("brelmcode") == "missing" && row_buttons() == 2; })) << page_text();

  click(wait_text("安装"));
  ASSERT_TRUE(wait_until([&] { return npm_runs({"install", "brelmcode"}) == 1; })) << brelm::test::read_file(npm_log());
  EXPECT_EQ(row_status("brelmcode"), "installing");

  // Left for the client page and shown again.
  open_page("client");
  wait_testid("page-client");
  open_page("dependencies");
  ASSERT_TRUE(wait_until([&] { return row_status("claude-code-acp-ts") == "missing"; })) << page_text();
  EXPECT_EQ(row_status("brelmcode"), "installing") << page_text();
  EXPECT_EQ(row_buttons(), 0) << page_text();
  EXPECT_FALSE(install_all_enabled());
  screenshot("work-install-after-leaving");

  // Loaded anew: the page opens on the client page and knows nothing of its own.
  ASSERT_NO_FATAL_FAILURE(reload());
  open_page("dependencies");
  ASSERT_TRUE(wait_until([&] { return row_status("claude-code-acp-ts") == "missing"; })) << page_text();
  EXPECT_EQ(row_status("brelmcode"), "installing") << page_text();
  EXPECT_EQ(row_buttons(), 0) << page_text();
  EXPECT_FALSE(install_all_enabled());
  screenshot("work-install-after-reload");

  open_gate();
  EXPECT_TRUE(wait_until([&] { return row_status("brelmcode") == "installed"; })) << page_text();
  // The other package is offered again, once nothing runs.
  EXPECT_TRUE(wait_until([&] { return row_buttons() == 1 && install_all_enabled(); })) << page_text();
  EXPECT_EQ(npm_runs({"install", "brelmcode"}), 1) << brelm::test::read_file(npm_log());
  EXPECT_EQ(npm_runs({"pack", "brelmcode"}), 1) << brelm::test::read_file(npm_log());
  EXPECT_TRUE(fs::exists(data_dir() / "node_modules" / "brelmcode" / "package.json"));
}

// The first-run wizard installs the agent engine, then the protocol adapter; the engine's install
// waits at the gate and the page is loaded anew. The installer page shows the engine as being
// installed and starts nothing; once the install ends it looks again and installs the adapter,
// then hands over to step 1. npm installed each package once.
TEST_F(WorkInProgress, AReloadDuringTheWizardsInstallFollowsItInsteadOfInstallingAgain) {
  ASSERT_NO_FATAL_FAILURE(place_runtimes());
  ASSERT_NO_FATAL_FAILURE(start_program(json{{"setup.mcp_proxy_port", brelm::test::free_tcp_port()}}, kSlowMachine));
  ASSERT_TRUE(wait_until([&] { return npm_runs({"install", "brelmcode"}) == 1; }))
      << brelm::test::read_file(npm_log()) << page_text();
  EXPECT_EQ(deps_state(), "installing") << page_text();

  ASSERT_NO_FATAL_FAILURE(reload_wizard());
  // The page has decided: it follows the install under way, or it asked for a second one (which
  // waits in the program's line behind the first).
  ASSERT_TRUE(wait_until([&] { return following() || engine_installs() > 1; })) << page_text();
  EXPECT_EQ(engine_installs(), 1);
  EXPECT_EQ(deps_state(), "installing") << page_text();
  EXPECT_TRUE(page_shows("正在安装 Agent 引擎...")) << page_text();
  screenshot("work-wizard-install-after-reload");

  open_gate();
  ASSERT_NE(wait_testid("wizard-step1"), "") << page_text() << brelm::test::read_file(npm_log());
  EXPECT_EQ(npm_runs({"install", "brelmcode"}), 1) << brelm::test::read_file(npm_log());
  EXPECT_EQ(npm_runs({"install", "claude-code-acp-ts"}), 1) << brelm::test::read_file(npm_log());
  EXPECT_TRUE(fs::exists(data_dir() / "node_modules" / "brelmcode" / "package.json"));
  EXPECT_TRUE(fs::exists(data_dir() / "node_modules" / "claude-code-acp-ts" / "package.json"));
  EXPECT_EQ(read_store().value("setup.deps_installed", false), true);
}

// A save on the settings page restarts every service; the MCP proxy's server is an npx package,
// installed into the prefix before the proxy starts, and that install waits for the gate. The page
// is loaded anew meanwhile: the card is still busy (no "编辑"), and editable once the restart ends.
TEST_F(WorkInProgress, ARestartUnderWayKeepsTheSettingsBusyAfterAReload) {
  ASSERT_NO_FATAL_FAILURE(place_runtimes());
  // Signed in against a service that is gone: the start stops the services, restarting none.
  json store = signed_in(completed_store(), "http://127.0.0.1:" + std::to_string(brelm::test::free_tcp_port()),
                         brelm::test::free_tcp_port());
  store["setup.mcp_proxy_config"] = R"({"mcpServers":{"pages":{"command":"npx","args":["-y","page-tools"]}}})";
  ASSERT_NO_FATAL_FAILURE(start_program(store, kSlowMachine));
  wait_testid("main-window");
  ASSERT_TRUE(wait_until([&] { return eval("document.body.dataset.started") == "yes"; })) << page_text();

  open_page("settings");
  press("settings-edit");
  press("settings-save");
  ASSERT_FALSE(wait_text("保存并重启").empty()) << page_text();
  settle();
  click(wait_text("保存并重启"));
  ASSERT_TRUE(wait_until([&] { return npm_runs({"install", "page-tools"}) == 1; }))
      << brelm::test::read_file(npm_log()) << program_log();

  ASSERT_NO_FATAL_FAILURE(reload());
  open_page("settings");
  const std::string card = wait_testid("settings-service-card");
  ASSERT_FALSE(card.empty());
  EXPECT_TRUE(wait_until([&] { return attribute(card, "data-busy") == "yes"; })) << page_text();
  EXPECT_EQ(eval("document.querySelector('[data-testid=settings-edit]').disabled"), true);
  screenshot("work-settings-restart-after-reload");

  open_gate();
  EXPECT_TRUE(wait_until([&] { return attribute(card, "data-busy") == "no"; })) << program_log();
  EXPECT_EQ(eval("document.querySelector('[data-testid=settings-edit]').disabled"), false);
  EXPECT_EQ(npm_runs({"install", "page-tools"}), 1) << brelm::test::read_file(npm_log());
}

// "立即更新" on the version the start's check offers; the download stops a third of the way (the
// mirror holds the rest) and the page is loaded anew. The page is told that the installation runs
// and shows its dialog again (it is not offered the same version, nor left waiting behind the
// download), and follows it to its end: here a download the signature does not cover, refused in
// words, with the program file untouched.
TEST_F(WorkInProgress, AnUpdateUnderWayIsFollowedAfterAReload) {
  brelm::test::HttpServer manifests;
  brelm::test::SlowHttpServer mirror;
  brelm::test::TestKey key;
  mirror.set("/update.bin", {.body = std::string(300000, '#'), .hold_at = 100000});
  manifests.set("/latest.json",
                {200, brelm::test::manifest("0.1.61", mirror.url("/update.bin"), key.sign("signed, but not this", "0.1.61"))});
  ASSERT_NO_FATAL_FAILURE(start_program(
      completed_store(),
      {{"updater", {{"endpoints", json::array({manifests.url("/latest.json")})}, {"pubkey", key.public_file_b64()}}}}));
  wait_testid("main-window");
  const fs::path program = tmp_.path() / "bin" / "brelm-agent";
  const std::string before = brelm::test::read_file(program);

  ASSERT_FALSE(wait_text("立即更新").empty()) << page_text();
  settle();
  click(wait_text("立即更新"));
  ASSERT_TRUE(wait_until([&] { return page_text().find("正在下载更新包... ") != std::string::npos; })) << page_text();

  ASSERT_NO_FATAL_FAILURE(reload());
  // Where the download stands, from the program: 100 of 300 kB.
  EXPECT_TRUE(wait_until([&] { return page_text().find("正在下载更新包... 33%") != std::string::npos; })) << page_text();
  EXPECT_NE(page_text().find("正在更新..."), std::string::npos) << page_text();
  EXPECT_EQ(page_text().find("发现新版本"), std::string::npos) << page_text();
  settle();
  screenshot("work-update-after-reload");

  mirror.release();
  EXPECT_TRUE(wait_until([&] {
    const std::string page = page_text();
    return page.find("更新失败") != std::string::npos &&
           page.find("更新过程中出现错误: 下载的更新与签名不符，未安装") != std::string::npos;
  })) << page_text();
  EXPECT_TRUE(wait_until([&] { return page_text().find("正在更新...") == std::string::npos; })) << page_text();
  EXPECT_EQ(brelm::test::read_file(program), before);
  EXPECT_EQ(mirror.hits("/update.bin"), 1);
  screenshot("work-update-failed-after-reload");
}


// "启动全部" on the client page restarts every service; the MCP proxy's npx package is installed
// before the proxy starts, and that install waits for the gate. The page is left and shown again,
// then loaded anew: from its first paint the button shows the restart running (never an idle
// "启动全部" that would send a second one), and it is offered again once the restart ends.
TEST_F(WorkInProgress, ARestartOfAllServicesShowsRunningWhenTheClientPageComesBack) {
  ASSERT_NO_FATAL_FAILURE(place_runtimes());
  for (const char* package : {"brelmcode", "claude-code-acp-ts"}) {
    fs::create_directories(data_dir() / "node_modules" / package);
    std::ofstream(data_dir() / "node_modules" / package / "package.json")
        << json{{"name", package}, {"version", "1.0.0"}}.dump();
  }
  // Signed in against a service that is gone: the start stops the services, restarting none.
  json store = signed_in(completed_store(), "http://127.0.0.1:" + std::to_string(brelm::test::free_tcp_port()),
                         brelm::test::free_tcp_port());
  store["setup.mcp_proxy_config"] = R"({"mcpServers":{"pages":{"command":"npx","args":["-y","page-tools"]}}})";
  ASSERT_NO_FATAL_FAILURE(start_program(store, kSlowMachine));
  wait_testid("main-window");
  ASSERT_TRUE(wait_until([&] { return eval("document.body.dataset.started") == "yes"; })) << page_text();

  const std::string start = wait_testid("services-start");
  ASSERT_TRUE(wait_until([&] { return attribute(start, "disabled").empty(); })) << page_text();
  click(start);
  ASSERT_TRUE(wait_until([&] { return npm_runs({"install", "page-tools"}) == 1; }))
      << brelm::test::read_file(npm_log()) << program_log();

  // In the same script as the page's first rows: the button that is there shows the restart.
  const std::string first_paint =
      "(() => { const b = document.querySelector('[data-testid=services-start], [data-testid=services-stop]');"
      " return !!document.querySelector('[data-testid=page-client]') && !!b &&"
      " b.classList.contains('ant-btn-loading'); })()";
  open_page("settings");
  wait_testid("page-settings");
  open_page("client");
  wait_testid("page-client");
  EXPECT_EQ(eval(first_paint), true) << page_text();
  screenshot("work-start-all-after-leaving");

  ASSERT_NO_FATAL_FAILURE(reload());
  wait_testid("page-client");
  // Loaded anew, the page learns from the program what runs; until then it offers nothing.
  EXPECT_TRUE(wait_until([&] { return eval(first_paint) == true; })) << page_text();
  EXPECT_EQ(eval("(() => { const b = document.querySelector('[data-testid=services-start]');"
                 " return !b || b.disabled || b.classList.contains('ant-btn-loading'); })()"),
            true);
  screenshot("work-start-all-after-reload");

  open_gate();
  EXPECT_TRUE(wait_until([&] {
    return eval("(() => { const b = document.querySelector('[data-testid=services-start], [data-testid=services-stop]');"
                " return !!b && !b.classList.contains('ant-btn-loading'); })()") == true;
  })) << program_log();
  EXPECT_EQ(npm_runs({"install", "page-tools"}), 1) << brelm::test::read_file(npm_log());
}

}  // namespace
