/*
 * Tests build_veltra_runner_config, which reads the agent port and workspace folder from a
 * SettingsStore and an Environment, fills in the other ports and folders, and creates
 * computer-project-workspace under the workspace. Each test gets a fresh temporary root with HOME
 * and XDG_DATA_HOME pointing inside it, so any default folder lands there. Refusals are checked
 * for their exact message and for having created nothing.
 */
#include "../support/temp_dir.hpp"
#include <desktop_client/shell/runner_settings.hpp>
#include <desktop_client/shell/store_readers.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace fs = std::filesystem;
using namespace brelm::desktop_client::shell;
using brelm::platform::Environment;
using nlohmann::json;

namespace {

class RunnerConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    // With XDG_DATA_HOME set, the app data folder resolves to
    // root_/data/com.brelm.agent-desktop-client, which is what app_dir() expects.
    env_ = Environment{{"HOME", root_.string()}, {"XDG_DATA_HOME", (root_ / "data").string()}};
  }
  // Every key in map is set on the store, and each set must succeed.
  std::shared_ptr<SettingsStore> store(const json& map) {
    auto s = SettingsStore::open(root_ / "none" / "brelm_store.bin");
    for (const auto& [k, v] : map.items()) EXPECT_TRUE(s->set(k, v));
    return s;
  }
  fs::path app_dir() const { return root_ / "data" / "com.brelm.agent-desktop-client"; }
  brelm::test::TempDir tmp_{"brelm-runcfg"};
  fs::path root_;
  Environment env_;
};

TEST_F(RunnerConfig, RefusesMissingOrMistypedPortAndRelativeWorkspaceCreatingNothing) {
  struct Case {
    json map;
    std::string error;
  };
  // A port given as text is refused with its type shown rather than converted, and a Windows drive
  // path counts as relative.
  const std::vector<Case> cases = {
      {json::object(), "配置缺失: setup.agent_port (Agent 服务端口)"},
      {{{"setup.agent_port", "60001"}},
       "值类型错误: 'setup.agent_port' 期望数字类型，实际类型: String(\"60001\")"},
      {{{"setup.agent_port", 60011}, {"setup.workspace_dir", "work"}},
       "工作目录必须是绝对路径: work"},
      {{{"setup.agent_port", 60011}, {"setup.workspace_dir", "D:\\work"}},
       "工作目录必须是绝对路径: D:\\work"},
  };
  for (const auto& c : cases) {
    auto r = build_veltra_runner_config(*store(c.map), env_);
    ASSERT_FALSE(r) << c.map.dump();
    EXPECT_EQ(r.error(), c.error);
    // The checks come before any folder is made: neither the data folder nor a workspace beside
    // the current directory appears.
    EXPECT_FALSE(fs::exists(root_ / "data")) << c.map.dump();
    EXPECT_FALSE(fs::exists(fs::current_path() / "computer-project-workspace"));
  }
}

// A workspace that is a file: the page is told the folder and the reason in words, never only
// the system's English.
TEST_F(RunnerConfig, AProjectsRootThatCannotBeMadeIsNamedWithItsReason) {
  const auto file = root_ / "a-file";
  std::ofstream(file) << "x";
  auto r = build_veltra_runner_config(*store({{"setup.agent_port", 60011}, {"setup.workspace_dir", file.string()}}), env_);
  ASSERT_FALSE(r);
  // The message names the folder it tried to make, file/computer-project-workspace, followed by
  // the reason in Chinese.
  EXPECT_EQ(r.error(), "创建 computer-project-workspace 目录失败: " + (file / "computer-project-workspace").string() +
                           "（路径中有一项不是目录）");
}

TEST_F(RunnerConfig, TakesPortAndWorkspaceAndCreatesTheProjectsRoot) {
  const auto work = root_ / "work";
  auto r = build_veltra_runner_config(*store({{"setup.agent_port", 60011}, {"setup.workspace_dir", work.string()}}), env_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->projects_dir, work / "computer-project-workspace");
  EXPECT_TRUE(fs::is_directory(r->projects_dir));
  EXPECT_EQ(r->backend_port, 60011);
  // The proxy and MCP ports do not follow from the agent port: with 60011 they are still 60002 and
  // 60004.
  EXPECT_EQ(r->proxy_port, 60002);
  EXPECT_EQ(r->mcp_server_port, 60004);
  EXPECT_EQ(r->app_data_dir, std::optional<fs::path>(app_dir()));
  // Nothing in the store sets a log folder or an API key, so both stay empty.
  EXPECT_EQ(r->mcp_proxy_log_dir, std::nullopt);
  EXPECT_EQ(r->api_key, std::nullopt);

  // An existing projects root is reused as it is.
  std::ofstream(r->projects_dir / "keep.txt") << "x";
  // A second build with the same settings succeeds and leaves keep.txt in place.
  auto again = build_veltra_runner_config(*store({{"setup.agent_port", 60011}, {"setup.workspace_dir", work.string()}}), env_);
  ASSERT_TRUE(again);
  EXPECT_TRUE(fs::exists(again->projects_dir / "keep.txt"));
}

TEST_F(RunnerConfig, AbsentBlankOrUnreadableWorkspaceMeansTheDefault) {
  // The default workspace sits inside the app data folder.
  const auto expected = app_dir() / "workspace" / "computer-project-workspace";
  // A blank, empty or non-string workspace falls back to the default, whereas a missing agent port
  // is an error.
  const std::vector<json> cases = {
      {{"setup.agent_port", 1}},
      {{"setup.agent_port", 1}, {"setup.workspace_dir", "  "}},
      {{"setup.agent_port", 1}, {"setup.workspace_dir", ""}},
      {{"setup.agent_port", 1}, {"setup.workspace_dir", 42}},
  };
  for (const auto& map : cases) {
    auto r = build_veltra_runner_config(*store(map), env_);
    ASSERT_TRUE(r) << map.dump() << ": " << r.error();
    EXPECT_EQ(r->projects_dir, expected) << map.dump();
    // The default projects root is created as well.
    EXPECT_TRUE(fs::is_directory(expected));
  }
}

}  // namespace
