// The first-run wizard in the real program on a fresh store: the installer page installs the npm
// packages with an npm of our own beside packaged runtimes of our own, step 1 takes ports and a
// workspace, step 2 signs in against the registration stand-in, and the finish starts the
// services' stand-ins and opens the main window. A screenshot of each wizard page is kept.
#include "support/driven_program.hpp"
#include "support/fake_npm.hpp"
#include "support/registration_standin.hpp"
#include "../support/slow_http_server.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using brelm::test::RegistrationStandIn;

// npm as the installation runs it: `view` knows nothing (no registry here), `pack` writes
// "<name> <version>" as the tarball, `install` of a tarball fills node_modules from it. Every run
// takes a second, so that the page's installing state can be seen.
const std::string kNpm = brelm::test::page_npm({.seconds = 1});

class WizardTest : public brelm::test::DrivenProgramTest {
 protected:
  // Node.js and uv packaged beside the program (the wizard finds them ready); the two packages
  // without a companion executable are left for the installer page. Without `store` the store
  // file is left as the test made it.
  void start_fresh(const std::optional<json>& store = json::object(), bool with_node = true, bool with_uv = true,
                   const json& config = json::object()) {
    const fs::path resources = tmp_.path() / "bin" / "resources";
    if (with_node) {
      brelm::test::write_program(resources / "node" / "bin" / "node", "#!/bin/sh\necho v22.14.0\n");
      brelm::test::write_program(resources / "node" / "bin" / "npm", kNpm);
    }
    if (with_uv) brelm::test::write_program(resources / "uv" / "bin" / "uv", "#!/bin/sh\necho 'uv 0.5.11 (test)'\n");
    // Fresh: nothing set up and nobody signed in; only the MCP proxy gets a port of its own, so
    // that runs on one machine do not meet on the default port.
    std::optional<json> entries = store;
    if (entries) (*entries)["setup.mcp_proxy_port"] = brelm::test::free_tcp_port();
    // The network probe asks the stand-in, not the internet.
    json settings{{"networkProbeUrls", json::array({service_.base_url() + "/"})}};
    settings.update(config);
    ASSERT_NO_FATAL_FAILURE(start_program(entries, settings));
    // What the services' stand-ins are to do when the wizard starts them (ui_program_end_test
    // shows the form: a role and its "mode").
    if (!standin_roles_.empty()) {
      json control = json::parse(brelm::test::read_file(tmp_.path() / "standin.json"));
      control.update(standin_roles_);
      std::ofstream(tmp_.path() / "standin.json") << control.dump();
    }
  }

  void retype(const std::string& testid, const std::string& text) { type(wait_testid(testid), text); }
  std::string value_of(const std::string& testid) {
    const json v = eval("(document.querySelector('[data-testid=\"" + testid + "\"]') || {}).value || ''");
    return v.is_string() ? v.get<std::string>() : std::string();
  }

