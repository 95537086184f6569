// The main window's pages in the real program, driven by WebKitWebDriver under Xvfb: every page is
// opened the way a user opens it, checked for its key texts, and photographed into the artifacts
// folder.
#include "support/driven_program.hpp"
#include "support/fake_npm.hpp"
#include "support/registration_standin.hpp"
#include "support/update_signing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <utility>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using brelm::test::RegistrationStandIn;

// Which file a path names now (its device and inode), or zeros when none.
std::pair<dev_t, ino_t> file_identity(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino};
}

std::string utc_day() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

class Pages : public brelm::test::DrivenProgramTest {
 protected:
  // Every text on the page within one wait; the page's own words when one never shows.
  ::testing::AssertionResult shows(std::initializer_list<std::string> texts) {
    std::string missing;
    wait_until([&] {
      const std::string page = page_text();
      for (const auto& t : texts) {
        if (page.find(t) == std::string::npos) {
          missing = t;
          return false;
        }
      }
      return true;
    });
    if (missing.empty()) return ::testing::AssertionSuccess();
    const std::string page = page_text();
    for (const auto& t : texts) {
      if (page.find(t) == std::string::npos) {
        return ::testing::AssertionFailure() << "missing \"" << t << "\" in:\n" << page;
      }
    }
    return ::testing::AssertionSuccess();
  }

  // Clicks an element once it is there.
  void press(const std::string& testid) {
    const std::string element = wait_testid(testid);
    ASSERT_FALSE(element.empty());
    click(element);
  }
  // Waits until no dialog is still moving in or out.
  void settle() {
    EXPECT_TRUE(wait_until([&] {
      return eval("document.querySelector('[class*=\"ant-zoom-\"], [class*=\"ant-fade-\"]') === null") == true;
    }));
  }

  // Dialog buttons: once the dialog has stopped moving, as a click on a moving button can miss.
  // A dialog opened by an answer still on its way is waited for first, then let come to rest.
  void press_text(const std::string& text) {
    ASSERT_FALSE(wait_text(text).empty());
    settle();
    const std::string element = wait_text(text);
    ASSERT_FALSE(element.empty());
    click(element);
  }

  json query(const std::string& selector, const std::string& property) {
    return eval("document.querySelector(" + json(selector).dump() + ")?." + property);
  }

  bool gone(const std::string& text) {
    return wait_until([&] { return page_text().find(text) == std::string::npos; });
  }
};

// Every page of the main window opened the way a user opens it, each on the same start: a signed-in
// user, a start entry that cannot be written, the day's log file, no outside programs, and an
// update server that offers nothing until a test says so.
class PagesThroughTheMenu : public Pages {
 protected:
  void open_main_window() {
    store_ = completed_store();
    store_["setup.server_host"] = "https://agent.example.test";
    store_["auth.username"] = "alice";
    store_["auth.config_key"] = "ck-1";
    store_["auth.user_info"] = {{"id", 7}, {"username", "alice"}, {"displayName", "Alice"},
                               {"currentDomain", "https://agent.example.test"}};
    // A start entry that cannot be written: the autostart folder is a file.
    fs::create_directories(tmp_.path() / "config");
    std::ofstream(tmp_.path() / "config" / "autostart") << "not a folder\n";
    // The day's log file, which the program goes on appending to.
    logs_ = tmp_.path() / "state" / "brelm-agent" / "logs";
    fs::create_directories(logs_);
    {
      std::ofstream log(logs_ / ("brelm-agent.log." + utc_day()));
      for (int i = 0; i < 299; ++i) log << "[2026-01-02T03:04:05.678Z] INFO fixture line " << i << "\n";
      log << "[2026-01-02T03:04:05.678Z] INFO ✅ fixture line 299 🚀\n";
    }
    // No update is offered at start; the about page's check finds one later.
    updates_.set("/latest.json", {404, "not here"});
    // No outside programs beside it: nothing is installed. A link of its own, so that even an
    // installed update would replace the link, never the built program.
    write_store(store_);
    program_ = tmp_.path() / "bin" / "brelm-agent";
    fs::create_directories(program_.parent_path());
    std::error_code ec;
    fs::create_hard_link(BRELM_DESKTOP_APP_PATH, program_, ec);
    if (ec) fs::copy_file(BRELM_DESKTOP_APP_PATH, program_);
    program_file_ = file_identity(program_);
    ASSERT_NO_FATAL_FAILURE(start(
        program_.string(), {{"updater", {{"endpoints", json::array({updates_.url("/latest.json")})}, {"pubkey", key_.public_file_b64()}}}}));
    wait_testid("main-window");
  }

  json store_;
  fs::path logs_;
  fs::path program_;
  std::pair<dev_t, ino_t> program_file_{};
  brelm::test::HttpServer updates_;
  brelm::test::TestKey key_;
};

