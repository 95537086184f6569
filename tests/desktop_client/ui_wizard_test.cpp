// The first-run wizard in the real program, driven through WebKitWebDriver on a fresh store: the
// installer page installs the npm packages with a fake npm, step 1 takes ports and a workspace,
// step 2 signs in against a registration stand-in on 127.0.0.1, and the finish starts the
// services (stand-ins of our own) and opens the main window. Screenshots of each wizard page are
// kept in the artifacts folder.
#include "support/desktop_support.hpp"
#include "support/fake_npm.hpp"

#include "../support/eventually.hpp"

#include <brelm_agent_core/services/process_helpers.hpp>
#include <platform/environment.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using brelm::test::eventually;

constexpr const char* kDriver = "/usr/bin/WebKitWebDriver";
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

std::string by_id(const std::string& id) { return "[data-testid=\"" + id + "\"]"; }

// Decodes standard base64 (the screenshot answer).
std::string from_base64(const std::string& in) {
  static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int bits = 0;
  unsigned value = 0;
  for (char c : in) {
    const auto at = chars.find(c);
    if (at == std::string::npos) continue;
    value = (value << 6) | static_cast<unsigned>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((value >> bits) & 0xff));
    }
  }
  return out;
}

// The registration API of the remote service: POST /api/sandbox/config/reg answered with a fixed
// envelope (the bodies received are kept), and GET / answered for the network probe.
class RegistrationStandIn {
 public:
  explicit RegistrationStandIn(json answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RegistrationStandIn() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<json> bodies() const {
    std::lock_guard lock(mu_);
    return bodies_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string request;
      char buf[4096];
      size_t need = std::string::npos;
      while (need == std::string::npos || request.size() < need) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
        const auto head = request.find("\r\n\r\n");
        if (need == std::string::npos && head != std::string::npos) {
          size_t length = 0;
          std::string lower = request.substr(0, head);
          for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          if (auto at = lower.find("content-length:"); at != std::string::npos) {
            length = std::stoul(lower.substr(at + 15));
          }
          need = head + 4 + length;
        }
      }
      const bool registration = request.rfind("POST /api/sandbox/config/reg ", 0) == 0;
      std::string body = json{{"code", "4040"}, {"message", "no such path"}}.dump();
      int status = 404;
      if (request.rfind("GET / ", 0) == 0) {  // the network probe
        body = "{}";
        status = 200;
      } else if (registration) {
        const auto head = request.find("\r\n\r\n");
        std::lock_guard lock(mu_);
        bodies_.push_back(json::parse(request.substr(head + 4), nullptr, false));
        body = answer_.dump();
        status = 200;
      }
      const std::string response = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") +
                                   "\r\nContent-Type: application/json\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      for (std::string_view rest = response; !rest.empty();) {
        const ssize_t n = ::send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
      }
      ::close(c);
    }
  }

  json answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<json> bodies_;
  std::thread thread_;
};

