// The dependency manager's commands on a private search path whose only npm is a fake of our own.
#include "support/command_harness.hpp"
#include "support/fake_npm.hpp"

#include <platform/exec_lookup.hpp>

#include <algorithm>
#include <set>

namespace brelm::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Strings = std::vector<std::string>;

// Fixture that runs the dependency commands against a fake npm which logs each run it gets; the
// process search path is cut down so that no tool of the machine can be found.
class DependencyCommands : public CommandHarness {
 protected:
  void SetUp() override {
    CommandHarness::SetUp();
    const fs::path bin = dir_ / "fakebin";
    const fs::path tools = dir_ / "tools";
    write_program(bin / "npm", kFakeNpm);
    fs::create_directories(tools);
    // Only what the fake uses, so that no tool of the machine is detected or run.
    for (const char* tool : {"mkdir", "rmdir", "sed", "chmod", "sleep"}) {
      // Each real tool is looked up only in the system folders; if one is missing the setup
      // assertion fails and the case stops before any command runs.
      auto real = platform::find_executable(tool, "/usr/bin:/bin");
      ASSERT_TRUE(real) << tool;
      fs::create_symlink(*real, tools / tool);
    }
    log_ = dir_ / "npm.log";
    // PATH is replaced, not extended, so only the fake npm and the linked tools are reachable.
    set_env("PATH", bin.string() + ":" + tools.string());
    // The fake appends one line per run to this file, which runs() reads back.
    set_env("FAKE_NPM_LOG", log_.string());
  }
  // Gives one entry per logged npm run; when npm never ran the log file does not exist, the stream
  // fails and the list is empty.
  Strings runs() const {
    Strings out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Records a failed call with its error text and returns null json, so the case goes on with
  // later checks.
  json ok(const std::string& name, const json& args = json::object()) {
    auto r = call(name, args);
    EXPECT_TRUE(r.has_value()) << name << ": " << (r ? std::string() : r.error());
    return r ? json(*r) : json();
  }
  // Returns the refusal text; if the command succeeded instead, the failure is recorded and an
  // empty string comes back.
  std::string refused(const std::string& name, const json& args) {
    auto r = call(name, args);
    EXPECT_FALSE(r.has_value()) << name << ": " << (r ? r->dump() : std::string());
    return r ? std::string() : r.error();
  }
  fs::path log_;
};

TEST_F(DependencyCommands, ReadsReportTheCatalogue) {
  auto list = ok("dependency_list");
  ASSERT_TRUE(list.is_array());
  std::set<std::string> names;
  for (const auto& item : list) {
    names.insert(item["name"]);
    for (const char* key : {"name", "display_name", "version", "status", "required", "description"}) {
      EXPECT_TRUE(item.contains(key)) << item.dump();
    }
    // The list reports finished checks only, never the in-progress status.
    EXPECT_NE(item["status"], "Checking") << item.dump();
  }
  EXPECT_EQ(names, (std::set<std::string>{"nodejs", "git", "python", "docker", "curl", "jq", "pandoc", "ffmpeg", "cargo",
                                          "npm", "opencode", "@anthropic-ai/claude-code"}));

  auto summary = ok("dependency_summary");
  // The total matches the twelve catalogue names checked above.
  EXPECT_EQ(summary["total"], 12);
  // Counts agree with the list (what is found depends on the machine's fixed install places).
  int ok_items = 0, missing_items = 0;
  for (const auto& item : list) {
    ok_items += item["status"] == "Ok";
    missing_items += item["status"] == "Missing";
  }
  EXPECT_EQ(summary["installed"], ok_items) << list.dump();
  EXPECT_EQ(summary["missing"], missing_items) << list.dump();

  auto node = ok("dependency_check", {{"name", "nodejs"}});
  EXPECT_EQ(node["display_name"], "Node.js");
  EXPECT_EQ(node["description"], "JavaScript 运行时");
  EXPECT_EQ(node["required"], true);
  EXPECT_EQ(node["version"], nullptr);
  // Lookup is case-sensitive: a differently cased name gives null, not an error.
  EXPECT_EQ(ok("dependency_check", {{"name", "NodeJS"}}), json(nullptr));
  EXPECT_EQ(ok("dependency_npm_query_version", {{"name", "npm"}}), json(nullptr));
  EXPECT_EQ(ok("dependency_npm_query_version", {{"name", "no-such-item"}}), json(nullptr));
}

TEST_F(DependencyCommands, InstallAndUninstallTakeOnlyCatalogueTools) {
  EXPECT_EQ(refused("dependency_install", {{"name", "git"}}), "安装失败: 工具不支持安装: git");
  EXPECT_EQ(refused("dependency_npm_install", {{"name", "left-pad"}}), "安装失败: 工具不支持安装: left-pad");
  for (const char* name : {"git", "left-pad", "npm", "--global", "../x"}) {
    EXPECT_EQ(refused("dependency_uninstall", {{"name", name}}), std::string("卸载失败: 工具不支持卸载: ") + name);
  }
  EXPECT_EQ(refused("dependency_npm_reinstall", {{"name", "left-pad"}}), "安装失败: 工具不支持安装: left-pad");
  // None of the refused requests reached npm: the log is still empty.
  EXPECT_TRUE(runs().empty());

  // Uninstalling a catalogue tool runs npm exactly once, globally, with no registry argument.
  EXPECT_EQ(ok("dependency_uninstall", {{"name", "opencode"}}), json(true));
  EXPECT_EQ(runs(), (Strings{"npm [uninstall] [-g] [opencode]"}));
}

TEST_F(DependencyCommands, AFailedReinstallLeavesTheInstalledToolInPlace) {
  set_env("FAKE_INSTALL_MODE", "fail");
  // The fake is told to fail installs, so the reinstall must report an install failure.
  EXPECT_TRUE(refused("dependency_npm_reinstall", {{"name", "opencode"}}).starts_with("安装失败: "));
  // Installed over the existing copy: nothing was removed before the install that failed.
  EXPECT_EQ(runs(), (Strings{"npm [install] [-g] [opencode] [--registry] [https://registry.npmmirror.com/]"}));
}

// The global tools come from the one public registry whatever the settings name: those name where
// the operator's in-app packages are, which need not hold npm, opencode or Claude Code.
TEST_F(DependencyCommands, GlobalToolsIgnoreTheRegistrySettings) {
  // The registry is named in the environment and under both settings keys; none of them may show
  // up on the npm command line.
  set_env("BRELM_NPM_REGISTRY", "http://127.0.0.1:9/env/");
  store_set("setup.npm_registry", "http://127.0.0.1:9/setup/");
  store_set("dependency.npm_registry", "http://127.0.0.1:9/dependency/");
  for (const char* name : {"npm", "opencode", "@anthropic-ai/claude-code"}) {
    SCOPED_TRACE(name);
    // The log is cleared each round so that runs() shows only this tool's commands.
    std::filesystem::remove(log_);
    call("dependency_install", {{"name", name}});
    const Strings seen = runs();
    // Other npm runs may come before the install, so the install line is searched for rather than
    // taken by position.
    const auto install = std::ranges::find_if(seen, [](const std::string& l) { return l.starts_with("npm [install]"); });
    ASSERT_NE(install, seen.end()) << ::testing::PrintToString(seen);
    EXPECT_EQ(*install, "npm [install] [-g] [" + std::string(name) + "] [--registry] [https://registry.npmmirror.com/]");
  }
}

}  // namespace
}  // namespace brelm::test