TEST_F(PagesThroughTheMenu, ClientPage) {
  ASSERT_NO_FATAL_FAILURE(open_main_window());

  // Client page: the four services stopped; the runtimes are missing, so "start all" waits for
  // them and the missing rows are named. The session buttons are off while services are stopped.
  ASSERT_TRUE(shows({"启动全部", "缺少必需依赖，无法启动服务", "前往安装", "文件服务", "代理服务", "Agent 服务", "MCP 服务",
                "已停止", "Alice", "域名：https://agent.example.test"}));
  EXPECT_EQ(text_of(wait_testid("service-count")), "0/4");
  EXPECT_EQ(query("[data-testid=services-start]", "disabled"), true);
  EXPECT_EQ(query("[data-testid=session-start]", "disabled"), true);
  EXPECT_EQ(query("[data-testid=session-qr-open]", "disabled"), true);
  // The 960x640 window holds the main window exactly: only its page area scrolls.
  EXPECT_EQ(eval("[window.innerWidth, window.innerHeight, document.documentElement.scrollHeight]"),
            json::array({960, 640, 640}));
  EXPECT_EQ(english_names(), json::array());
  screenshot("pages-client");
}

TEST_F(PagesThroughTheMenu, SettingsPage) {
  ASSERT_NO_FATAL_FAILURE(open_main_window());

  open_page("settings");
  ASSERT_TRUE(shows({"服务配置", "Agent 端口", "代理服务端口", "文件服务端口", "工作区目录", "开机自启动", "系统启动时自动运行",
                "修改配置后需要重启服务才能生效", logs_.string()}));
  EXPECT_EQ(query("[data-testid=settings-agent-port] input, input[data-testid=settings-agent-port]", "value"),
            store_["setup.agent_port"].dump());
  // A start entry that cannot be written leaves the switch off.
  press("settings-autolaunch");
  ASSERT_TRUE(shows({"设置失败，请在系统设置中手动配置"}));
  EXPECT_EQ(attribute(wait_testid("settings-autolaunch"), "aria-checked"), "false");
  EXPECT_EQ(english_names(), json::array());
  screenshot("pages-settings");
  // Editing: the ports are written and saved, then the restart is tried (and fails here, with
  // no outside programs beside the program).
  press("settings-edit");
  // Two-character buttons keep their text as written, in the page and in its dialogs.
  EXPECT_EQ(text_of(wait_testid("settings-save")), "保存");
  EXPECT_EQ(text_of(wait_testid("settings-cancel")), "取消");
  EXPECT_EQ(english_names(), json::array());
  // A port outside 1-65535 is refused with a message that says the range, as it was typed: never
  // turned into 1 or 65535 on leaving the field. Only an empty field asks for a port.
  const std::pair<std::string, std::string> refused[] = {
      {"0", "端口范围为 1-65535"}, {"-1", "端口范围为 1-65535"}, {"70000", "端口范围为 1-65535"}, {"", "请输入端口"}};
  for (const auto& [port, message] : refused) {
    type(wait_testid("settings-agent-port"), port);
    eval("(document.activeElement && document.activeElement.blur(), 1)");
    EXPECT_TRUE(wait_until([&] {
      return eval("[...document.querySelectorAll('.ant-form-item-explain-error')].map((e) => e.innerText).join('|')") ==
             message;
    })) << port << "\n" << page_text();
    EXPECT_EQ(query("[data-testid=settings-agent-port] input, input[data-testid=settings-agent-port]", "value"), port);
    press("settings-save");
    EXPECT_FALSE(page_shows("保存并重启", std::chrono::seconds(2))) << port;
  }
  const int agent_port = brelm::test::free_tcp_port();
  type(wait_testid("settings-agent-port"), std::to_string(agent_port));
  // What the card offers while the restart runs, as the page shows it.
  eval("(window.__card = [], new MutationObserver(() => {"
       " const card = document.querySelector('[data-testid=\"settings-service-card\"]');"
       " const edit = document.querySelector('[data-testid=\"settings-edit\"]');"
       " const save = document.querySelector('[data-testid=\"settings-save\"]');"
       " const seen = (card ? card.dataset.busy : '-') + ' edit:' + (edit ? edit.disabled : '-') + ' save:' + (save ? save.disabled : '-');"
       " if (window.__card[window.__card.length - 1] !== seen) window.__card.push(seen);"
       "}).observe(document.body, {subtree: true, childList: true, attributes: true}), 1)");
  press("settings-save");
  ASSERT_FALSE(wait_text("保存并重启").empty());
  settle();
  EXPECT_FALSE(find_text("取消").empty()) << page_text();
  EXPECT_TRUE(find_text("取 消").empty());
  EXPECT_EQ(english_names(), json::array());
  press_text("保存并重启");
  ASSERT_TRUE(shows({"保存配置失败"}));
  EXPECT_TRUE(page_shows("编辑"));
  EXPECT_EQ(english_names(), json::array());

  // Busy from the confirmation until the restart settled, with nothing to press meanwhile.
  const json card = eval("window.__card");
  bool busy_seen = false;
  for (const auto& seen : card) {
    const std::string s = seen.get<std::string>();
    if (s.starts_with("yes")) {
      busy_seen = true;
      EXPECT_EQ(s.find("edit:false"), std::string::npos) << card;
      EXPECT_EQ(s.find("save:false"), std::string::npos) << card;
    }
  }
  EXPECT_TRUE(busy_seen) << card;
  EXPECT_TRUE(card.back().get<std::string>().starts_with("no edit:false")) << card;
  const json saved = read_store();
  EXPECT_EQ(saved["setup.agent_port"], agent_port) << saved;
  EXPECT_EQ(saved["setup.current_step"], 2) << saved;
}