// A copy of the program beside packaged runtimes and services of our own, on a fresh store.
class Wizard : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kDriver, X_OK) != 0) GTEST_SKIP() << "WebKitWebDriver is not installed";
    if (!xvfb_.available()) GTEST_SKIP() << "no X server could be started";
    const fs::path home = tmp_.path();
    runtime_ = home / "runtime";
    fs::create_directories(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);

    // The program finds its packaged resources beside itself.
    const fs::path bin = home / "app";
    fs::create_directories(bin);
    program_ = bin / "brelm-agent";
    std::error_code ec;
    fs::create_hard_link(BRELM_DESKTOP_APP_PATH, program_, ec);
    if (ec) fs::copy_file(BRELM_DESKTOP_APP_PATH, program_);
    brelm::test::write_program(bin / "resources" / "node" / "bin" / "node", "#!/bin/sh\necho v22.14.0\n");
    brelm::test::write_program(bin / "resources" / "node" / "bin" / "npm", brelm::test::kFakeNpm);
    brelm::test::write_program(bin / "resources" / "uv" / "bin" / "uv", "#!/bin/sh\necho 'uv 0.5.11 (test)'\n");
    fs::create_directories(bin / "binaries");
    for (auto name : {"brelm-file-server", "brelm-lanproxy", "mcp-proxy"}) {
      fs::create_symlink(BRELM_SERVICE_STANDIN_PATH, bin / "binaries" / name);
    }

    env_ = brelm::test::base_env({{"DISPLAY", xvfb_.display()},
                                  {"HOME", home.string()},
                                  {"TMPDIR", home.string()},
                                  {"XDG_RUNTIME_DIR", runtime_.string()},
                                  {"XDG_CONFIG_HOME", (home / "config").string()},
                                  {"XDG_DATA_HOME", (home / "data").string()},
                                  {"XDG_CACHE_HOME", (home / "cache").string()},
                                  {"XDG_STATE_HOME", (home / "state").string()},
                                  {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
                                  {"NO_AT_BRIDGE", "1"},
                                  {"CLAUDE_CODE_GIT_BASH_PATH", "/bin/bash"},
                                  {"BRELM_APP_DATA_DIR", home.string()},
                                  {"BRELM_NPM_REGISTRY", "http://127.0.0.1:9/"},
                                  {"FAKE_NPM_LOG", (home / "npm.log").string()},
                                  {"FAKE_NPM_SLEEP", "1"}});
    brelm::platform::Environment program_env;
    for (const auto& [k, v] : env_) program_env.set(k, v);
    std::ofstream(home / "standin.json")
        << json{{"pid_file", brelm::brelm_agent_core::services::file_server_pid_file(program_env).string()}}.dump();

    // A fresh store: no setup and no sign-in, only the MCP proxy on a port of its own so that runs
    // side by side do not share the default one.
    store_file_ = home / "data" / "com.brelm.agent-desktop-client" / "brelm_store.bin";
    fs::create_directories(store_file_.parent_path());
    fs::permissions(store_file_.parent_path(), fs::perms::owner_all, fs::perm_options::replace);
    std::ofstream(store_file_) << json{{"setup.mcp_proxy_port", brelm::test::free_tcp_port()}}.dump();
    fs::permissions(store_file_, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  }

  void TearDown() override {
    if (!driver_) return;
    for (int pid : brelm::test::children_of(driver_->pid())) {
      ::kill(pid, SIGTERM);
      EXPECT_TRUE(eventually([&] { return brelm::test::process_gone(pid); }));
    }
    if (!session_.empty()) brelm::test::http_request("DELETE", session_);
  }

  void start() {
    // The network probe goes to the registration stand-in: this test must not need the internet.
    const json config = {{"networkProbeUrls", json::array({registration_->address() + "/"})}};
    std::ofstream(tmp_.path() / "config.json") << config.dump();
    const int port = brelm::test::free_tcp_port();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    driver_ = std::make_unique<brelm::test::Child>(
        std::vector<std::string>{kDriver, "--host=127.0.0.1", "--port=" + std::to_string(port)}, env_,
        tmp_.path() / "driver.log");
    ASSERT_TRUE(eventually([&] { return brelm::test::http_request("GET", base + "/status").first == 200; }))
        << brelm::test::read_file(driver_->log());
    const json capabilities = {
        {"capabilities",
         {{"alwaysMatch",
           {{"webkitgtk:browserOptions",
             {{"binary", program_.string()},
              {"args", json::array({"--automation", "--config", (tmp_.path() / "config.json").string()})}}}}}}}};
    auto [status, body] = brelm::test::http_request("POST", base + "/session", capabilities.dump());
    ASSERT_EQ(status, 200) << body << brelm::test::read_file(driver_->log());
    session_ = base + "/session/" + json::parse(body)["value"]["sessionId"].get<std::string>();
  }

  // ---- WebDriver ----

  json command(const std::string& method, const std::string& path, const json& body = json::object()) {
    auto [code, text] = brelm::test::http_request(method, session_ + path, method == "GET" ? "" : body.dump());
    json answer = json::parse(text, nullptr, false);
    if (code != 200 || answer.is_discarded()) return json();
    return answer["value"];
  }
  // The element's id, or "" when the page has none matching `css`.
  std::string find(const std::string& css) {
    const json found = command("POST", "/element", {{"using", "css selector"}, {"value", css}});
    return found.is_object() && found.contains(kElementKey) ? found[kElementKey].get<std::string>() : "";
  }
  std::string wait_for(const std::string& css) {
    std::string id;
    EXPECT_TRUE(eventually([&] { return !(id = find(css)).empty(); }, 90s)) << "never appeared: " << css << "\n"
                                                                           << page_text();
    return id;
  }
  std::string text(const std::string& css) {
    const std::string id = find(css);
    if (id.empty()) return "";
    const json t = command("GET", "/element/" + id + "/text");
    return t.is_string() ? t.get<std::string>() : "";
  }
  std::string page_text() { return text("body"); }
  std::string value(const std::string& css) {
    const json v = command("GET", "/element/" + wait_for(css) + "/property/value");
    return v.is_string() ? v.get<std::string>() : "";
  }
  std::string attribute(const std::string& css, const std::string& name) {
    const std::string id = find(css);
    if (id.empty()) return "";
    const json v = command("GET", "/element/" + id + "/attribute/" + name);
    return v.is_string() ? v.get<std::string>() : "";
  }
  void click(const std::string& css) { command("POST", "/element/" + wait_for(css) + "/click"); }
  // Replaces the field's text the way a user does: select all, then type.
  void type(const std::string& css, const std::string& keys) {
    const std::string id = wait_for(css);
    command("POST", "/element/" + id + "/click");
    command("POST", "/element/" + id + "/value", {{"text", "\xee\x80\x89" "a" "\xee\x80\x80" "\xee\x80\x83" + keys}});
  }
  void screenshot(const std::string& name) {
    const json png = command("GET", "/screenshot");
    ASSERT_TRUE(png.is_string()) << "no screenshot for " << name;
    fs::create_directories(BRELM_ARTIFACTS_DIR);
    std::ofstream(fs::path(BRELM_ARTIFACTS_DIR) / name, std::ios::binary) << from_base64(png.get<std::string>());
  }

  json store() {
    json doc = json::parse(brelm::test::read_file(store_file_), nullptr, false);
    return doc.is_object() ? doc : json::object();
  }

  // Installer page, step 1 (a relative workspace refused first) and step 2 up to the sign-in.
  void run_wizard_to_sign_in() {
    ASSERT_NO_FATAL_FAILURE(start());

    // The two packages without a companion executable are installed by the fake npm.
    wait_for(by_id("deps-view") + "[data-state=\"installing\"]");
    screenshot("wizard-installer.png");
    wait_for(by_id("wizard-step1"));
    EXPECT_EQ(store().value("setup.deps_installed", false), true);
    screenshot("wizard-step1.png");

    type(by_id("step1-agent-port"), std::to_string(agent_port_));
    type(by_id("step1-file-port"), std::to_string(file_port_));
    type(by_id("step1-proxy-port"), std::to_string(brelm::test::free_tcp_port()));
    type(by_id("step1-workspace"), "relative/ws");
    click(by_id("wizard-next"));
    EXPECT_TRUE(eventually([&] {
      return text(by_id("step1-notice")) == "请输入有效的绝对路径（如 /path/to/dir 或 C:\\path\\to\\dir）";
    })) << page_text();
    EXPECT_TRUE(find(by_id("wizard-step2")).empty());
    EXPECT_FALSE(store().contains("setup.workspace_dir"));

    // A pasted-looking path in quotes with a trailing separator is cleaned when the field is left.
    const std::string ws = (tmp_.path() / "ws").string();
    type(by_id("step1-workspace"), "\"" + ws + "/\"");
    command("POST", "/execute/sync", {{"script", "document.activeElement.blur();"}, {"args", json::array()}});
    EXPECT_TRUE(eventually([&] { return value(by_id("step1-workspace")) == ws; })) << value(by_id("step1-workspace"));
    click(by_id("wizard-next"));

    wait_for(by_id("login-username"));
    const json saved = store();
    EXPECT_EQ(saved.value("setup.agent_port", 0), agent_port_);
    EXPECT_EQ(saved.value("setup.file_server_port", 0), file_port_);
    EXPECT_EQ(saved.value("setup.workspace_dir", ""), ws);
    EXPECT_EQ(saved.value("setup.current_step", 0), 2);

    type(by_id("login-domain"), registration_->address());
    type(by_id("login-username"), "alice@example.com");
    type(by_id("login-password"), "246810");
    EXPECT_TRUE(eventually([&] { return attribute(by_id("login-submit"), "disabled").empty(); }))
        << "the network probe never succeeded";
    screenshot("wizard-step2.png");
    click(by_id("login-submit"));
  }

  brelm::test::Xvfb xvfb_;
  brelm::test::TempDir tmp_;
  fs::path runtime_;
  fs::path program_;
  fs::path store_file_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<RegistrationStandIn> registration_;
  std::unique_ptr<brelm::test::Child> driver_;
  std::string session_;
  int agent_port_ = brelm::test::free_tcp_port();
  int file_port_ = brelm::test::free_tcp_port();
};

