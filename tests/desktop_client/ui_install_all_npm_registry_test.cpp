// 「全部安装」 on the dependencies page with real npm against a real registry that lacks one of the
// packages: the packaged npm refuses that package (its pack finds no such package), the row turns
// to an error in words, the next row still installs, and the run ends with "依赖安装完成" and a
// restart of the services.
#include "support/driven_program.hpp"
#include "support/fake_npm.hpp"
#include "support/local_registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using brelm::test::LocalRegistry;

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

class InstallAllTest : public brelm::test::DrivenProgramTest {
 protected:
  void SetUp() override {
    DrivenProgramTest::SetUp();
    if (IsSkipped()) return;
    registry_ = std::make_unique<LocalRegistry>(tmp_.path() / "registry");
    ASSERT_TRUE(registry_->available()) << registry_->why_not();
  }

  std::string row_status(const std::string& name) {
    const json v = eval("(document.querySelector('[data-testid=\"package-" + name + "\"]') || {dataset: {}}).dataset.status || ''");
    return v.is_string() ? v.get<std::string>() : std::string();
  }

  std::unique_ptr<LocalRegistry> registry_;
};

// The file server's and the MCP proxy's stand-ins are beside the program: the agent engine and the
// protocol adapter are the rows to install, in that order, and the registry has only the second.
TEST_F(InstallAllTest, AFailedRowIsMarkedAndTheNextOneStillInstalls) {
  std::string output;
  ASSERT_TRUE(registry_->publish("claude-code-acp-ts", output)) << output;
  const fs::path resources = tmp_.path() / "bin" / "resources";
  fs::create_directories(resources);
  fs::create_directory_symlink(LocalRegistry::packaged_node_dir(), resources / "node");
  brelm::test::write_program(resources / "uv" / "bin" / "uv", "#!/bin/sh\necho 'uv 0.5.11 (test)'\n");
  json store = completed_store();
  store["setup.npm_registry"] = registry_->url();
  ASSERT_NO_FATAL_FAILURE(start_program(store));
  wait_testid("main-window");
  ASSERT_TRUE(wait_until([&] { return eval("document.body.dataset.started") == "yes"; })) << page_text();
  // Toasts last seconds: the page notes each one it showed.
  watch_toasts();

  open_page("dependencies");
  ASSERT_TRUE(wait_until([&] { return row_status("brelmcode") == "missing" && row_status("claude-code-acp-ts") == "missing"; }))
      << page_text();
  const std::string install_all = wait_testid("packages-install-all");
  ASSERT_TRUE(wait_until([&] { return attribute(install_all, "disabled").empty(); })) << page_text();
  const std::string restart_line = "[Services] ========== 开始重启所有服务 ==========";
  const auto restarts = occurrences(program_log(), restart_line);
  click(install_all);

  EXPECT_TRUE(toasted("Agent 引擎 安装失败")) << eval("window.__toasts");
  EXPECT_TRUE(toasted("依赖安装完成")) << eval("window.__toasts") << program_log();
  EXPECT_TRUE(wait_until([&] { return occurrences(program_log(), restart_line) > restarts; })) << program_log();
  EXPECT_EQ(row_status("brelmcode"), "error");
  EXPECT_EQ(row_status("claude-code-acp-ts"), "installed");
  const std::string row = text_of(wait_testid("package-brelmcode"));
  EXPECT_NE(row.find("npm registry 中没有这个包"), std::string::npos) << row;
  EXPECT_FALSE(fs::exists(data_dir() / "node_modules" / "brelmcode"));
  EXPECT_TRUE(fs::exists(data_dir() / "node_modules" / "claude-code-acp-ts" / "package.json"));
  screenshot("install-all-registry-lacks-one");
}

}  // namespace