TEST_F(PagesThroughTheMenu, DependenciesPage) {
  ASSERT_NO_FATAL_FAILURE(open_main_window());

  open_page("dependencies");
  ASSERT_TRUE(shows({"系统环境", "需配置", "Node.js", "uv", "依赖包", "0/4 已安装", "MCP 服务", "文件服务", "Agent 引擎",
                     "ACP 协议", "请先满足系统环境要求，再安装依赖包"}));
  EXPECT_EQ(english_names(), json::array());
  screenshot("pages-dependencies");
}

TEST_F(PagesThroughTheMenu, AboutPage) {
  ASSERT_NO_FATAL_FAILURE(open_main_window());

  open_page("about");
  ASSERT_TRUE(shows({"跨平台 Agent 客户端", "v0.1.60", "检查更新"}));
  EXPECT_EQ(english_names(), json::array());
  screenshot("pages-about");

  // A manual check finds an update; its notes are shown as text, never run as markup.
  updates_.set("/update.bin", {200, std::string(300000, '#')});
  json offer = json::parse(brelm::test::manifest("0.1.61", updates_.url("/update.bin"), key_.sign("signed, but not this", "0.1.61")));
  offer["notes"] = "### 新功能\n- 支持 **扫码** 使用\n<img src=x onerror=\"window.__injected=1\">";
  updates_.set("/latest.json", {200, offer.dump()});
  press("about-check-update");
  ASSERT_TRUE(shows({"发现新版本 v0.1.61", "新功能", "•", "扫码", "<img src=x onerror=\"window.__injected=1\">", "立即更新",
                "稍后再说"}));
  EXPECT_EQ(eval("document.querySelectorAll('[data-testid=update-notes] img').length"), 0);
  EXPECT_EQ(query("[data-testid=update-notes] strong", "innerText"), "扫码");
  EXPECT_EQ(eval("window.__injected === undefined"), true);
  settle();
  EXPECT_EQ(english_names(), json::array());
  screenshot("pages-about-update");
  press_text("稍后再说");
  EXPECT_TRUE(gone("发现新版本"));

  // An update whose download the key did not sign ends in the error dialog; the program stays.
  press("about-check-update");
  press_text("立即更新");
  ASSERT_TRUE(shows({"更新失败", "更新过程中出现错误: 下载的更新与签名不符，未安装"}));
  EXPECT_TRUE(gone("正在更新..."));
  // An installed update replaces the file: the program is still the file it was. (Link counts
  // would not tell: other tests link the built program too, and a /tmp of its own is another
  // mount, where the program is a copy.)
  EXPECT_EQ(file_identity(program_), program_file_);
  EXPECT_NE(brelm::test::read_file(program_).substr(0, 4), "####") << "an unsigned update was installed";
  settle();
  EXPECT_EQ(english_names(), json::array());
  screenshot("pages-about-update-failed");
  press_text("知道了");
  EXPECT_TRUE(gone("更新失败"));
}