json registration_answer(bool with_relay) {
  json data = {{"configKey", "ck-0123456789"}, {"id", 42}, {"name", "Alice"}, {"online", true}};
  if (with_relay) {
    data["serverHost"] = "127.0.0.1";
    data["serverPort"] = brelm::test::free_tcp_port();
  }
  return {{"code", "0000"}, {"message", ""}, {"data", data}};
}

TEST_F(Wizard, FreshStoreEndsOnTheMainWindowWithTheServicesStarted) {
  registration_ = std::make_unique<RegistrationStandIn>(registration_answer(true));
  ASSERT_NO_FATAL_FAILURE(run_wizard_to_sign_in());

  wait_for(by_id("wizard-finished"));
  screenshot("wizard-finished.png");
  EXPECT_NE(text(by_id("wizard-finished")).find("初始化完成"), std::string::npos) << page_text();
  wait_for(by_id("app-view") + "[data-view=\"main\"]");

  const json saved = store();
  EXPECT_EQ(saved.value("setup.completed", false), true) << saved.dump();
  EXPECT_EQ(saved.value("setup.current_step", 0), 3);
  EXPECT_EQ(saved.value("auth.saved_key", ""), "ck-0123456789");
  EXPECT_EQ(saved.value("auth.username", ""), "alice@example.com");

  // The registration carried the ports chosen in step 1.
  const auto bodies = registration_->bodies();
  ASSERT_FALSE(bodies.empty());
  EXPECT_EQ(bodies.front()["sandboxConfigValue"]["agentPort"], agent_port_) << bodies.front().dump();
  EXPECT_EQ(bodies.front()["sandboxConfigValue"]["fileServerPort"], file_port_);

  // The services were started: the file server stand-in recorded its start.
  EXPECT_TRUE(eventually([&] { return fs::exists(tmp_.path() / "brelm-file-server.record.json"); }));
  EXPECT_TRUE(eventually([&] { return fs::exists(tmp_.path() / "brelm-lanproxy.record.json"); }));
}

// Without a relay address in the answer the LAN proxy client cannot start: the setup still ends on
// the main window, but the wizard says the services did not start instead of claiming success.
TEST_F(Wizard, AFailedServiceStartIsShownAsAFailure) {
  registration_ = std::make_unique<RegistrationStandIn>(registration_answer(false));
  ASSERT_NO_FATAL_FAILURE(run_wizard_to_sign_in());

  wait_for(by_id("wizard-finished-failed"));
  screenshot("wizard-finished-failed.png");
  const std::string shown = page_text();
  EXPECT_NE(shown.find("服务启动失败: 配置缺失: lanproxy.server_host"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("初始化完成"), std::string::npos) << shown;
  wait_for(by_id("app-view") + "[data-view=\"main\"]");
  EXPECT_EQ(store().value("setup.completed", false), true);
}

}  // namespace