  // Installer page, step 1 (a relative workspace refused first), step 2 up to the sign-in.
  void run_wizard_to_sign_in() {
    ASSERT_NO_FATAL_FAILURE(start_fresh());
    // The installing state and its words, read at one moment: it lasts seconds only, and on a busy
    // machine a second look may come after it.
    ASSERT_TRUE(wait_until([&] {
      return eval("!!document.querySelector('[data-testid=\"deps-view\"][data-state=\"installing\"]')"
                  " && document.body.innerText.includes('正在安装')") == true;
    })) << page_text();
    EXPECT_EQ(english_names(), json::array());
    screenshot("wizard-installer");
    ASSERT_NE(wait_testid("wizard-step1"), "");
    EXPECT_EQ(read_store().value("setup.deps_installed", false), true);
    EXPECT_TRUE(fs::exists(data_dir() / "node_modules" / "brelmcode" / "package.json"));
    EXPECT_EQ(english_names(), json::array());
    screenshot("wizard-step1");

    retype("step1-agent-port", std::to_string(agent_port_));
    retype("step1-file-port", std::to_string(file_port_));
    retype("step1-proxy-port", std::to_string(proxy_port_));
    retype("step1-workspace", "relative/ws");
    // The notice the refusal shows lies over the step: the button stays where the pointer is.
    const std::string next_top = "document.querySelector('[data-testid=\"wizard-next\"]').getBoundingClientRect().top";
    const json top_before = eval(next_top);
    click(wait_testid("wizard-next"));
    EXPECT_TRUE(wait_until([&] {
      return page_text().find("请输入有效的绝对路径（如 /path/to/dir 或 C:\\path\\to\\dir）") != std::string::npos;
    })) << page_text();
    EXPECT_EQ(eval(next_top), top_before);
    EXPECT_TRUE(find_testid("wizard-step2").empty());
    EXPECT_FALSE(read_store().contains("setup.workspace_dir"));

    // A pasted-looking path in quotes with a trailing separator is cleaned when the field is left.
    retype("step1-workspace", "\"" + workspace() + "/\"");
    eval("document.activeElement.blur(), 1");
    EXPECT_TRUE(wait_until([&] { return value_of("step1-workspace") == workspace(); })) << value_of("step1-workspace");
    // What step 2 says while it waits (the network probe, then the sign-in), each line once.
    eval("(window.__waiting = [], new MutationObserver(() => {"
         " for (const w of document.querySelectorAll('[data-testid=\"step2-waiting\"]'))"
         "   if (!window.__waiting.includes(w.innerText)) window.__waiting.push(w.innerText);"
         "}).observe(document.body, {subtree: true, childList: true, characterData: true}), 1)");
    click(wait_testid("wizard-next"));

    ASSERT_NE(wait_testid("login-username"), "");
    const json saved = read_store();
    EXPECT_EQ(saved.value("setup.agent_port", 0), agent_port_);
    EXPECT_EQ(saved.value("setup.file_server_port", 0), file_port_);
    EXPECT_EQ(saved.value("setup.proxy_port", 0), proxy_port_);
    EXPECT_EQ(saved.value("setup.workspace_dir", ""), workspace());
    EXPECT_EQ(saved.value("setup.current_step", 0), 2);

    retype("login-domain", service_.base_url());
    retype("login-username", "alice@example.com");
    retype("login-password", "246810");
    const std::string submit = wait_testid("login-submit");
    ASSERT_TRUE(wait_until([&] { return attribute(submit, "disabled").empty(); }))
        << "the network probe never succeeded\n" << page_text();
    // Step 1 is marked done by its check alone, which says so.
    EXPECT_EQ(eval("document.querySelector('.ant-steps-item-finish .ant-steps-icon .anticon')?.getAttribute('aria-label')"),
              "已完成");
    EXPECT_EQ(english_names(), json::array());
    screenshot("wizard-step2");
    // The finished view lasts two seconds: the page itself notes what it showed.
    eval("(window.__finished = [], window.__toasts = [], new MutationObserver(() => {"
         " const v = document.querySelector('[data-testid=\"wizard-finished\"]');"
         " if (v && !window.__finished.includes(v.innerText)) window.__finished.push(v.innerText);"
         " for (const t of document.querySelectorAll('.ant-message-notice'))"
         "   if (!window.__toasts.includes(t.innerText)) window.__toasts.push(t.innerText);"
         "}).observe(document.body, {subtree: true, childList: true, characterData: true}), 1)");
    click(submit);
  }

  // The texts of the finished view, once it has been shown.
  std::string finished_view() {
    std::string shown;
    wait_until([&] {
      const json seen = eval("window.__finished");
      if (!seen.is_array() || seen.empty()) return false;
      shown = seen.back().get<std::string>();
      return true;
    });
    return shown;
  }

  // Every toast shown since the sign-in was submitted.
  std::string toasts() {
    const json seen = eval("window.__toasts || []");
    std::string out;
    for (const auto& t : seen) out += t.get<std::string>() + "\n";
    return out;
  }