TEST_F(PagesThroughTheMenu, LogsPage) {
  ASSERT_NO_FATAL_FAILURE(open_main_window());

  // The logs page has no menu entry; the navigation event opens it.
  eval("window.__brelm_deliver('navigate-to-tab', 'logs')");
  ASSERT_TRUE(shows({"操作日志", "后端日志"}));
  press("logs-tab-backend");
  ASSERT_TRUE(shows({"显示最近", "200 条", "fixture line"}));
  // The log lines' emoji are drawn in colour in the panel's font, not as empty boxes.
  const json emoji = eval(
      "(() => { const line = [...document.querySelectorAll('[data-testid=log-line]')].find((l) => l.innerText.includes('✅'));"
      " if (!line) return 'no line';"
      " const c = document.createElement('canvas'); c.width = 64; c.height = 32;"
      " const g = c.getContext('2d'); g.fillStyle = '#fff'; g.fillRect(0, 0, 64, 32);"
      " g.font = '24px ' + getComputedStyle(line).fontFamily; g.fillStyle = '#000'; g.textBaseline = 'top';"
      " return ['✅', '🚀'].map((e) => { g.fillStyle = '#fff'; g.fillRect(0, 0, 64, 32); g.fillStyle = '#000';"
      "  g.fillText(e, 2, 2); const d = g.getImageData(0, 0, 64, 32).data; let coloured = 0;"
      "  for (let i = 0; i < d.length; i += 4) { const hi = Math.max(d[i], d[i + 1], d[i + 2]);"
      "   if (hi - Math.min(d[i], d[i + 1], d[i + 2]) > 60) coloured++; } return coloured > 20; }); })()");
  EXPECT_EQ(emoji, json::array({true, true})) << emoji;
  // An entry of 0 asks for 100 lines.
  type(wait_testid("logs-count"), "0");
  ASSERT_TRUE(shows({"100 条"}));
  EXPECT_EQ(query("[data-testid=logs-count] input, input[data-testid=logs-count]", "value"), "0");
  // An entry below 50 asks for 50 lines, and the field says so once it is left.
  type(wait_testid("logs-count"), "7");
  ASSERT_TRUE(shows({"50 条"}));
  eval("(document.activeElement && document.activeElement.blur(), 1)");
  EXPECT_TRUE(wait_until([&] {
    return query("[data-testid=logs-count] input, input[data-testid=logs-count]", "value") == "50";
  })) << query("[data-testid=logs-count] input, input[data-testid=logs-count]", "value");
  EXPECT_TRUE(shows({"50 条"}));
  EXPECT_EQ(english_names(), json::array());
  screenshot("pages-logs");
  // A search shows the button that clears it, named by its icon alone.
  type(wait_testid("logs-search"), "fixture line 29");
  EXPECT_TRUE(wait_until([&] {
    return query(".ant-input-clear-icon:not(.ant-input-clear-icon-hidden) .anticon", "getAttribute('aria-label')") == "清除";
  })) << page_text();
  EXPECT_EQ(english_names(), json::array());
}

// The program's configuration carries no update key: nothing could be verified, so the check
// fetches nothing, offers nothing, and the about page says updates are not set up.
TEST_F(Pages, WithoutAnUpdateKeyTheAboutPageSaysUpdatesAreNotSetUp) {
  brelm::test::HttpServer updates;
  brelm::test::TestKey key;
  updates.set("/update.bin", {200, std::string(1000, '#')});
  updates.set("/latest.json",
              {200, brelm::test::manifest("0.1.61", updates.url("/update.bin"), key.sign(std::string(1000, '#'), "0.1.61"))});
  ASSERT_NO_FATAL_FAILURE(start_program(
      completed_store(), {{"updater", {{"endpoints", json::array({updates.url("/latest.json")})}, {"pubkey", ""}}}}));
  wait_testid("main-window");
  open_page("about");
  press("about-check-update");
  ASSERT_TRUE(shows({"此版本未配置更新公钥，无法检查和安装更新"}));
  EXPECT_EQ(page_text().find("发现新版本"), std::string::npos);
  const json refused =
      run("window.brelm.updater.downloadAndInstall(() => {}).then(() => done('installed'), (e) => done(e.message));");
  EXPECT_EQ(refused, std::string(brelm::desktop_client::shell::kUpdatesNotSetUp));
  // Neither the silent check at start nor the manual one asked for the manifest.
  EXPECT_EQ(updates.requests("/latest.json"), 0);
  EXPECT_EQ(updates.requests("/update.bin"), 0);
  screenshot("pages-about-updates-off");
}

// A press made as soon as the about page shows lands on its button: the page keeps the button
// where it was first drawn while the program's name and version arrive. It moved down by two lines
// when they did, and a press computed before that went to the text above it.
TEST_F(Pages, TheAboutPageKeepsItsButtonWhereItWasFirstDrawn) {
  ASSERT_NO_FATAL_FAILURE(start_program(completed_store()));
  wait_testid("main-window");
  // Where the button is the moment it is inserted, before any answer of the program can arrive.
  ASSERT_EQ(run("window.firstTop = null;"
                "new MutationObserver((_, observer) => {"
                "  const button = document.querySelector('[data-testid=about-check-update]');"
                "  if (!button) return;"
                "  window.firstTop = button.getBoundingClientRect().top;"
                "  observer.disconnect();"
                "}).observe(document.body, {childList: true, subtree: true});"
                "done(true);"),
            true);
  open_page("about");
  ASSERT_TRUE(wait_until([&] {
    return text_of(wait_testid("about-name")) == "Brelm Agent" && text_of(wait_testid("about-version")) == "v0.1.60";
  })) << page_text();
  const json first = eval("window.firstTop");
  ASSERT_TRUE(first.is_number()) << first;
  EXPECT_EQ(eval("document.querySelector('[data-testid=about-check-update]').getBoundingClientRect().top"), first);
}

