// The main window's pages in the real program, driven by WebKitWebDriver under Xvfb: every page is
// opened the way a user opens it, checked for its key texts, and photographed into the artifacts
// folder.
#include "support/desktop_support.hpp"
#include "support/update_signing.hpp"

#include "../support/eventually.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using brelm::test::eventually;

constexpr const char* kDriver = "/usr/bin/WebKitWebDriver";

std::string utc_day() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

class MainWindowPages : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kDriver, X_OK) != 0) GTEST_SKIP() << "WebKitWebDriver is not installed";
    if (!xvfb_.available()) GTEST_SKIP() << "no X server could be started";
    runtime_ = tmp_.path() / "runtime";
    fs::create_directories(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
  }

  void TearDown() override {
    if (!driver_) return;
    for (int pid : brelm::test::children_of(driver_->pid())) {
      ::kill(pid, SIGTERM);
      EXPECT_TRUE(eventually([&] { return brelm::test::process_gone(pid); }));
    }
    if (!session_.empty()) brelm::test::http_request("DELETE", session_);
  }

  fs::path data_home() const { return tmp_.path() / "data"; }
  fs::path config_home() const { return tmp_.path() / "config"; }
  fs::path log_dir() const { return tmp_.path() / "state" / "brelm-agent" / "logs"; }

  void write_store(const json& entries) {
    const fs::path dir = data_home() / "com.brelm.agent-desktop-client";
    fs::create_directories(dir);
    std::ofstream(dir / "brelm_store.bin") << entries.dump();
  }

  void start(const fs::path& binary, const json& config) {
    std::ofstream(tmp_.path() / "config.json") << config.dump();
    const int port = brelm::test::free_tcp_port();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    driver_ = std::make_unique<brelm::test::Child>(
        std::vector<std::string>{kDriver, "--host=127.0.0.1", "--port=" + std::to_string(port)},
        brelm::test::base_env({{"DISPLAY", xvfb_.display()},
                               {"HOME", tmp_.path().string()},
                               {"XDG_RUNTIME_DIR", runtime_.string()},
                               {"XDG_CONFIG_HOME", config_home().string()},
                               {"XDG_DATA_HOME", data_home().string()},
                               {"XDG_CACHE_HOME", (tmp_.path() / "cache").string()},
                               {"XDG_STATE_HOME", (tmp_.path() / "state").string()},
                               {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
                               {"NO_AT_BRIDGE", "1"}}),
        tmp_.path() / "driver.log");
    ASSERT_TRUE(eventually([&] { return brelm::test::http_request("GET", base + "/status").first == 200; }))
        << brelm::test::read_file(driver_->log());
    const json capabilities = {
        {"capabilities",
         {{"alwaysMatch",
           {{"webkitgtk:browserOptions",
             {{"binary", binary.string()},
              {"args", json::array({"--automation", "--config", (tmp_.path() / "config.json").string()})}}}}}}}};
    auto [status, body] = brelm::test::http_request("POST", base + "/session", capabilities.dump());
    ASSERT_EQ(status, 200) << body << brelm::test::read_file(driver_->log());
    session_ = base + "/session/" + json::parse(body)["value"]["sessionId"].get<std::string>();
  }

  json webdriver(const std::string& method, const std::string& path, const json& body = json::object()) {
    auto [code, text] =
        brelm::test::http_request(method, session_ + path, method == "GET" ? std::string() : body.dump());
    if (code != 200) return json();
    return json::parse(text)["value"];
  }

  json script(const std::string& body, const json& args = json::array()) {
    return webdriver("POST", "/execute/sync", {{"script", body}, {"args", args}});
  }

  bool page_shows(const std::string& text) {
    return script("return document.body.innerText.includes(arguments[0]);", {text}) == true;
  }

  // Waits until every text is on the page; the page's own words when it is not.
  void expect_texts(std::initializer_list<std::string> texts) {
    for (const auto& t : texts) {
      EXPECT_TRUE(eventually([&] { return page_shows(t); }, 30s))
          << "missing \"" << t << "\" in:\n" << script("return document.body.innerText;").dump();
    }
  }

  // The element's WebDriver id, once it exists.
  std::string element(const std::string& xpath) {
    std::string id;
    eventually(
        [&] {
          const json v = webdriver("POST", "/element", {{"using", "xpath"}, {"value", xpath}});
          if (!v.is_object() || v.empty()) return false;
          id = v.begin().value().get<std::string>();
          return true;
        },
        30s);
    return id;
  }

  static std::string by_test_id(const std::string& id) { return "//*[@data-testid='" + id + "']"; }

  void click(const std::string& xpath) {
    const std::string id = element(xpath);
    ASSERT_FALSE(id.empty()) << "no element " << xpath;
    // A click can land while an entry animation still moves the element; try again then.
    EXPECT_TRUE(eventually([&] { return webdriver("POST", "/element/" + id + "/click").is_null(); }, 10s))
        << xpath;
  }

  void type_into(const std::string& xpath, const std::string& keys) {
    const std::string id = element(xpath);
    ASSERT_FALSE(id.empty()) << "no element " << xpath;
    // The field is React's: keys, not a cleared value, reach its change handler.
    std::string text = "\uE010";  // End, then Backspace over what is there
    for (int i = 0; i < 8; ++i) text += "\uE003";
    webdriver("POST", "/element/" + id + "/value", {{"text", text + keys}});
  }

  // Keeps a picture of the window as a test artifact.
  void photograph(const std::string& name) {
    const json shot = webdriver("GET", "/screenshot");
    ASSERT_TRUE(shot.is_string()) << "no screenshot for " << name;
    const std::string b64 = shot.get<std::string>();
    std::string png(b64.size(), '\0');
    size_t length = 0;
    ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(png.data()), png.size(), b64.data(),
                                b64.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    png.resize(length);
    const fs::path dir = fs::path(BRELM_ARTIFACTS_DIR) / "ui_pages";
    fs::create_directories(dir);
    std::ofstream(dir / (name + ".png"), std::ios::binary) << png;
    EXPECT_EQ(png.substr(1, 3), "PNG") << name;
  }

  brelm::test::Xvfb xvfb_;
  brelm::test::TempDir tmp_;
  fs::path runtime_;
  std::unique_ptr<brelm::test::Child> driver_;
  std::string session_;
};

