#include "../support/temp_dir.hpp"
#include <brelm_agent_core/dependencies/path_env.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;
using namespace brelm::brelm_agent_core::dependencies;
using brelm::platform::Environment;

namespace {

// A tree of tool folders: each tool is an executable file.
class PathEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
  }

  std::string tool(const std::string& dir, const std::string& name) {
    auto d = root_ / dir;
    fs::create_directories(d);
    std::ofstream(d / name) << "#!/bin/sh\n";
    fs::permissions(d / name, fs::perms::owner_all);
    return d.string();
  }
  std::string dir(const std::string& rel) { return (root_ / rel).string(); }

  brelm::test::TempDir tmp_{"brelm-pathenv"};
  fs::path root_;
};

TEST_F(PathEnv, ComposedPathPutsRuntimeDirsThenToolsThenTheUsersOwnEntries) {
  auto py = tool("py/bin", "python3");
  tool("py/bin", "go");  // same folder as python3: listed once, at python's place
  auto node = tool("node/bin", "node");
  auto sys = dir("usr/bin");
  fs::create_directories(sys);

  struct Case {
    const char* title;
    Environment env;
    std::vector<std::string> expected;
  };
  const std::string user_path = sys + "::" + node + ":" + py + ":";
  const std::vector<Case> cases = {
      {"runtime dirs trimmed, blanks and repeats dropped",
       {{"BRELM_APP_RUNTIME_PATH", " /rt/node/bin : :/rt/uv:/rt/node/bin "}, {"PATH", ""}},
       {"/rt/node/bin", "/rt/uv"}},
      {"tools in tool order, then the user's entries once each, never an empty one",
       {{"PATH", user_path}},
       {py, node, sys}},
      {"a runtime dir that also holds a tool keeps its place from the variable",
       {{"BRELM_APP_RUNTIME_PATH", node}, {"PATH", user_path}},
       {node, py, sys}},
      {"the saved original path is the user's path once PATH was replaced",
       {{"BRELM_ORIGINAL_PATH", node}, {"PATH", "/replaced"}},
       {node}},
      {"nothing set gives nothing", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runtime_path_list(c.env), c.expected) << c.title;
    auto joined = runtime_path_entries(c.env);
    EXPECT_FALSE(joined.starts_with(':') || joined.ends_with(':') || joined.find("::") != std::string::npos)
        << c.title << ": " << joined;
  }
}

TEST_F(PathEnv, GitCmdFolderGivesWayToItsBinSiblingOnlyWhenBashIsThere) {
  auto cmd = tool("git/cmd", "git");
  EXPECT_EQ(find_exe_with_where("git", cmd), cmd);
  auto bin = tool("git/bin", "bash");
  EXPECT_EQ(find_exe_with_where("git", cmd), bin);
  EXPECT_EQ(find_exe_with_where("nothing-here", cmd), std::nullopt);
}

TEST_F(PathEnv, UserNpmFolderComesLastOnceAndIsComparedByEntry) {
  const std::string data = dir("data");
  const std::string npm = data + "/npm/bin";
  struct Case {
    const char* title;
    std::string path;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no tool and no runtime dir: the npm folder alone, no leading separator", "", npm},
      {"already an entry: unchanged", "/a:" + npm, "/a:" + npm},
      {"a longer folder containing its text is another entry", npm + "-cache", npm + "-cache:" + npm},
  };
  for (const auto& c : cases) {
    Environment env{{"XDG_DATA_HOME", data}, {"PATH", c.path}};
    EXPECT_EQ(append_appdata_npm(env), c.expected) << c.title;
  }
}

TEST(ChildEnv, OnlyWhitelistedValidVariablesPassInListOrder) {
  Environment env{{"HTTPS_PROXY", "http://proxy:3128"}, {"TMPDIR", "/tmp/u"}, {"API_SECRET", "x"},
                  {"PATH", "/usr/bin"},                 {"LOG_FILTER", "\xff"}};
  EXPECT_EQ(child_env_whitelist(env),
            (EnvPairs{{"TMPDIR", "/tmp/u"}, {"HTTPS_PROXY", "http://proxy:3128"}}));
  EXPECT_TRUE(child_env_whitelist({}).empty());
  for (auto name : child_env_names()) EXPECT_NE(name, "PATH");  // PATH is always composed
}

TEST(StartupPath, KeepsTheOriginalOnlyTheFirstTime) {
  auto first = compose_startup_path(Environment{{"PATH", "/usr/bin:/bin"}});
  EXPECT_EQ(first.original_to_keep, std::optional<std::string>("/usr/bin:/bin"));
  EXPECT_EQ(first.path, "/usr/bin:/bin");
  auto again = compose_startup_path(Environment{{"PATH", "/x"}, {"BRELM_ORIGINAL_PATH", "/usr/bin"}});
  EXPECT_EQ(again.original_to_keep, std::nullopt);
  EXPECT_EQ(again.path, "/usr/bin");
}

TEST(StartupPath, AppliedThroughTheOverlaySoLaterCallsStillSeeTheUsersPath) {
  auto path = apply_startup_path(Environment{{"PATH", "/usr/bin:/bin"}});
  auto now = Environment::capture();
  EXPECT_EQ(now.get("PATH"), path);
  EXPECT_EQ(now.get("BRELM_ORIGINAL_PATH"), std::optional<std::string>("/usr/bin:/bin"));
  // A second application (a restart of the composition) keeps the first original.
  apply_startup_path(Environment{{"PATH", "/elsewhere"}, {"BRELM_ORIGINAL_PATH", "/usr/bin:/bin"}});
  EXPECT_EQ(Environment::capture().get("BRELM_ORIGINAL_PATH"), std::optional<std::string>("/usr/bin:/bin"));
}

TEST(LogsDir, FollowsTheStateHome) {
  EXPECT_EQ(app_logs_dir(Environment{{"XDG_STATE_HOME", "/s"}}), fs::path("/s/brelm-agent/logs"));
}

}  // namespace