TEST_F(Pages, ClientPageSignsInOpensTheSessionAndStopsTheServices) {
  RegistrationStandIn service;
  service.answer_success(RegistrationStandIn::registration_data("key-1", "u 1/2", "Alice", "127.0.0.1",
                                                                brelm::test::free_tcp_port()));
  json store = completed_store();
  store["setup.server_host"] = service.base_url();
  // Addresses leaving the program go to an opener of our own that writes down its argument.
  const fs::path opened = tmp_.path() / "opened.txt";
  const fs::path opener = tmp_.path() / "opener.sh";
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
  fs::permissions(opener, fs::perms(0700), fs::perm_options::replace);
  ASSERT_NO_FATAL_FAILURE(start_program(store, {{"urlOpener", opener.string()}}));
  // Not signed in: the form, its domain filled with the service address; the missing runtimes
  // named once the dependency check is done.
  ASSERT_TRUE(shows({"账号登录", "支持用户名、邮箱、手机号", "缺少必需依赖，无法启动服务"}));
  EXPECT_EQ(query("[data-testid=login-domain]", "value"), service.base_url());
  type(wait_testid("login-username"), "alice");
  type(wait_testid("login-password"), "654321");
  // Filled in, each field still says what it holds: its label stands above it.
  for (const auto& [field, label] : std::vector<std::pair<std::string, std::string>>{
           {"login-domain", "服务域名"}, {"login-username", "账号"}, {"login-password", "动态认证码"}}) {
    EXPECT_EQ(eval("(() => { const item = document.querySelector('[data-testid=" + field + "]').closest('.ant-form-item');"
                   " const label = item && item.querySelector('label');"
                   " return label && label.offsetHeight > 0 ? label.innerText : ''; })()"),
              label)
        << field;
  }
  screenshot("pages-client-signin");
  press("login-submit");

  // Signed in: the sign-in restarted the services (the stand-ins), so the session can start. The
  // test runs where no other run of the program sees its processes (namespaces of its own, or
  // runs taking turns), so nothing else takes a stand-in away: the sign-in's own restart brings up
  // all four.
  ASSERT_TRUE(shows({"Alice", "域名：" + service.base_url()}));
  EXPECT_TRUE(wait_until([&] { return text_of(wait_testid("service-count")) == "4/4"; }))
      << page_text() << program_log();
  ASSERT_TRUE(shows({"所有服务运行正常", "停止全部"})) << program_log();
  EXPECT_TRUE(wait_until([&] { return query("[data-testid=session-start]", "disabled") == false; })) << page_text();
  press("session-start");
  // The user id is one path segment, encoded.
  const std::string session = service.base_url() + "/api/sandbox/config/redirect/u%201%2F2";
  EXPECT_TRUE(wait_until([&] { return brelm::test::read_file(opened) == session + "\n"; }))
      << brelm::test::read_file(opened);

  press("session-qr-open");
  EXPECT_TRUE(wait_until([&] { return query("[data-testid=session-qr]", "naturalWidth") == 200; })) << page_text();
  ASSERT_TRUE(shows({"扫码使用"}));
  settle();
  // The dialog's close button is named by its icon alone.
  EXPECT_EQ(query(".ant-modal-close", "getAttribute('aria-label')"), "关闭");
  EXPECT_EQ(english_names(), json::array());
  screenshot("pages-client-qr");
  eval("document.querySelector('.ant-modal-close').click()");
  EXPECT_TRUE(wait_until([&] { return eval("document.querySelector('[data-testid=session-qr]') === null") == true; }));

  // Stop all, once the sign-in's restart has ended: the list follows, and the session buttons go off.
  EXPECT_TRUE(wait_until([&] { return query("[data-testid=services-stop]", "disabled") == false; })) << page_text();
  press("services-stop");
  ASSERT_TRUE(shows({"服务已停止"}));
  EXPECT_TRUE(wait_until([&] { return text_of(wait_testid("service-count")) == "0/4"; })) << page_text();
  EXPECT_EQ(query("[data-testid=session-start]", "disabled"), true);
  screenshot("pages-client-stopped");

  // Sign-out: the form again, emptied, with the service address.
  press("logout");
  ASSERT_TRUE(shows({"账号登录", "已退出登录"}));
  EXPECT_EQ(query("[data-testid=login-domain]", "value"), service.base_url());
  EXPECT_EQ(query("[data-testid=login-username]", "value"), "");
}