TEST_F(MainWindowPages, EveryPageShowsItsTextsAndIsPhotographed) {
  write_store({{"setup.completed", true},
               {"setup.server_host", "https://agent.example.test"},
               {"setup.workspace_dir", (tmp_.path() / "workspace").string()},
               {"auth.username", "alice"},
               {"auth.config_key", "ck-1"},
               {"auth.user_info",
                {{"id", "u 1/2"}, {"username", "alice"}, {"displayName", "Alice"},
                 {"currentDomain", "https://agent.example.test"}}}});
  // A start entry that cannot be written: the autostart folder is a file.
  fs::create_directories(config_home());
  std::ofstream(config_home() / "autostart") << "not a folder\n";
  // The day's log file, which the program goes on appending to.
  fs::create_directories(log_dir());
  {
    std::ofstream log(log_dir() / ("brelm-agent.log." + utc_day()));
    for (int i = 0; i < 300; ++i) log << "[2026-01-02T03:04:05.678Z] INFO fixture line " << i << "\n";
  }
  // No update is offered at start; the about page's check finds one later.
  brelm::test::HttpServer updates;
  brelm::test::TestKey key;
  updates.set("/latest.json", {404, "not here"});
  // The update attempt below must never touch the built program: run a copy.
  const fs::path program = tmp_.path() / "bin" / "brelm-agent";
  fs::create_directories(program.parent_path());
  fs::copy_file(BRELM_DESKTOP_APP_PATH, program);
  const std::string original = brelm::test::read_file(program);
  ASSERT_NO_FATAL_FAILURE(start(program, {{"updater",
                                  {{"endpoints", json::array({updates.url("/latest.json")})},
                                   {"pubkey", key.public_file_b64()}}}}));

  // Client page: the supervisor reports its four services stopped; the runtimes are missing, so
  // "start all" waits for them and the missing rows are named. The signed-in bar's session
  // buttons are off while the services do not run.
  expect_texts({"启动全部", "缺少必需依赖，无法启动服务", "前往安装", "文件服务", "代理服务", "Agent 服务",
                "MCP 服务", "已停止", "Alice", "域名：https://agent.example.test"});
  EXPECT_EQ(script("return document.querySelector('[data-testid=service-count]').innerText;"), "0/4");
  EXPECT_EQ(script("return document.querySelector('[data-testid=services-start]').disabled;"), true);
  EXPECT_EQ(script("return document.querySelector('[data-testid=session-start]').disabled;"), true);
  EXPECT_EQ(script("return document.querySelector('[data-testid=session-qr-open]').disabled;"), true);
  photograph("client");

  click(by_test_id("menu-settings"));
  expect_texts({"服务配置", "Agent 端口", "代理服务端口", "文件服务端口", "工作区目录", "开机自启动",
                "修改配置后需要重启服务才能生效", log_dir().string()});
  EXPECT_EQ(script("return document.querySelector('[data-testid=settings-agent-port] input, "
                   "input[data-testid=settings-agent-port]').value;"),
            "60001");
  // A start entry that cannot be written leaves the switch off.
  click(by_test_id("settings-autolaunch"));
  expect_texts({"设置失败，请在系统设置中手动配置"});
  EXPECT_EQ(script("return document.querySelector('[data-testid=settings-autolaunch]').getAttribute('aria-checked');"),
            "false");
  photograph("settings");

  click(by_test_id("menu-dependencies"));
  expect_texts({"系统环境", "Node.js", "uv", "依赖包", "/4 已安装", "MCP 服务", "文件服务", "Agent 引擎",
                "ACP 协议"});
  photograph("dependencies");

  click(by_test_id("menu-about"));
  expect_texts({"跨平台 Agent 客户端", "v0.1.60", "检查更新"});
  photograph("about");

  // A manual check finds an update; its notes are shown as text, never run as markup.
  updates.set("/update.bin", {200, std::string(300000, '#')});
  json offer = json::parse(brelm::test::manifest("0.1.61", updates.url("/update.bin"), key.sign("signed, but not this")));
  offer["notes"] = "### 新功能\n- 支持 **扫码** 使用\n<img src=x onerror=\"window.__injected=1\">";
  updates.set("/latest.json", {200, offer.dump()});
  click(by_test_id("about-check-update"));
  expect_texts({"发现新版本 v0.1.61", "新功能", "•", "扫码", "<img src=x onerror=\"window.__injected=1\">",
                "立即更新", "稍后再说"});
  EXPECT_EQ(script("return document.querySelectorAll('[data-testid=update-notes] img').length;"), 0);
  EXPECT_EQ(script("return document.querySelector('[data-testid=update-notes] strong').innerText;"), "扫码");
  EXPECT_EQ(script("return window.__injected === undefined;"), true);
  photograph("about-update");
  click("//button[normalize-space()='稍后再说']");
  EXPECT_TRUE(eventually([&] { return !page_shows("发现新版本"); }, 30s));

  // An update whose download the key did not sign ends in the error dialog; the program stays.
  click(by_test_id("about-check-update"));
  click("//button[normalize-space()='立即更新']");
  expect_texts({"更新失败", "更新过程中出现错误: ", "signature"});
  EXPECT_TRUE(eventually([&] { return !page_shows("正在更新..."); }, 30s));
  photograph("about-update-failed");
  EXPECT_TRUE(brelm::test::read_file(program) == original) << "an unsigned update was installed";
  click("//button[normalize-space()='知道了']");
  EXPECT_TRUE(eventually([&] { return !page_shows("更新失败"); }, 30s));

  // The logs page has no menu entry; the navigation event opens it.
  script("window.__brelm_deliver('navigate-to-tab', 'logs');");
  expect_texts({"操作日志", "后端日志"});
  click(by_test_id("logs-tab-backend"));
  expect_texts({"显示最近", "200 条", "fixture line"});
  // An entry of 0 asks for 100 lines.
  type_into("(" + by_test_id("logs-count") + "/descendant-or-self::input)[1]", "0");
  expect_texts({"100 条"});
  EXPECT_EQ(script("return document.querySelector('[data-testid=logs-count] input, input[data-testid=logs-count]').value;"),
            "0");
  photograph("logs");
}

}  // namespace