  json registration_body() {
    for (const auto& r : service_.requests()) {
      if (r.method == "POST") return r.json();
    }
    return json::object();
  }

  std::string workspace() const { return (tmp_.path() / "ws").string(); }

  // The failed automatic install of Node.js, before anything is scrolled: whether its alert and
  // every button stand whole inside the window, and which button is the one offered first.
  json node_failure_as_shown() {
    EXPECT_TRUE(wait_until([&] {
      return eval("document.querySelector('[data-testid=\"deps-view\"]')?.dataset.state") == "node-install-failed";
    })) << page_text();
    return eval(R"((() => {
      const whole = (e) => { const r = e.getBoundingClientRect(); return r.top >= 0 && r.bottom <= innerHeight; };
      const alert = document.querySelector('[data-testid="deps-error"]').closest('[role="alert"]');
      const buttons = [...document.querySelectorAll('[data-testid="deps-view"] button')];
      return {window: [innerWidth, innerHeight], alert: whole(alert), buttons: buttons.every(whole),
              primary: buttons.filter((b) => b.classList.contains('ant-btn-primary')).map((b) => b.dataset.testid)};
    })())");
  }

  RegistrationStandIn service_;
  json standin_roles_ = json::object();
  int agent_port_ = brelm::test::free_tcp_port();
  int file_port_ = brelm::test::free_tcp_port();
  int proxy_port_ = brelm::test::free_tcp_port();
};