// Words that say what happened, on a machine without a program to open addresses and folders
// (no xdg-open) and with every dependency present: starting the services before signing in says
// to sign in (never the store key it lacks); the dependencies page says it is checking instead of
// counting none of none; "打开" and "开始会话" say why nothing opened.
TEST_F(Pages, FailuresSayWhatHappenedInWords) {
  const fs::path resources = tmp_.path() / "bin" / "resources";
  brelm::test::write_program(resources / "node" / "bin" / "node", "#!/bin/sh\necho v22.14.0\n");
  brelm::test::write_program(resources / "uv" / "bin" / "uv", "#!/bin/sh\necho 'uv 0.5.11 (test)'\n");
  // The two packages without a companion program, installed in the private prefix.
  for (const char* package : {"brelmcode", "claude-code-acp-ts"}) {
    fs::create_directories(data_dir() / "node_modules" / package);
    std::ofstream(data_dir() / "node_modules" / package / "package.json")
        << json{{"name", package}, {"version", "1.0.0"}}.dump();
  }
  RegistrationStandIn service;
  service.answer_success(RegistrationStandIn::registration_data("key-1", "7", "Alice", "127.0.0.1",
                                                                brelm::test::free_tcp_port()));
  json store = completed_store();
  store["setup.server_host"] = service.base_url();
  // A relay from an earlier sign-in, but no client key: what the start lacks is the sign-in.
  store["lanproxy.server_host"] = "127.0.0.1";
  store["lanproxy.server_port"] = brelm::test::free_tcp_port();
  const std::string opener = (tmp_.path() / "no-such-opener").string();
  ASSERT_NO_FATAL_FAILURE(start_program(store, {{"urlOpener", opener}}));
  eval("(window.__toasts = [], window.__counts = [], new MutationObserver(() => {"
       " for (const t of document.querySelectorAll('.ant-message-notice'))"
       "   if (!window.__toasts.includes(t.innerText.trim())) window.__toasts.push(t.innerText.trim());"
       " const c = document.querySelector('[data-testid=packages-count]');"
       " if (c && !window.__counts.includes(c.innerText)) window.__counts.push(c.innerText);"
       "}).observe(document.body, {subtree: true, childList: true, characterData: true}), 1)");
  auto toasted = [&](const std::string& text) {
    return wait_until([&] {
      const json seen = eval("window.__toasts || []");
      return std::ranges::any_of(seen, [&](const json& t) { return t.get<std::string>() == text; });
    });
  };

  // Signed out, every dependency present: "启动全部" is offered and fails for want of a sign-in.
  // The start's own steps go first: their stop of all services, sent after the button is first
  // offered, would make a click that a loaded machine delivers late land on a disabled button.
  ASSERT_TRUE(wait_until([&] { return eval("document.body.dataset.started") == "yes"; })) << page_text();
  const std::string start = wait_testid("services-start");
  ASSERT_TRUE(wait_until([&] { return attribute(start, "disabled").empty(); })) << page_text();
  click(start);
  EXPECT_TRUE(toasted("启动失败: 尚未登录，请先登录账号后再启动服务")) << eval("window.__toasts") << program_log();
  EXPECT_EQ(eval("window.__toasts").dump().find("auth.saved_key"), std::string::npos) << eval("window.__toasts");
  screenshot("pages-start-signed-out");

  // Signed in, all four running: "开始会话" says why the browser did not open, and where to go.
  type(wait_testid("login-username"), "alice");
  type(wait_testid("login-password"), "654321");
  press("login-submit");
  ASSERT_TRUE(shows({"Alice", "所有服务运行正常"})) << program_log();
  EXPECT_TRUE(wait_until([&] { return query("[data-testid=session-start]", "disabled") == false; })) << page_text();
  press("session-start");
  const std::string session = service.base_url() + "/api/sandbox/config/redirect/7";
  EXPECT_TRUE(toasted("打开浏览器失败: 系统中没有打开程序 " + opener + "（可安装 xdg-utils）。请在浏览器中打开 " + session))
      << eval("window.__toasts");
  EXPECT_NE(program_log().find("[Window] 无法在浏览器中打开 " + session), std::string::npos) << program_log();
  EXPECT_EQ(eval("[window.innerWidth, window.innerHeight]"), json::array({960, 640}));
  screenshot("pages-session-no-browser");

  // The dependencies page while it checks: never "0/0 已安装", then the count.
  open_page("dependencies");
  EXPECT_TRUE(wait_until([&] { return text_of(wait_testid("packages-count")) == "4/4 已安装"; })) << page_text();
  const json counts = eval("window.__counts");
  EXPECT_EQ(counts, json::array({"检测中...", "4/4 已安装"})) << counts;

  // "打开" of the log folder says why.
  open_page("settings");
  const std::string open_logs = wait_testid("settings-open-logs");
  ASSERT_TRUE(wait_until([&] { return attribute(open_logs, "disabled").empty(); })) << page_text();
  click(open_logs);
  EXPECT_TRUE(toasted("打开日志目录失败: 系统中没有打开程序 " + opener + "（可安装 xdg-utils）")) << eval("window.__toasts");
}

// The dependencies page with an npm of our own: the registry knows 2.0.0 of every package, and
// installing the file server fails. One package is installed at 1.0.0 beforehand.
const std::string kNpm =
    brelm::test::page_npm({.latest = "2.0.0", .version = "2.0.0", .failing = "brelm-file-server"});

