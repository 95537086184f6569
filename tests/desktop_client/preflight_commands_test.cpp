// Preflight check and fix: ports from the settings store, working folders, the three programs.
#include "support/command_harness.hpp"
#include "support/fake_npm.hpp"

#include "../support/loopback.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace brelm::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
// Compared in key order: the page reads the records' keys in the order they are written.
using PageJson = desktop_client::shell::PageJson;
using Strings = std::vector<std::string>;

// A listener on 127.0.0.1; `keep` false closes it at once, leaving a port that was just free.
struct Listener {
  explicit Listener(bool keep = true) {
    const LoopbackSocket s = listen_loopback({.backlog = 8});
    fd = s.fd;
    port = s.port;
    if (!keep) close();
  }
  ~Listener() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fd = -1;
  std::uint16_t port = 0;
};

class Preflight : public CommandHarness {};

Strings keys_of(const PageJson& record) {
  Strings keys;
  for (const auto& [k, v] : record.items()) keys.push_back(k);
  return keys;
}

TEST_F(Preflight, ChecksRunInOrderWithStoredPortsFoldersAndPrograms) {
  Listener taken;
  Listener free_port(false);
  store_set("setup.file_server_port", taken.port);
  store_set("setup.agent_port", free_port.port);
  store_set("setup.mcp_proxy_port", 70000);  // out of range: the default is checked
  const fs::path workspace = dir_ / "new" / "workspace";
  store_set("setup.workspace_dir", workspace.string());
  // Something stands at the cache folder's name, but no probe file can be written into it (a
  // file there: whoever runs the test, root included).
  const fs::path cache = dir_ / "cache" / "com.brelm.agent-desktop-client";
  fs::create_directories(cache.parent_path());
  std::ofstream(cache) << "not a folder";
  // Node.js in ~/.local/bin; uv nowhere; the MCP proxy on the search path.
  write_program(dir_ / ".local" / "bin" / "node", "#!/bin/sh\n");
  write_program(dir_ / "pathbin" / "mcp-proxy", "#!/bin/sh\n");
  set_env("PATH", (dir_ / "pathbin").string());

  auto r = call("preflight_check");
  ASSERT_TRUE(r.has_value()) << r.error();
  const auto& checks = (*r)["checks"];
  Strings ids;
  for (const auto& c : checks) ids.push_back(c["id"]);
  EXPECT_EQ(ids, (Strings{"port_" + std::to_string(taken.port), "port_" + std::to_string(free_port.port), "port_18099",
                          "dir_工作区", "dir_日志", "dir_缓存", "dep_node", "dep_uv", "dep_mcp_proxy"}));
  EXPECT_EQ((*r)["passed"], false);

  EXPECT_EQ(checks[0], (PageJson{{"id", "port_" + std::to_string(taken.port)},
                             {"name", "端口 " + std::to_string(taken.port) + " (文件服务)"},
                             {"category", "Network"},
                             {"status", "Fail"},
                             {"message", "端口 " + std::to_string(taken.port) + " 已被占用"},
                             {"fix_hint", "请关闭占用端口 " + std::to_string(taken.port) + " 的进程，或在设置中更换端口"},
                             {"auto_fixable", false}}));
  EXPECT_EQ(checks[1]["status"], "Pass");
  EXPECT_EQ(checks[1]["name"], "端口 " + std::to_string(free_port.port) + " (Agent 服务)");
  EXPECT_EQ(checks[1]["fix_hint"], nullptr);

  EXPECT_EQ(checks[3]["status"], "Pass");
  EXPECT_EQ(checks[3]["message"], "工作区 目录已创建");
  EXPECT_TRUE(fs::is_directory(workspace));
  EXPECT_EQ(checks[4]["message"], "日志 目录已创建");
  EXPECT_EQ(checks[5]["status"], "Fail");
  EXPECT_EQ(checks[5]["category"], "Directory");
  EXPECT_EQ(checks[5]["fix_hint"], "请检查目录权限: chmod 755 " + cache.string());

  EXPECT_EQ(checks[6]["status"], "Pass");
  EXPECT_EQ(checks[6]["message"], "Node.js 已安装");
  EXPECT_EQ(checks[7], (PageJson{{"id", "dep_uv"},
                             {"name", "uv (Python)"},
                             {"category", "Dependency"},
                             {"status", "Warn"},
                             {"message", "uv 未安装，将在下一步自动安装"},
                             {"fix_hint", "将在依赖安装阶段自动安装"},
                             {"auto_fixable", false}}));
  EXPECT_EQ(checks[8]["message"], "MCP Proxy 已安装");

  // Once the writable folders exist they are probed, and the probe file is removed again.
  fs::remove(cache);
  fs::create_directories(cache);
  store_set("setup.file_server_port", free_port.port);
  Listener other_free(false);
  store_set("setup.mcp_proxy_port", other_free.port);
  auto again = call("preflight_check");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)["checks"][3]["message"], "工作区 目录可写");
  EXPECT_EQ((*again)["checks"][5]["status"], "Pass");
  EXPECT_TRUE(fs::is_empty(workspace));
  EXPECT_TRUE(fs::is_empty(cache));
  EXPECT_EQ((*again)["passed"], true) << "warnings do not fail the check";
}

// The write probe is a file made new under a fresh name and removed again: what stands in the
// folder (an agent works in the workspace; here a user's file linked in under the probe's old
// fixed name) is never opened, truncated, written or removed.
TEST_F(Preflight, TheWriteProbeNeverTouchesWhatStandsInTheFolder) {
  const fs::path workspace = dir_ / "workspace";
  fs::create_directories(workspace);
  store_set("setup.workspace_dir", workspace.string());
  const std::string theirs = "the user's own file\n";
  std::ofstream(dir_ / "users-file") << theirs;
  fs::create_hard_link(dir_ / "users-file", workspace / ".brelm_preflight_test");
  auto r = call("preflight_check");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["checks"][3]["message"], "工作区 目录可写") << (*r)["checks"][3];
  std::ifstream in(dir_ / "users-file");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), theirs);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(workspace)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{".brelm_preflight_test"});
}

TEST_F(Preflight, FixRepairsNothingAndSaysWhatToDo) {
  auto r = call("preflight_fix", {{"checkIds", {"port_60000", "dir_工作区", "dep_node", "other"}}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (PageJson{{{"id", "port_60000"}, {"success", false}, {"message", "此项不支持自动修复"}},
                      {{"id", "dir_工作区"}, {"success", false}, {"message", "目录修复需要通过 preflight_fix 命令传入具体路径"}},
                      {{"id", "dep_node"}, {"success", false}, {"message", "请通过依赖管理页面安装此工具"}},
                      {{"id", "other"}, {"success", false}, {"message", "此项不支持自动修复"}}}));
  EXPECT_EQ(call("preflight_fix", {{"checkIds", json::array()}}).value(), json::array());
}

TEST_F(Preflight, RecordsKeepTheirDocumentedKeyOrder) {
  write_program(dir_ / ".local" / "bin" / "node", "#!/bin/sh\n");
  set_env("PATH", (dir_ / "pathbin").string());
  auto r = call("preflight_check");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(keys_of(*r), (Strings{"passed", "checks"}));
  ASSERT_EQ((*r)["checks"].size(), 9u);
  // Passed checks and warnings alike (a null hint and a text hint).
  for (const auto& c : (*r)["checks"]) {
    EXPECT_EQ(keys_of(c), (Strings{"id", "name", "category", "status", "message", "fix_hint", "auto_fixable"})) << c.dump();
  }
}

}  // namespace
}  // namespace brelm::test