TEST_F(WizardTest, FreshStoreEndsOnTheMainWindowWithTheServicesStarted) {
  service_.answer_success(
      RegistrationStandIn::registration_data("ck-0123456789", 42, "Alice", "127.0.0.1", brelm::test::free_tcp_port()));
  ASSERT_NO_FATAL_FAILURE(run_wizard_to_sign_in());

  const std::string shown = finished_view();
  EXPECT_EQ(english_names(), json::array());
  screenshot("wizard-finished");
  EXPECT_NE(shown.find("初始化完成"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("服务启动失败"), std::string::npos) << shown;
  ASSERT_NE(wait_testid("main-window"), "");
  // Step 2 said what it waited for: the network probe, the service's answer, then the services.
  // (Between the probe and the form it may read the sign-in state for a moment: "正在读取登录信息...".)
  json waiting = eval("window.__waiting");
  ASSERT_TRUE(waiting.is_array() && waiting.size() >= 3) << waiting;
  EXPECT_EQ(waiting.front(), "正在检测网络连接，请稍候...") << waiting;
  EXPECT_EQ(json(std::vector<json>(waiting.end() - 2, waiting.end())),
            json::array({"正在连接服务，验证账号...", "登录成功，正在启动本地服务，请稍候..."}))
      << waiting;
  // The services were started before the main window listened to their event: it reads them.
  const std::string badge = wait_testid("badge");
  EXPECT_TRUE(wait_until([&] { return attribute(badge, "data-state") == "running"; })) << text_of(badge);
  EXPECT_EQ(text_of(badge), "运行中");

  const json saved = read_store();
  EXPECT_EQ(saved.value("setup.completed", false), true) << saved.dump();
  EXPECT_EQ(saved.value("setup.current_step", 0), 3);
  EXPECT_EQ(saved.value("auth.saved_key", ""), "ck-0123456789");
  EXPECT_EQ(saved.value("auth.username", ""), "alice@example.com");

  // The registration carried the ports of step 1, and the services came up on them.
  const json body = registration_body();
  EXPECT_EQ(body["sandboxConfigValue"]["agentPort"], agent_port_) << body.dump();
  EXPECT_EQ(body["sandboxConfigValue"]["fileServerPort"], file_port_);
  EXPECT_EQ(body["sandboxConfigValue"]["vncPort"], proxy_port_);
  EXPECT_FALSE(standin_record("brelm-file-server").empty());
  EXPECT_FALSE(standin_record("brelm-lanproxy").empty());
  EXPECT_FALSE(standin_record("mcp-proxy").empty());
}

// Without a relay address in the answer the LAN proxy client cannot start. The setup still ends
// on the main window, but the wizard says that the services did not start instead of claiming
// success.
TEST_F(WizardTest, AFailedServiceStartIsShownAsAFailure) {
  json data = RegistrationStandIn::registration_data("ck-0123456789", 42, "Alice", "127.0.0.1", 1);
  data.erase("serverHost");
  data.erase("serverPort");
  service_.answer_success(data);
  ASSERT_NO_FATAL_FAILURE(run_wizard_to_sign_in());

  const std::string shown = finished_view();
  EXPECT_EQ(english_names(), json::array());
  screenshot("wizard-finished-failed");
  EXPECT_NE(shown.find("服务启动失败: 配置缺失: lanproxy.server_host"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("初始化完成"), std::string::npos) << shown;
  EXPECT_TRUE(wait_until([&] { return toasts().find("服务启动失败: 配置缺失: lanproxy.server_host") != std::string::npos; }))
      << toasts();
  ASSERT_NE(wait_testid("main-window"), "");
  EXPECT_EQ(read_store().value("setup.completed", false), true);
}

// A service that ends at once fails the start with the program's text, whose log tag ("[FileServer]")
// stays in the program's log: the user reads the failure without it.
TEST_F(WizardTest, AServiceThatEndsAtOnceIsNamedWithoutItsLogTag) {
  service_.answer_success(
      RegistrationStandIn::registration_data("ck-0123456789", 42, "Alice", "127.0.0.1", brelm::test::free_tcp_port()));
  standin_roles_["brelm-file-server"] = {{"mode", "exit"}};
  ASSERT_NO_FATAL_FAILURE(run_wizard_to_sign_in());

  const std::string failure = "服务启动失败: 进程启动后立即退出，请检查配置或 brelm-file-server 可执行文件";
  const std::string shown = finished_view();
  EXPECT_NE(shown.find(failure), std::string::npos) << shown;
  EXPECT_TRUE(wait_until([&] { return toasts().find(failure) != std::string::npos; })) << toasts();
  EXPECT_EQ((shown + toasts()).find("[FileServer]"), std::string::npos) << shown << toasts();
  EXPECT_NE(program_log().find("[FileServer] 进程启动后立即退出"), std::string::npos);
}

// With every dependency ready the installer page is skipped and the stored step is resumed.
TEST_F(WizardTest, ReadyDependenciesResumeAtTheStoredStep) {
  for (const char* package : {"brelmcode", "claude-code-acp-ts"}) {
    fs::create_directories(data_dir() / "node_modules" / package);
    std::ofstream(data_dir() / "node_modules" / package / "package.json") << R"({"version":"1.0.0"})";
  }
  ASSERT_NO_FATAL_FAILURE(start_fresh(json{{"setup.current_step", 2}}));
  ASSERT_NE(wait_testid("login-username"), "") << page_text();
  EXPECT_TRUE(find_testid("deps-view").empty());
  EXPECT_EQ(read_store().value("setup.deps_installed", false), true);
}

// Without a packaged Node.js its automatic installation fails: the page says so with its two
// buttons in reach, tries the installation once only, and again only when the user asks.
TEST_F(WizardTest, AFailedAutomaticInstallIsTriedOnceUntilTheUserAsks) {
  // A mirror that answers the download's first request but sends nothing of it yet.
  brelm::test::SlowHttpServer mirror;
  const std::string sums = "/node/v22.14.0/SHASUMS256.txt";
  mirror.set(sums, {200, std::string(64, 'a') + "  node.tar.xz\n", 64 * 1024, {}, 0});
  program_env_["BRELM_NODE_MIRROR"] = mirror.url("/node");
  ASSERT_NO_FATAL_FAILURE(start_fresh(json::object(), false));
  auto failed = [&] {
    return eval("document.querySelector('[data-testid=\"deps-view\"]')?.dataset.state") == "node-install-failed";
  };
  auto tries = [&] {
    const std::string log = program_log();
    std::size_t n = 0;
    for (auto at = log.find("[NodeInstall] 开始自动安装 Node.js"); at != std::string::npos;
         at = log.find("[NodeInstall] 开始自动安装 Node.js", at + 1)) {
      ++n;
    }
    return n;
  };
  ASSERT_TRUE(wait_until(failed)) << page_text();
  EXPECT_TRUE(page_shows("Node.js 自动安装失败"));
  EXPECT_NE(text_of(wait_testid("deps-error")).find("Node.js 资源文件未找到"), std::string::npos);
  // The user sees what failed and what to do without scrolling; without a packaged Node.js its
  // download is the button offered first, since trying the install again cannot help.
  const json shown = node_failure_as_shown();
  EXPECT_EQ(shown, (json{{"window", json::array({960, 640})}, {"alert", true}, {"buttons", true},
                         {"primary", json::array({"deps-node-download"})}}));
  EXPECT_EQ(english_names(), json::array());
  screenshot("wizard-node-install-failed");

  // At the window's size the whole page scrolls, its scrollbar at the window's edge, and the
  // buttons come into view.
  const json layout = eval(R"((() => {
    const button = document.querySelector('[data-testid="deps-retry"]');
    let e = button.parentElement;
    while (e && !(/(auto|scroll)/.test(getComputedStyle(e).overflowY) && e.scrollHeight > e.clientHeight)) e = e.parentElement;
    if (e) e.scrollTop = e.scrollHeight;
    const r = button.getBoundingClientRect();
    return {window: [innerWidth, innerHeight], body: document.body.clientWidth,
            scroller: e ? e.getBoundingClientRect().width : null, visible: r.top >= 0 && r.bottom <= innerHeight};
  })())");
  EXPECT_EQ(layout["window"], json::array({960, 640})) << layout;
  if (!layout["scroller"].is_null()) {
    EXPECT_EQ(layout["scroller"], layout["body"]) << layout;
  }
  EXPECT_EQ(layout["visible"], true) << layout;
  screenshot("wizard-node-install-failed-scrolled");

  // One try so far; the page does not loop.
  EXPECT_EQ(tries(), 1u) << program_log();
  click(wait_testid("deps-recheck"));
  ASSERT_TRUE(wait_until([&] { return tries() == 2 && failed(); })) << tries() << page_text();
  click(wait_testid("deps-retry"));
  ASSERT_TRUE(wait_until([&] { return tries() == 3 && failed(); })) << tries() << page_text();
  EXPECT_EQ(text_of(wait_testid("deps-retry")), "重试自动安装");

  // The download offered first says that it connects while no byte has come, not that it installs.
  click(wait_testid("deps-node-download"));
  ASSERT_TRUE(wait_until([&] { return mirror.hits(sums) > 0; })) << page_text();
  EXPECT_TRUE(wait_until([&] { return text_of(wait_testid("deps-stage")) == "正在连接下载服务器..."; }))
      << text_of(wait_testid("deps-stage"));
  EXPECT_EQ(page_text().find("安装中"), std::string::npos) << page_text();
  screenshot("wizard-node-download-connecting");
}