TEST_F(Pages, DependenciesPageInstallsUpdatesAndInstallsAll) {
  write_store(completed_store());
  const fs::path bin = tmp_.path() / "bin";
  brelm::test::write_program(bin / "resources" / "node" / "bin" / "node", "#!/bin/sh\necho v22.14.0\n");
  brelm::test::write_program(bin / "resources" / "node" / "bin" / "npm", kNpm);
  brelm::test::write_program(bin / "resources" / "uv" / "bin" / "uv", "#!/bin/sh\necho 'uv 0.5.11 (test)'\n");
  fs::create_directories(data_dir() / "node_modules" / "brelmcode");
  std::ofstream(data_dir() / "node_modules" / "brelmcode" / "package.json") << R"({"name":"brelmcode","version":"1.0.0"})";
  const fs::path program = bin / "brelm-agent";
  std::error_code ec;
  fs::create_hard_link(BRELM_DESKTOP_APP_PATH, program, ec);
  if (ec) fs::copy_file(BRELM_DESKTOP_APP_PATH, program);
  ASSERT_NO_FATAL_FAILURE(start(program.string(), json::object()));
  wait_testid("main-window");
  // Toasts last seconds: the page notes each one it showed.
  eval("(window.__toasts = [], new MutationObserver(() => {"
       " for (const t of document.querySelectorAll('.ant-message-notice'))"
       "   if (!window.__toasts.includes(t.innerText)) window.__toasts.push(t.innerText);"
       "}).observe(document.body, {subtree: true, childList: true, characterData: true}), 1)");
  auto toasted = [&](const std::string& text) {
    return wait_until([&] {
      const json seen = eval("window.__toasts || []");
      for (const auto& t : seen) {
        if (t.get<std::string>().find(text) != std::string::npos) return true;
      }
      return false;
    });
  };
  auto row = [&](const std::string& name) { return text_of(wait_testid("package-" + name)); };

  open_page("dependencies");
  ASSERT_TRUE(shows({"就绪", "1/4 已安装", "→ 2.0.0", "更新", "全部安装"}));
  screenshot("pages-dependencies-update-offered");

  // Update: the registry's version is installed, the offer goes.
  click(wait_text("更新"));
  EXPECT_TRUE(toasted("Agent 引擎 更新成功")) << eval("window.__toasts");
  EXPECT_TRUE(wait_until([&] { return row("brelmcode").find("2.0.0") != std::string::npos && row("brelmcode").find("已安装") != std::string::npos; }))
      << row("brelmcode");
  EXPECT_EQ(row("brelmcode").find("→"), std::string::npos) << row("brelmcode");

  // Install of one row: the first missing one, the MCP proxy's package.
  click(wait_text("安装"));
  EXPECT_TRUE(toasted("MCP 服务 安装成功")) << eval("window.__toasts");
  EXPECT_TRUE(wait_until([&] { return row("mcp-stdio-proxy").find("已安装") != std::string::npos; })) << row("mcp-stdio-proxy");

  // Install all, once the restart after the install has settled: the file server fails and the
  // next row still follows.
  const std::string install_all = wait_testid("packages-install-all");
  ASSERT_TRUE(wait_until([&] { return attribute(install_all, "disabled").empty(); })) << page_text();
  click(install_all);
  EXPECT_TRUE(toasted("文件服务 安装失败")) << eval("window.__toasts");
  EXPECT_TRUE(toasted("依赖安装完成")) << eval("window.__toasts");
  // npm's cause stands once, in the row, after its kind in Chinese; the toast only names the row.
  const std::string cause = "npm registry 中没有这个包：404 Not Found - GET";
  EXPECT_TRUE(wait_until([&] { return row("brelm-file-server").find(cause) != std::string::npos; }))
      << row("brelm-file-server");
  const std::string page = page_text();
  EXPECT_EQ(page.find("404 Not Found"), page.rfind("404 Not Found")) << page;
  EXPECT_EQ(eval("window.__toasts").dump().find("404"), std::string::npos) << eval("window.__toasts");
  EXPECT_TRUE(wait_until([&] { return row("claude-code-acp-ts").find("已安装") != std::string::npos; }))
      << row("claude-code-acp-ts");
  EXPECT_TRUE(wait_until([&] { return row("brelm-file-server").find("安装") != std::string::npos; })) << row("brelm-file-server");
  EXPECT_TRUE(shows({"3/4 已安装"}));
  EXPECT_TRUE(fs::exists(data_dir() / "node_modules" / "claude-code-acp-ts" / "package.json"));
  EXPECT_FALSE(fs::exists(data_dir() / "node_modules" / "brelm-file-server"));
  screenshot("pages-dependencies-after-install-all");
}


