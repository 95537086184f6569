// Launch planning on this system: scripts and npm bins run as `node <entry>` on our own node,
// native programs as they are, and nothing through a shell.
#include <brelm_agent_core/services/executable_lookup.hpp>
#include <brelm_agent_core/services/launch_plan.hpp>
#include <brelm_agent_core/services/service_table.hpp>

#include "../support/planted_entries.hpp"
#include "../support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace brelm::brelm_agent_core::services {
namespace {

namespace fs = std::filesystem;

class LaunchPlanFixture : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    node_ = file("runtime/bin/node", "");
    ctx_.env = platform::Environment{{"HOME", (dir_ / "home").string()},
                                     {"XDG_DATA_HOME", (dir_ / "data").string()},
                                     {"PATH", (dir_ / "path").string()},
                                     {"BRELM_NODE_EXE", node_}};
  }

  std::string file(const std::string& rel, const std::string& text) {
    auto p = dir_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    return p.string();
  }
  fs::path app_modules() { return dir_ / "data" / "com.brelm.agent-desktop-client" / "node_modules"; }

  brelm::test::TempDir tmp_{"brelm-launch"};
  fs::path dir_;
  std::string node_;
  LaunchContext ctx_;
};

TEST_F(LaunchPlanFixture, ScriptsAndNpmBinsRunOnOurOwnNode) {
  // A script given directly, whatever the case of its extension.
  auto script = file("srv/server.JS", "");
  EXPECT_EQ(plan_direct_launch(script, {"--a"}, ctx_), (LaunchPlan{node_, {script, "--a"}}));

  // An npm bin link in the private prefix, found by its bare name.
  auto entry = file("data/com.brelm.agent-desktop-client/node_modules/tool/lib/cli.js", "");
  fs::create_directories(app_modules() / ".bin");
  fs::create_symlink("../tool/lib/cli.js", app_modules() / ".bin" / "tool");
  EXPECT_EQ(plan_direct_launch("tool", {"x y"}, ctx_), (LaunchPlan{node_, {entry, "x y"}}));

  // A node-shebang script on PATH.
  auto shebang = file("path/shebang-tool", "#!/usr/bin/env node\nconsole.log(1)\n");
  fs::permissions(shebang, fs::perms::owner_all);
  EXPECT_EQ(plan_direct_launch("shebang-tool", {}, ctx_), (LaunchPlan{node_, {shebang}}));
}

TEST_F(LaunchPlanFixture, PackagesByNameAndTheNativeMcpProxy) {
  // The MCP proxy's native build inside its package.
  auto native = file("data/com.brelm.agent-desktop-client/node_modules/mcp-stdio-proxy/node_modules/.bin_real/mcp-proxy", "");
  EXPECT_EQ(plan_direct_launch("mcp-proxy", {"proxy"}, ctx_), (LaunchPlan{native, {"proxy"}}));

  // The file server's second package name, found in the private prefix by its "bin".
  file("data/com.brelm.agent-desktop-client/node_modules/subapp-deployer/package.json", R"({"bin":"dist/cli.js"})");
  auto cli = file("data/com.brelm.agent-desktop-client/node_modules/subapp-deployer/dist/cli.js", "");
  EXPECT_EQ(plan_direct_launch("brelm-file-server", {"start"}, ctx_), (LaunchPlan{node_, {cli, "start"}}));

  // A program inside some node_modules/.bin whose package sits beside it: the "bin" member
  // named after the package is missing, so the first text member in name order is taken.
  auto program = file("other/node_modules/.bin/tool2", "not a script");
  file("other/node_modules/tool2/package.json", R"({"bin":{"b-tool":"b.js","a-tool":"a.js","c":5}})");
  auto a = file("other/node_modules/tool2/a.js", "");
  EXPECT_EQ(plan_direct_launch(program, {}, ctx_), (LaunchPlan{node_, {a}}));
}

TEST_F(LaunchPlanFixture, NativeProgramsAndMisfitsRunAsGiven) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
      {"/bin/true", {"a"}},            // a native program
      {"tasklist", {}},                // nothing of that name anywhere
      {dir_ / "x" / "tool.exe", {}},   // another extension
  };
  for (auto& [program, args] : cases) EXPECT_EQ(plan_direct_launch(program, args, ctx_), (LaunchPlan{program, args}));

  // A script with no node anywhere: as given, never through a shell.
  ctx_.env.unset("BRELM_NODE_EXE");
  auto script = file("srv/a.mjs", "");
  EXPECT_EQ(plan_direct_launch(script, {}, ctx_), (LaunchPlan{script, {}}));
}

