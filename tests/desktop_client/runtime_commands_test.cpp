// Detection and automatic installation of the bundled Node.js and uv, with small programs of our
// own in their places.
#include "support/command_harness.hpp"
#include "support/fake_npm.hpp"

namespace brelm::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class RuntimeCommands : public CommandHarness {
 protected:
  fs::path node_dir() { return dir_ / "res" / "resources" / "node"; }
  fs::path uv_exe() { return dir_ / "res" / "resources" / "uv" / "bin" / "uv"; }
  // HOME is the test's folder.
  std::string uv_nowhere() {
    return "未找到 uv，已查找: " + uv_exe().parent_path().string() + "、" + (dir_ / ".local" / "bin").string() + "、" +
           (dir_ / ".cargo" / "bin").string() + "、PATH";
  }
  void node_prints(const std::string& out, int code = 0) {
    write_program(node_dir() / "bin" / "node", "#!/bin/sh\nprintf '" + out + "'\nexit " + std::to_string(code) + "\n");
  }
  void uv_prints(const std::string& out, const std::string& err = "", int code = 0) {
    write_program(uv_exe(), "#!/bin/sh\nprintf '" + out + "'\nprintf '" + err + "' >&2\nexit " +
                                std::to_string(code) + "\n");
  }
  json ok(const std::string& name) {
    auto r = call(name);
    EXPECT_TRUE(r.has_value()) << (r ? std::string() : r.error());
    return r ? json(*r) : json();
  }
};

json detected(bool installed, json version, bool meets, json error = nullptr) {
  return {{"installed", installed}, {"version", version}, {"meetsRequirement", meets}, {"error", error}};
}
json installed(json version, json error) {
  return {{"success", error.is_null()}, {"version", version}, {"error", error}};
}

TEST_F(RuntimeCommands, NodeDetectionAndInstallation) {
  struct Case {
    std::string output;
    int code;
    json detect;
    json install;
  };
  const std::vector<Case> cases{
      {"v22.14.0\\n", 0, detected(true, "22.14.0", true), installed("22.14.0", nullptr)},
      {"v22.0.0", 0, detected(true, "22.0.0", true), installed("22.0.0", nullptr)},
      {"v20.11.1\\n", 0, detected(true, "20.11.1", false), installed("20.11.1", nullptr)},
      {"", 1, detected(false, nullptr, false), installed(nullptr, "安装失败: 执行命令失败: node --version failed")},
  };
  for (const auto& c : cases) {
    node_prints(c.output, c.code);
    EXPECT_EQ(ok("dependency_node_detect"), c.detect) << c.output;
    EXPECT_EQ(ok("node_install_auto"), c.install) << c.output;
  }

  fs::remove(node_dir() / "bin" / "node");
  EXPECT_EQ(ok("dependency_node_detect"), detected(false, nullptr, false));
  EXPECT_EQ(ok("node_install_auto"),
            installed(nullptr, "安装失败: 安装失败: 打包的 Node.js 二进制文件不存在: " +
                                   (node_dir() / "bin" / "node").string()));

  fs::remove_all(node_dir());
  EXPECT_EQ(ok("node_install_auto"), installed(nullptr, "Node.js 资源文件未找到: " + node_dir().string()));
}

// Started in a folder that holds resources/node with node and npm in it: neither is run nor
// taken, whether or not the installed resource folder has a runtime.
TEST_F(RuntimeCommands, ARuntimePlantedInTheWorkingDirectoryIsNeverUsed) {
  const fs::path planted = dir_ / "planted";
  const fs::path marker = dir_ / "planted-ran";
  for (const char* name : {"node", "npm", "npx"}) {
    write_program(planted / "resources" / "node" / "bin" / name,
                  "#!/bin/sh\necho ran >> '" + marker.string() + "'\necho v22.14.0\n");
  }
  write_program(planted / "resources" / "uv" / "bin" / "uv", "#!/bin/sh\necho ran >> '" + marker.string() +
                                                                   "'\necho 'uv 0.5.11'\n");
  const fs::path before = fs::current_path();
  fs::current_path(planted);
  struct Back {
    fs::path to;
    ~Back() { fs::current_path(to); }
  } back{before};

  EXPECT_EQ(ok("dependency_node_detect"), detected(false, nullptr, false));
  EXPECT_EQ(ok("dependency_uv_detect"), detected(false, nullptr, false));
  EXPECT_EQ(ok("node_install_auto"), installed(nullptr, "Node.js 资源文件未找到: " + node_dir().string()));
  EXPECT_EQ(ok("uv_install_auto"), installed(nullptr, uv_nowhere()));

  node_prints("v22.14.0\\n");  // the installed runtime is the one used
  EXPECT_EQ(ok("node_install_auto"), installed("22.14.0", nullptr));
  EXPECT_FALSE(fs::exists(marker)) << "a planted program ran";
}