// Without a program to open addresses (no xdg-open), the uv step still leads on: the guide's
// address stands in the view to be copied, and following the link says that the browser could not
// be opened, and why; the log says so too. All of it inside the 960x640 window.
TEST_F(WizardTest, TheUvGuideShowsItsAddressAndSaysWhenNoBrowserOpens) {
  const std::string opener = (tmp_.path() / "no-such-opener").string();
  ASSERT_NO_FATAL_FAILURE(start_fresh(json::object(), true, false, {{"urlOpener", opener}}));
  ASSERT_TRUE(wait_until([&] {
    return eval("document.querySelector('[data-testid=\"deps-view\"]')?.dataset.state") == "uv-install-failed";
  })) << page_text();
  const std::string guide = "https://docs.astral.sh/uv/getting-started/installation/";
  EXPECT_EQ(text_of(wait_testid("deps-guide-address")), guide);
  click(wait_testid("deps-guide-link"));
  const std::string failure = wait_testid("deps-guide-failure");
  ASSERT_FALSE(failure.empty()) << page_text();
  EXPECT_EQ(text_of(failure), "无法打开浏览器：系统中没有打开程序 " + opener + "（可安装 xdg-utils）。请复制上面的地址，在浏览器中打开。");
  EXPECT_NE(program_log().find("[Window] 无法在浏览器中打开 " + guide), std::string::npos) << program_log();
  const json shown = eval(R"((() => {
    const whole = (e) => { const r = e.getBoundingClientRect(); return r.top >= 0 && r.bottom <= innerHeight && r.right <= innerWidth; };
    const q = (id) => document.querySelector(`[data-testid="${id}"]`);
    return {window: [innerWidth, innerHeight], address: whole(q('deps-guide-address')), failure: whole(q('deps-guide-failure'))};
  })())");
  EXPECT_EQ(shown, (json{{"window", json::array({960, 640})}, {"address", true}, {"failure", true}}));
  EXPECT_EQ(english_names(), json::array());
  screenshot("wizard-uv-guide-no-browser");
}