TEST_F(LaunchPlanFixture, PackagesByNameFirstFolderDecides) {
  // The first folder found decides, even when it is broken and a later one is complete.
  fs::create_directories(dir_ / "home/.local/lib/node_modules/pkg");
  file("data/com.brelm.agent-desktop-client/node_modules/pkg/package.json", R"({"bin":"cli.js"})");
  auto private_entry = file("data/com.brelm.agent-desktop-client/node_modules/pkg/cli.js", "");
  EXPECT_FALSE(resolve_npm_package("pkg", ctx_).has_value());
  EXPECT_EQ(resolve_package_entry({"pkg"}, ctx_), private_entry);

  const std::vector<std::pair<std::string, std::optional<std::string>>> manifests{
      {R"({"bin":{"b-tool":"b.js","a-tool":"a.js"}})", "a.js"},  // first member in name order
      {R"({"bin":{"a-tool":5},"main":"main.js"})", "main.js"},     // not a text: "main"
      {R"({"name":"x"})", std::nullopt},                            // no entry point
  };
  for (auto& [manifest, entry] : manifests) {
    file("data/com.brelm.agent-desktop-client/node_modules/p2/package.json", manifest);
    for (auto f : {"a.js", "b.js", "main.js"}) file(std::string("data/com.brelm.agent-desktop-client/node_modules/p2/") + f, "");
    auto r = resolve_npm_package("p2", ctx_);
    if (entry) {
      ASSERT_TRUE(r.has_value()) << manifest;
      EXPECT_EQ(r->entry, (app_modules() / "p2" / *entry).string());
      EXPECT_EQ(r->node, node_);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), "No entry point found in package.json");
    }
  }
}

// Which file of a package runs is one rule for the services' launch, the lookup by name and the
// file server: an entry outside the package is never taken, and a scoped package's command named
// like it wins over the first by name.
TEST_F(LaunchPlanFixture, EveryPackageLookupTakesTheSameEntryInsideThePackage) {
  const fs::path modules = app_modules();
  file("data/com.brelm.agent-desktop-client/node_modules/outside.js", "");
  file("data/com.brelm.agent-desktop-client/node_modules/@scope/x/a.js", "");
  auto scoped = file("data/com.brelm.agent-desktop-client/node_modules/@scope/x/x.js", "");
  file("data/com.brelm.agent-desktop-client/node_modules/@scope/x/package.json", R"({"bin":{"a":"a.js","x":"x.js"}})");
  EXPECT_EQ(read_bin_entry(modules / "@scope" / "x", "@scope/x", ctx_), "x.js");
  EXPECT_EQ(resolve_package_entry({"@scope/x"}, ctx_), scoped);
  auto by_name = resolve_npm_package("@scope/x", ctx_);
  ASSERT_TRUE(by_name.has_value());
  EXPECT_EQ(by_name->entry, scoped);

  for (const char* manifest : {R"({"bin":"../outside.js"})", R"({"bin":{"out":"../outside.js"}})",
                               R"({"bin":"/bin/true"})", R"({"main":"../outside.js"})"}) {
    SCOPED_TRACE(manifest);
    file("data/com.brelm.agent-desktop-client/node_modules/out/package.json", manifest);
    EXPECT_EQ(read_bin_entry(modules / "out", "out", ctx_), std::nullopt);
    EXPECT_EQ(resolve_package_entry({"out"}, ctx_), std::nullopt);
    EXPECT_FALSE(resolve_npm_package("out", ctx_).has_value());
  }
  file("data/com.brelm.agent-desktop-client/node_modules/brelm-file-server/package.json", R"({"bin":"../outside.js"})");
  const dependencies::RuntimeLocations at{dir_ / "nowhere", dir_ / "nowhere", dir_ / "nowhere"};
  EXPECT_FALSE(file_server_binary_path(at, modules.parent_path()).has_value());
}

TEST_F(LaunchPlanFixture, NodeLookups) {
  // BRELM_NODE_EXE that does not exist is skipped for the user's local node.
  ctx_.env.set("BRELM_NODE_EXE", (dir_ / "missing").string());
  auto local = file("home/.local/bin/node", "");
  EXPECT_EQ(resolve_launch_node_exe(ctx_), local);

  // The MCP proxy's node folder: the first runtime entry that holds node, trimmed.
  auto with_node = (dir_ / "rt2").string();
  file("rt2/node", "");
  ctx_.env.set("BRELM_APP_RUNTIME_PATH", " " + (dir_ / "rt1").string() + " :: " + with_node + " ");
  EXPECT_EQ(resolve_node_exe(ctx_), with_node);
  ctx_.env.unset("BRELM_APP_RUNTIME_PATH");
  EXPECT_EQ(resolve_node_exe(ctx_), (dir_ / "home" / ".local" / "bin").string());
}

