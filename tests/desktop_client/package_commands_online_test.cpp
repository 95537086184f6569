// The private npm prefix commands against the public npm registry.
#include "support/command_harness.hpp"

#include <platform/exec_lookup.hpp>

#include <filesystem>

namespace brelm::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The machine's own Node.js and npm stand in for the bundled runtime, against the public
// registry with pinned small packages.
class RealNpm : public CommandHarness {
 protected:
  // Skips rather than fails on a machine without Node.js and npm, so the test needs only the
  // machine's runtime and network.
  void SetUp() override {
    CommandHarness::SetUp();
    auto node = platform::find_executable("node", "/usr/local/bin:/usr/bin:/bin");
    if (!node) GTEST_SKIP() << "no node on this machine";
    // Resolving links first gives the install root: bin/node's parent's parent, under which npm's
    // entry script is looked for.
    const fs::path runtime = fs::canonical(*node).parent_path().parent_path();
    if (!fs::exists(runtime / "lib" / "node_modules" / "npm" / "bin" / "npm-cli.js")) GTEST_SKIP() << "no npm beside node";
    fs::create_directories(dir_ / "res" / "resources");
    // Links that root where the program looks for its bundled runtime.
    fs::create_directory_symlink(runtime, dir_ / "res" / "resources" / "node");
    set_env("BRELM_NPM_REGISTRY", "https://registry.npmjs.org/");
  }
  fs::path prefix() { return dir_ / "data" / "com.brelm.agent-desktop-client"; }
};

TEST_F(RealNpm, InstallsAndUpdatesAPinnedPackageInThePrivatePrefix) {
  // A pinned spec answers its own version; an unknown package answers null rather than an error.
  EXPECT_EQ(ok(call("dependency_local_check_latest", {{"packageName", "is-number@7.0.0"}})), json("7.0.0"));
  EXPECT_EQ(ok(call("dependency_local_check_latest", {{"packageName", "brelm-no-such-package-zz9"}})), json(nullptr));

  auto first = ok(call("dependency_local_install", {{"packageName", "is-number@6.0.0"}}));
  EXPECT_EQ(first, (json{{"success", true}, {"version", "6.0.0"}, {"binPath", nullptr}, {"error", nullptr}}));
  // A second install of a newer pin replaces the first in the same prefix.
  auto second = ok(call("dependency_local_install", {{"packageName", "is-number@7.0.0"}}));
  EXPECT_EQ(second["success"], true) << second.dump();
  EXPECT_EQ(second["version"], "7.0.0");
  EXPECT_EQ(ok(call("dependency_local_check", {{"packageName", "is-number"}})),
            (json{{"installed", true}, {"version", "7.0.0"}, {"binPath", nullptr}, {"bundled", false}}));
  // The install goes through a tarball cached as name-version.tgz, and leaves the prefix's own
  // manifest behind.
  EXPECT_TRUE(fs::exists(dir_ / "cache" / "com.brelm.agent-desktop-client" / "npm-tarballs" / "is-number-7.0.0.tgz"));
  EXPECT_TRUE(fs::exists(prefix() / "package.json"));
}

}  // namespace
}  // namespace brelm::test