// A Node.js download that cannot reach its server says so once, in words: the view names the
// failed install, the line below it the cause and the server, without the library's English.
TEST_F(WizardTest, ANodeDownloadThatCannotConnectSaysWhyInWords) {
  const int closed = brelm::test::free_tcp_port();
  program_env_["BRELM_NODE_MIRROR"] = "http://127.0.0.1:" + std::to_string(closed) + "/node";
  ASSERT_NO_FATAL_FAILURE(start_fresh(json::object(), false));
  auto failed = [&] {
    return eval("document.querySelector('[data-testid=\"deps-view\"]')?.dataset.state") == "node-install-failed";
  };
  ASSERT_TRUE(wait_until(failed)) << page_text();
  click(wait_testid("deps-node-download"));
  const std::string expected = "无法下载 Node.js：无法连接到下载服务器（127.0.0.1:" + std::to_string(closed) + "）";
  EXPECT_TRUE(wait_until([&] { return failed() && text_of(wait_testid("deps-error")) == expected; }))
      << text_of(wait_testid("deps-error"));
  const std::string alert = eval("document.querySelector('[data-testid=\"deps-error\"]').closest('[role=\"alert\"]').innerText")
                                .get<std::string>();
  std::size_t failures = 0;
  for (auto at = alert.find("失败"); at != std::string::npos; at = alert.find("失败", at + 1)) ++failures;
  EXPECT_EQ(failures, 1u) << alert;
  screenshot("wizard-node-download-refused");
}

// Below the notice of a settings file that could not be read, the failure still stands in the
// window.
TEST_F(WizardTest, TheNodeFailureStandsInViewBelowTheStoreNotice) {
  fs::create_directories(data_dir());
  fs::permissions(data_dir(), fs::perms::owner_all, fs::perm_options::replace);
  std::ofstream(store_file()) << R"({"setup.completed": true, )";
  ASSERT_NO_FATAL_FAILURE(start_fresh(std::nullopt, false));
  ASSERT_NE(wait_testid("store-notice"), "");
  const json shown = node_failure_as_shown();
  EXPECT_EQ(shown, (json{{"window", json::array({960, 640})}, {"alert", true}, {"buttons", true},
                         {"primary", json::array({"deps-node-download"})}}));
  // The notice's close button is named by its icon alone.
  EXPECT_EQ(eval("document.querySelector('[data-testid=store-notice] .ant-alert-close-icon')?.getAttribute('aria-label')"),
            "关闭");
  EXPECT_EQ(english_names(), json::array());
  screenshot("wizard-node-install-failed-store-notice");
}

}  // namespace