// The service lookups read manifests, .bin targets and the file server's program: whatever another
// process left there answers at once (a FIFO package.json once held file_server_start, then every
// service command and the exit), reads at most a manifest's bound or a program's head, and counts
// as nothing found. The private prefix is the program's own: a link in place of a package.json
// there is refused, by every lookup as by the installer. A program is the user's: a link to it is
// followed (npm's .bin entries are links), but only to a regular file.
TEST_F(LaunchPlanFixture, ServiceLookupsAnswerAtOnceWhateverStandsAtTheirFiles) {
  using namespace std::chrono_literals;
  using test::Planted;
  const fs::path package = app_modules() / "brelm-file-server";
  const fs::path manifest = package / "package.json";
  file((package / "cli.js").lexically_relative(dir_).string(), "");
  const fs::path app_data = app_modules().parent_path();
  const dependencies::RuntimeLocations at{dir_ / "nowhere", dir_ / "nowhere", dir_ / "nowhere"};
  const fs::path program = dir_ / "bin" / "brelm-file-server";
  for (const auto& row : test::planted_rows()) {
    SCOPED_TRACE(row.what);
    test::plant(manifest, row.kind);
    if (row.kind == Planted::LinkToOtherFile) file(manifest.string() + ".planted-target", R"({"bin":"cli.js"})");
    const bool link_followed = row.kind == Planted::LinkToOtherFile;

    auto bin = test::answers_within([&] { return read_bin_entry(package, "brelm-file-server", ctx_); }, 30s, manifest);
    EXPECT_EQ(bin, std::nullopt);
    auto by_name = test::answers_within([&] { return resolve_npm_package("brelm-file-server", ctx_); }, 30s, manifest);
    ASSERT_FALSE(by_name.has_value());
    EXPECT_FALSE(by_name.error().empty());
    if (row.kind == Planted::LinkToOtherFile) {
      EXPECT_NE(by_name.error().find("符号链接"), std::string::npos) << by_name.error();
    }
    auto server = test::answers_within([&] { return file_server_binary_path(at, app_data); }, 30s, manifest);
    ASSERT_FALSE(server.has_value());
    EXPECT_NE(server.error().find("brelm-file-server"), std::string::npos) << server.error();
    test::expect_target_untouched(manifest, row.kind, R"({"bin":"cli.js"})");

    // The program itself: only its head is read, whatever its size.
    test::plant(program, row.kind);
    if (row.kind == Planted::LinkToOtherFile) file(program.string() + ".planted-target", "#!/bin/sh\nexec x\n");
    EXPECT_EQ(test::answers_within([&] { return refuse_file_server_launch(program.string(), platform::real_file_system(), ctx_.env); },
                                   30s, program),
              link_followed);
    EXPECT_EQ(test::answers_within([&] { return npm_bin_entry(program, ctx_); }, 30s, program), std::nullopt);
    test::expect_target_untouched(program, row.kind, "#!/bin/sh\nexec x\n");
  }
  // The origin is the folder's, not the reader's: the same link in the user's own npm folder is
  // followed.
  const fs::path users = dir_ / "home" / ".local" / "lib" / "node_modules" / "users-tool";
  file((users / "cli.js").lexically_relative(dir_).string(), "");
  test::plant(users / "package.json", Planted::LinkToOtherFile);
  file((users / "package.json.planted-target").lexically_relative(dir_).string(), R"({"bin":"cli.js"})");
  EXPECT_EQ(read_bin_entry(users, "users-tool", ctx_), "cli.js");
  auto by_name = resolve_npm_package("users-tool", ctx_);
  ASSERT_TRUE(by_name.has_value()) << by_name.error();
  EXPECT_EQ(by_name->entry, (users / "cli.js").string());

  // A 1 GiB program whose first line runs node is found by its head alone.
  file(program.lexically_relative(dir_).string(), "#!/usr/bin/env node\n");
  fs::resize_file(program, std::uintmax_t{1} << 30);
  EXPECT_EQ(test::answers_within([&] { return npm_bin_entry(program, ctx_); }, 30s, program), program.string());
  EXPECT_FALSE(test::answers_within([&] { return refuse_file_server_launch(program.string(), platform::real_file_system(), ctx_.env); },
                                    30s, program));
}

}  // namespace
}  // namespace brelm::brelm_agent_core::services