// An update that fails keeps its reason, and one that installs nothing new is a failure. Both
// engine packages are at 1.0.0 and the registry offers 2.0.0; then the registry goes down (npm's
// version query fails), so the engine's update packs what npm has, 1.0.0, and reinstalls it, and
// the adapter's install answers 404. Each row says why, keeps its offer and its "更新", also once
// the install's end has been checked again and after the page is left and shown again; no restart
// follows.
TEST_F(Pages, AFailedUpdateKeepsItsReasonAndNothingNewIsNoSuccess) {
  const fs::path resources = tmp_.path() / "bin" / "resources";
  const fs::path down = tmp_.path() / "registry-down";
  std::string npm = brelm::test::page_npm({.latest = "2.0.0", .version = "1.0.0", .failing = "claude-code-acp-ts"});
  const std::string view = "  view) echo 2.0.0; exit 0 ;;\n";
  ASSERT_NE(npm.find(view), std::string::npos) << npm;
  npm.replace(npm.find(view), view.size(), "  view) [ -e '" + down.string() + "' ] && exit 1; echo 2.0.0; exit 0 ;;\n");
  brelm::test::write_program(resources / "node" / "bin" / "node", "#!/bin/sh\necho v22.14.0\n");
  brelm::test::write_program(resources / "node" / "bin" / "npm", npm);
  brelm::test::write_program(resources / "uv" / "bin" / "uv", "#!/bin/sh\necho 'uv 0.5.11 (test)'\n");
  for (const char* package : {"brelmcode", "claude-code-acp-ts"}) {
    fs::create_directories(data_dir() / "node_modules" / package);
    std::ofstream(data_dir() / "node_modules" / package / "package.json")
        << json{{"name", package}, {"version", "1.0.0"}}.dump();
  }
  ASSERT_NO_FATAL_FAILURE(start_program(completed_store()));
  wait_testid("main-window");
  watch_toasts();
  auto row = [&](const std::string& name) { return text_of(wait_testid("package-" + name)); };
  auto update = [&](const std::string& name) { press("package-update-" + name); };
  // The program's checks of a package so far (each install's end is checked again).
  auto checks = [&](const std::string& name) {
    const std::string log = program_log();
    const std::string line = "[Dependency] 开始检测依赖: " + name;
    int n = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  auto nothing_runs = [&] {
    const json list = run("window.brelm.invoke('activity_list').then(done, (e) => done({error: String(e)}));");
    return list.contains("entries") && list["entries"].empty();
  };
  const std::string nothing_new = "未能更新到 2.0.0：无法从 npm registry 获取新版本，仍为 1.0.0";

  open_page("dependencies");
  ASSERT_TRUE(wait_until([&] {
    return row("brelmcode").find("→ 2.0.0") != std::string::npos && row("claude-code-acp-ts").find("→ 2.0.0") != std::string::npos;
  })) << page_text();
  std::ofstream(down) << "down\n";

  // The engine: npm installed 1.0.0 again.
  int before = checks("brelmcode");
  ASSERT_NO_FATAL_FAILURE(update("brelmcode"));
  EXPECT_TRUE(toasted("Agent 引擎 更新失败")) << eval("window.__toasts") << program_log();
  EXPECT_TRUE(wait_until([&] { return nothing_runs() && checks("brelmcode") > before; })) << program_log();
  EXPECT_TRUE(wait_until([&] { return row("brelmcode").find(nothing_new) != std::string::npos; })) << row("brelmcode");

  // The adapter: the install fails.
  before = checks("claude-code-acp-ts");
  ASSERT_NO_FATAL_FAILURE(update("claude-code-acp-ts"));
  EXPECT_TRUE(toasted("ACP 协议 更新失败")) << eval("window.__toasts") << program_log();
  EXPECT_TRUE(wait_until([&] { return nothing_runs() && checks("claude-code-acp-ts") > before; })) << program_log();
  screenshot("pages-dependencies-updates-failed");

  auto both_kept = [&] {
    const std::string engine = row("brelmcode");
    const std::string adapter = row("claude-code-acp-ts");
    return engine.find(nothing_new) != std::string::npos && engine.find("→ 2.0.0") != std::string::npos &&
           engine.find("更新") != std::string::npos && adapter.find("404 Not Found") != std::string::npos &&
           adapter.find("→ 2.0.0") != std::string::npos;
  };
  EXPECT_TRUE(wait_until(both_kept)) << row("brelmcode") << "\n" << row("claude-code-acp-ts");
  EXPECT_EQ(eval("window.__toasts").dump().find("更新成功"), std::string::npos) << eval("window.__toasts");

  // Left and shown again: the reasons and the offers stand.
  open_page("client");
  wait_testid("page-client");
  open_page("dependencies");
  EXPECT_TRUE(wait_until([&] { return text_of(wait_testid("packages-count")) == "4/4 已安装"; })) << page_text();
  EXPECT_TRUE(wait_until(both_kept)) << row("brelmcode") << "\n" << row("claude-code-acp-ts");
  EXPECT_EQ(program_log().find("开始重启所有服务"), std::string::npos) << program_log();
  screenshot("pages-dependencies-updates-failed-shown-again");
}

}  // namespace