TEST_F(RuntimeCommands, UvDetectionAndInstallation) {
  struct Case {
    std::string out, err;
    int code;
    json detect;
    json install;
  };
  const std::vector<Case> cases{
      {"uv 0.5.11 (abc 2024-12-01)\\n", "", 0, detected(true, "0.5.11", true), installed("0.5.11", nullptr)},
      {"uv 0.4.30 (x)\\n", "", 0, detected(true, "0.4.30", false), installed("0.4.30", nullptr)},
      {"0.5.0\\n", "", 0, detected(false, nullptr, false), installed("0.5.0", nullptr)},
      {"", "error: boom\\n", 2, detected(false, nullptr, false), installed(nullptr, "获取版本失败: error: boom\n")},
  };
  for (const auto& c : cases) {
    uv_prints(c.out, c.err, c.code);
    EXPECT_EQ(ok("dependency_uv_detect"), c.detect) << c.out;
    EXPECT_EQ(ok("uv_install_auto"), c.install) << c.out;
  }
  fs::remove(uv_exe());
  EXPECT_EQ(ok("dependency_uv_detect"), detected(false, nullptr, false));
  EXPECT_EQ(ok("uv_install_auto"), installed(nullptr, uv_nowhere()));
}

// A runtime that never answers --version is there, but silent: detection says it did not answer
// (never "not installed", which would send the user to install it), and the installation's
// verification says it timed out. The probe's limit is made short for the test.
TEST_F(RuntimeCommands, ARuntimeThatNeverAnswersIsSaidToBeSilent) {
  ctx_->detection.probe_limit = std::chrono::seconds(1);
  write_program(uv_exe(), "#!/bin/sh\nexec sleep 600\n");
  write_program(node_dir() / "bin" / "node", "#!/bin/sh\nexec sleep 600\n");
  EXPECT_EQ(ok("dependency_uv_detect"),
            detected(false, nullptr, false, "未响应: " + uv_exe().string() + " 在 1 秒内没有回答 --version"));
  EXPECT_EQ(ok("uv_install_auto"), installed(nullptr, "执行失败: 超时(1s)"));
  const fs::path node = node_dir() / "bin" / "node";
  EXPECT_EQ(ok("dependency_node_detect"),
            detected(false, nullptr, false, "未响应: " + node.string() + " 在 1 秒内没有回答 --version"));
  EXPECT_EQ(ok("node_install_auto"), installed(nullptr, "安装失败: 执行命令失败: 超时(1s)"));
}

// No uv is packaged here: the one the user installed serves, with the same minimum. It is looked
// for where uv's own installer puts it (~/.local/bin, then ~/.cargo/bin, neither of which need be
// on PATH), then on the inherited PATH; a packaged one still comes first. Without any, the failure
// names every place looked in.
TEST_F(RuntimeCommands, WithoutAPackagedUvTheUsersOwnServes) {
  const fs::path local = dir_ / ".local" / "bin";  // HOME is the test's folder
  const fs::path cargo = dir_ / ".cargo" / "bin";
  const fs::path on_path = dir_ / "user-bin";
  set_env("PATH", on_path.string() + ":/usr/bin:/bin");
  const std::string nowhere = uv_nowhere();
  struct Case {
    std::vector<std::pair<fs::path, std::string>> uvs;  // folder, what its uv prints
    json detect;
    json install;
  };
  const std::vector<Case> cases{
      {{{local, "uv 0.6.2 (x86_64-unknown-linux-gnu)\\n"}}, detected(true, "0.6.2", true), installed("0.6.2", nullptr)},
      {{{cargo, "uv 0.4.0\\n"}}, detected(true, "0.4.0", false), installed("0.4.0", nullptr)},
      {{{on_path, "uv 0.5.1\\n"}}, detected(true, "0.5.1", true), installed("0.5.1", nullptr)},
      {{{local, "uv 0.7.0"}, {cargo, "uv 0.6.0"}, {on_path, "uv 0.5.1"}}, detected(true, "0.7.0", true),
       installed("0.7.0", nullptr)},
      {{{cargo, "uv 0.6.0"}, {on_path, "uv 0.5.1"}}, detected(true, "0.6.0", true), installed("0.6.0", nullptr)},
      {{}, detected(false, nullptr, false), installed(nullptr, nowhere)},
  };
  for (const auto& c : cases) {
    for (const auto& folder : {local, cargo, on_path}) fs::remove(folder / "uv");
    std::string where;
    for (const auto& [folder, out] : c.uvs) {
      write_program(folder / "uv", "#!/bin/sh\nprintf '" + out + "'\n");
      where += folder.string() + " ";
    }
    EXPECT_EQ(ok("dependency_uv_detect"), c.detect) << where;
    EXPECT_EQ(ok("uv_install_auto"), c.install) << where;
  }

  write_program(local / "uv", "#!/bin/sh\nprintf 'uv 0.6.0'\n");
  uv_prints("uv 0.5.11\\n");
  EXPECT_EQ(ok("dependency_uv_detect"), detected(true, "0.5.11", true));
  fs::remove(uv_exe());
  fs::remove(local / "uv");
  // A relative entry would mean the working directory: it is not searched.
  write_program(on_path / "uv", "#!/bin/sh\nprintf 'uv 0.6.0'\n");
  set_env("PATH", fs::relative(on_path).string() + ":/usr/bin:/bin");
  EXPECT_EQ(ok("dependency_uv_detect"), detected(false, nullptr, false));
  EXPECT_EQ(ok("uv_install_auto"), installed(nullptr, nowhere));
}

TEST_F(RuntimeCommands, AnUnknownResourceFolderRejectsTheCalls) {
  ctx_->runtime.resource_dir.clear();
  for (const char* name : {"dependency_node_detect", "dependency_uv_detect", "node_install_auto", "uv_install_auto"}) {
    auto r = call(name);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().rfind("获取资源目录失败: ", 0), 0u) << r.error();
  }
}

}  // namespace
}  // namespace brelm::test
