// The first-run wizard as a new user meets it, with real npm against a real registry: a local npm
// registry holds stand-ins of the four in-app packages, the program's registry setting names it,
// and the program runs with its packaged Node.js. The installer page installs the packages with
// the packaged npm, step 1 and step 2 (against the registration stand-in) follow, and the main
// window comes up with the file server and the MCP proxy started from the installed packages.
// A registry that lacks one package gives a one-line failure naming it, and a retry. The fake npm
// of the other wizard tests stays for the faults no registry shows on demand.
#include "support/driven_program.hpp"
#include "support/fake_npm.hpp"
#include "support/local_registry.hpp"
#include "support/registration_standin.hpp"

#include "../support/loopback.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <algorithm>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using brelm::test::LocalRegistry;
using brelm::test::RegistrationStandIn;

const std::vector<std::string> kPackages{"mcp-stdio-proxy", "brelm-file-server", "brelmcode", "claude-code-acp-ts"};

bool answers_on(int port) {
  const int fd = brelm::test::connect_loopback(static_cast<std::uint16_t>(port));
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

class RegistryWizardTest : public brelm::test::DrivenProgramTest {
 protected:
  void SetUp() override {
    DrivenProgramTest::SetUp();
    if (IsSkipped()) return;
    registry_ = std::make_unique<LocalRegistry>(tmp_.path() / "registry");
    ASSERT_TRUE(registry_->available()) << registry_->why_not();
  }

  void publish(const std::vector<std::string>& packages) {
    for (const auto& package : packages) {
      std::string output;
      ASSERT_TRUE(registry_->publish(package, output)) << package << ":\n" << output;
    }
  }

  // A fresh store that names the local registry, with the packaged Node.js beside the program.
  // Only the LAN proxy client (no npm package) is the services' stand-in. uv is not packaged:
  // a small one stands in for the user's own. The MCP proxy gets no servers, so that nothing is
  // fetched from elsewhere.
  void start_fresh() {
    const fs::path resources = tmp_.path() / "bin" / "resources";
    fs::create_directories(resources);
    fs::create_directory_symlink(LocalRegistry::packaged_node_dir(), resources / "node");
    brelm::test::write_program(resources / "uv" / "bin" / "uv", "#!/bin/sh\necho 'uv 0.5.11 (test)'\n");
    companions_ = {"brelm-lanproxy"};
    ASSERT_NO_FATAL_FAILURE(start_program(json{{"setup.npm_registry", registry_->url()},
                                               {"setup.mcp_proxy_port", mcp_port_},
                                               {"setup.mcp_proxy_config", R"({"mcpServers":{}})"}},
                                          json{{"networkProbeUrls", json::array({service_.base_url() + "/"})}}));
    // The installer page's lines and progress, as the page showed them.
    ASSERT_NE(wait_testid("deps-view"), "");
    eval("(window.__lines = [], window.__percents = [], new MutationObserver(() => {"
         " const line = document.querySelector('[data-testid=\"deps-line\"]');"
         " if (line && !window.__lines.includes(line.innerText)) window.__lines.push(line.innerText);"
         " const p = document.querySelector('.ant-progress-text');"
         " if (p && !window.__percents.includes(p.innerText)) window.__percents.push(p.innerText);"
         "}).observe(document.body, {subtree: true, childList: true, characterData: true, attributes: true}), 1)");
  }

  std::vector<std::string> seen(const std::string& name) {
    std::vector<std::string> out;
    const json list = eval("window." + name + " || []");
    for (const auto& v : list) out.push_back(v.get<std::string>());
    return out;
  }

  std::string row_status(const std::string& name) {
    const json v = eval("(document.querySelector('[data-testid=\"deps-row-" + name + "\"]') || {dataset: {}}).dataset.status || ''");
    return v.is_string() ? v.get<std::string>() : std::string();
  }

  void retype(const std::string& testid, const std::string& text) { type(wait_testid(testid), text); }

  std::string workspace() const { return (tmp_.path() / "ws").string(); }

  std::unique_ptr<LocalRegistry> registry_;
  RegistrationStandIn service_;
  int agent_port_ = brelm::test::free_tcp_port();
  int file_port_ = brelm::test::free_tcp_port();
  int proxy_port_ = brelm::test::free_tcp_port();
  int mcp_port_ = brelm::test::free_tcp_port();
};

// One walk (a program start and an install pass cost a minute or more): the registry first lacks
// the agent engine, so the page stops on a one-line failure naming it, with a retry; once the
// package is published the retry installs it and the walk goes on to the main window.
TEST_F(RegistryWizardTest, FreshStoreInstallsThePackagesFromTheRegistryAndStartsTheServicesFromThem) {
  ASSERT_NO_FATAL_FAILURE(publish({"mcp-stdio-proxy", "brelm-file-server", "claude-code-acp-ts"}));
  ASSERT_NO_FATAL_FAILURE(start_fresh());

  // Installer page: a package the registry lacks is named with npm's cause on one line; the page
  // stops there (no endless spinning) and offers a retry.
  ASSERT_TRUE(wait_until([&] {
    return eval("!!document.querySelector('[data-testid=\"deps-view\"][data-state=\"error\"]')") == true;
  }, 300s)) << page_text() << program_log();
  const std::string error = text_of(wait_testid("deps-error"));
  screenshot("wizard-registry-missing-package");
  EXPECT_EQ(error.rfind("Agent 引擎 (brelmcode) 安装失败: npm registry 中没有这个包：404 Not Found", 0), 0u) << error;
  // Said once: the row of the package only turns red.
  const std::string page = page_text();
  EXPECT_EQ(page.find("404 Not Found"), page.rfind("404 Not Found")) << page;
  EXPECT_NE(error.find(registry_->url() + "brelmcode"), std::string::npos) << error;
  EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  EXPECT_EQ(row_status("brelmcode"), "error");
  EXPECT_EQ(row_status("brelm-file-server"), "installed");
  EXPECT_EQ(row_status("nodejs"), "installed");
  EXPECT_FALSE(fs::exists(data_dir() / "node_modules" / "brelmcode"));
  EXPECT_FALSE(read_store().value("setup.deps_installed", false));

  ASSERT_NO_FATAL_FAILURE(publish({"brelmcode"}));
  // The button lies below the window's edge; WebDriver's own scrolling leaves it at the very edge
  // while the page stands taller than the window, so it is brought to the middle first.
  const std::string retry = wait_testid("deps-retry");
  eval("document.querySelector('[data-testid=\"deps-retry\"]').scrollIntoView({block: 'center'}), 1");
  click(retry);
  ASSERT_NE(wait_testid("wizard-step1", 300s), "") << page_text() << program_log();
  const auto lines = seen("__lines");
  for (const char* shown : {"正在安装 MCP 服务...", "正在安装 文件服务...", "正在安装 Agent 引擎...", "正在安装 ACP 协议...",
                            "所有依赖已就绪"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), shown), lines.end()) << shown << "\n" << json(lines).dump();
  }
  EXPECT_GE(seen("__percents").size(), 3u) << json(seen("__percents")).dump();
  // Node.js was the packaged runtime.
  const json node = run("window.brelm.invoke('dependency_node_detect').then(done, (e) => done({error: String(e)}));");
  EXPECT_EQ(node, (json{{"installed", true}, {"version", BRELM_PACKAGED_NODE_VERSION}, {"meetsRequirement", true}, {"error", nullptr}}));
  for (const auto& package : kPackages) {
    std::ifstream manifest(data_dir() / "node_modules" / package / "package.json");
    const json doc = json::parse(manifest, nullptr, false);
    EXPECT_EQ(doc.value("version", ""), "1.0.0") << package;
    EXPECT_EQ(doc.value("description", ""), "A stand-in for tests.") << package;
  }
  EXPECT_EQ(read_store().value("setup.deps_installed", false), true);
  screenshot("wizard-registry-step1");

  retype("step1-agent-port", std::to_string(agent_port_));
  retype("step1-file-port", std::to_string(file_port_));
  retype("step1-proxy-port", std::to_string(proxy_port_));
  retype("step1-workspace", workspace());
  click(wait_testid("wizard-next"));

  service_.answer_success(
      RegistrationStandIn::registration_data("ck-0123456789", 42, "Alice", "127.0.0.1", brelm::test::free_tcp_port()));
  ASSERT_NE(wait_testid("login-username"), "") << page_text();
  retype("login-domain", service_.base_url());
  retype("login-username", "alice@example.com");
  retype("login-password", "246810");
  const std::string submit = wait_testid("login-submit");
  ASSERT_TRUE(wait_until([&] { return attribute(submit, "disabled").empty(); })) << page_text();
  click(submit);

  ASSERT_NE(wait_testid("main-window"), "") << page_text();
  EXPECT_EQ(read_store().value("setup.completed", false), true);

  // The supervisor ran the installed file server and MCP proxy on the packaged Node.js.
  const fs::path packaged_node = fs::canonical(LocalRegistry::packaged_node_dir() / "bin" / "node");
  const struct {
    std::string role, entry;
    int port;
  } services[] = {{"brelm-file-server", "node_modules/brelm-file-server/dist/server.js", file_port_},
                  {"mcp-proxy", "node_modules/mcp-stdio-proxy/bin/mcp-proxy.js", mcp_port_}};
  for (const auto& s : services) {
    ASSERT_TRUE(wait_until([&] { return !standin_record(s.role).empty(); })) << s.role << "\n" << program_log();
    const json record = standin_record(s.role);
    const std::string entry = record.value("argv0", "");
    EXPECT_NE(entry.find(s.entry), std::string::npos) << entry;
    EXPECT_EQ(entry.rfind(data_dir().string(), 0), 0u) << entry;
    const int pid = record.value("pid", 0);
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec), packaged_node) << s.role;
    EXPECT_TRUE(wait_until([&] { return answers_on(s.port); })) << s.role << " on " << s.port;
  }
  const std::string pid_file = brelm::test::read_file(runtime_ / "brelm-file-server" / "server.pid");
  EXPECT_EQ(json::parse(pid_file, nullptr, false).value("pid", 0), standin_record("brelm-file-server").value("pid", -1))
      << pid_file;
  screenshot("wizard-registry-main");
}

}  // namespace
