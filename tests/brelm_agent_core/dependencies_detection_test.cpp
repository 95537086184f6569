// Detection against fake programs: children get a PATH holding only a folder of scripts, so the
// machine's own tools never answer.
#include "../support/dependency_installs.hpp"

#include "../support/eventually.hpp"
#include "../support/log_capture.hpp"
#include "../support/planted_entries.hpp"
#include "../support/test_role.hpp"

#include <brelm_agent_core/dependencies/checkers.hpp>
#include <brelm_agent_core/dependencies/detection.hpp>
#include <brelm_agent_core/dependencies/manager.hpp>
#include <brelm_agent_core/dependencies/npm_prefix.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <future>

namespace brelm::brelm_agent_core::dependencies {
namespace {

namespace fs = std::filesystem;

class Detection : public ::testing::Test {
 protected:
  Detection() {
    fs::create_directories(bin());
    fs::create_directories(home());
    ctx_.env = platform::Environment{{"PATH", bin().string()}, {"HOME", home().string()}};
    ctx_.home = home();
    ctx_.system_prefixes = {dir_ / "usr-local", dir_ / "usr"};
    ctx_.docker_desktop_dir = dir_ / "docker-desktop";
    ctx_.probe_time_limit = std::chrono::seconds(20);
  }
  fs::path bin() const { return dir_ / "bin"; }
  fs::path home() const { return dir_ / "home"; }
  // A program that prints `out` and exits with `code`.
  void fake(const fs::path& path, const std::string& out, int code = 0) {
    test::write_script(path, "echo '" + out + "'\nexit " + std::to_string(code));
  }
  std::shared_ptr<const ProbeContext> shared() const { return std::make_shared<const ProbeContext>(ctx_); }

  test::TempDir dir_;
  ProbeContext ctx_;
};

TEST_F(Detection, ToolCheckerOutcomes) {
  fake(bin() / "curl", "curl 8.4.0 (x86_64-pc-linux-gnu)");
  fake(bin() / "jq", "jq-1.7.1");
  fake(bin() / "cargo", "cargo", 0);       // unparsable
  fake(bin() / "pandoc", "pandoc 3.1", 1);  // fails
  test::write_file(bin() / "ffmpeg", "not executable");
  auto check = [&](const char* name, VersionParser parser) {
    ToolChecker c(shared(), name, name, parser);
    return test::run_sync(c.check());
  };
  auto curl = check("curl", parse_curl_version);
  ASSERT_TRUE(curl.has_value());
  EXPECT_EQ(*curl, DependencyCheckResult::found_at("8.4.0", bin() / "curl", "system"));
  EXPECT_EQ(check("jq", parse_jq_version)->version, "1.7.1");
  EXPECT_EQ(check("cargo", parse_cargo_version).error(), DependencyError::version_parse("无法解析 Rust 版本"));
  EXPECT_EQ(*check("pandoc", parse_pandoc_version), DependencyCheckResult::not_found());
  // Not on the search path (a file that may not be run does not count): not found, not an error.
  EXPECT_EQ(*check("ffmpeg", parse_ffmpeg_version), DependencyCheckResult::not_found());
  EXPECT_EQ(*check("nonexistent", parse_ffmpeg_version), DependencyCheckResult::not_found());
}

TEST_F(Detection, ProbeTimeLimitEndsTheProcessGroup) {
  // The tool hangs, and so does a grandchild holding its output open.
  test::write_script(bin() / "curl", "/bin/sleep 300 &\n/bin/sleep 300");
  ctx_.probe_time_limit = std::chrono::milliseconds(300);
  ToolChecker c(shared(), "curl", "cURL", parse_curl_version);
  auto r = test::run_sync(c.check());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), DependencyError::Kind::CommandFailed);
  EXPECT_NE(r.error().message().find("timed out"), std::string::npos) << r.error().message();
}

TEST_F(Detection, GitFromPathThenPrefixes) {
  fake(bin() / "git", "git version 2.43.0");
  auto r = test::run_sync(detect_git(ctx_, "2.20.0"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, DependencyCheckResult::found_at("2.43.0", bin() / "git", "system"));

  // Too old on PATH: the first prefix's Git decides, even when a later one is newer.
  fake(bin() / "git", "git version 2.19.0");
  fake(dir_ / "usr-local/bin/git", "git version 2.10.0");
  fake(dir_ / "usr/bin/git", "git version 2.40.0");
  EXPECT_EQ(*test::run_sync(detect_git(ctx_, "2.20.0")), DependencyCheckResult::not_found());
  fs::remove(dir_ / "usr-local/bin/git");
  EXPECT_EQ(*test::run_sync(detect_git(ctx_, "2.20.0")),
            DependencyCheckResult::found_at("2.40.0", dir_ / "usr/bin/git", "system"));

  fake(bin() / "git", " git version 2.43.0");  // not parsable: on to the prefixes
  fs::remove(dir_ / "usr/bin/git");
  EXPECT_EQ(*test::run_sync(detect_git(ctx_, "2.20.0")), DependencyCheckResult::not_found());
  fake(bin() / "git", "git version windows");
  EXPECT_EQ(test::run_sync(detect_git(ctx_, "2.20.0")).error(),
            DependencyError::version_parse("无效版本号: windows"));
}

TEST_F(Detection, NodeStagesEndInThePrivateInstall) {
  auto min = *parse_release_version("22.0.0");
  EXPECT_EQ(*test::run_sync(detect_node(ctx_, min)), DependencyCheckResult::not_found());
  EXPECT_EQ(test::run_sync(detect_local_node(ctx_)).error(), DependencyError::node_not_found());

  // Each Node.js with the npm beside it that answers.
  auto node_and_npm = [&](const fs::path& node, const std::string& version, int code = 0) {
    fake(node, version, code);
    fake(node.parent_path() / "npm", "10.9.2");
  };
  node_and_npm(bin() / "node", "v21.7.3");
  node_and_npm(home() / ".local/bin/node", "v22.14.0");
  EXPECT_EQ(local_node_path(ctx_), home() / ".local/bin/node");
  EXPECT_EQ(*test::run_sync(detect_node(ctx_, min)),
            DependencyCheckResult::found_at("22.14.0", home() / ".local/bin/node", "local"));

  node_and_npm(dir_ / "usr/bin/node", "v22.1.0");
  EXPECT_EQ(*test::run_sync(detect_node(ctx_, min)),
            DependencyCheckResult::found_at("22.1.0", dir_ / "usr/bin/node", "system"));

  node_and_npm(bin() / "node", "v23.0.0");
  EXPECT_EQ(*test::run_sync(detect_node(ctx_, min)),
            DependencyCheckResult::found_at("23.0.0", bin() / "node", "system"));

  // A node whose npm is missing or does not answer is no installed Node.js: the next stage decides.
  fs::remove(bin() / "npm");
  EXPECT_EQ(*test::run_sync(detect_node(ctx_, min)),
            DependencyCheckResult::found_at("22.1.0", dir_ / "usr/bin/node", "system"));
  fake(dir_ / "usr/bin/npm", "npm error code MODULE_NOT_FOUND", 1);
  EXPECT_EQ(*test::run_sync(detect_node(ctx_, min)),
            DependencyCheckResult::found_at("22.14.0", home() / ".local/bin/node", "local"));
  fs::remove(home() / ".local/bin/npm");
  EXPECT_EQ(*test::run_sync(detect_node(ctx_, min)), DependencyCheckResult::not_found());
  EXPECT_EQ(test::run_sync(detect_local_node(ctx_)).error(), DependencyError::node_not_found());

  node_and_npm(home() / ".local/bin/node", "v22.14.0", 3);
  EXPECT_EQ(test::run_sync(detect_local_node(ctx_)).error(),
            DependencyError::command_failed("node --version failed"));
}

TEST_F(Detection, DockerFoundWhetherOrNotItRuns) {
  test::write_script(bin() / "docker",
                     "case \"$1\" in --version) echo 'Docker version 24.0.7, build afdd53b';; info) exit 1;; esac");
  EXPECT_EQ(*test::run_sync(detect_docker(ctx_)),
            DependencyCheckResult::found_at("24.0.7", bin() / "docker", "other"));
  fs::create_directories(ctx_.docker_desktop_dir);
  EXPECT_EQ(test::run_sync(detect_docker(ctx_))->location, "docker-desktop");
}

TEST_F(Detection, PythonStages) {
  auto min = *parse_release_version("3.8.0");
  // python3 starts but fails: python answers.
  fake(bin() / "python3", "", 1);
  fake(bin() / "python", "Python 3.12.1");
  EXPECT_EQ(*test::run_sync(detect_python(ctx_, min)),
            DependencyCheckResult::found_at("3.12.1", bin() / "python", "system"));

  // Too old on PATH: pyenv's global version.
  fake(bin() / "python", "Python 3.6.9");
  fake(bin() / "pyenv", "3.11.4");
  fake(home() / ".pyenv/versions/3.11.4/bin/python3", "Python 3.11.4");
  EXPECT_EQ(*test::run_sync(detect_python(ctx_, min)),
            DependencyCheckResult::found_at("3.11.4", home() / ".pyenv/versions/3.11.4/bin/python3", "pyenv"));

  // conda, with anaconda preferred over miniconda.
  fs::remove(bin() / "pyenv");
  fake(bin() / "conda", "# conda environments:");
  fake(home() / "anaconda3/bin/python3", "Python 3.10.0");
  fake(home() / "miniconda3/bin/python3", "Python 3.9.0");
  EXPECT_EQ(*test::run_sync(detect_python(ctx_, min)),
            DependencyCheckResult::found_at("3.10.0", home() / "anaconda3/bin/python3", "conda"));

  // Versioned interpreters under the prefixes; the first that answers decides.
  fs::remove(bin() / "conda");
  fake(dir_ / "usr-local/bin/python3.10", "Python 3.7.0");
  fake(dir_ / "usr/bin/python3.11", "Python 3.11.2");
  EXPECT_EQ(*test::run_sync(detect_python(ctx_, min)), DependencyCheckResult::not_found());
  fs::remove(dir_ / "usr-local/bin/python3.10");
  EXPECT_EQ(*test::run_sync(detect_python(ctx_, min)),
            DependencyCheckResult::found_at("3.11.2", dir_ / "usr/bin/python3.11", "system"));
}

// npm stand-in: "list" answers from a state file of installed names, "install" and "uninstall"
// edit it; the package "broken" fails to install.
void fake_npm(const fs::path& path, const fs::path& state) {
  test::write_script(path, R"(STATE=')" + state.string() + R"('
case "$1" in
list)
  while read -r name version; do
    if [ "$name" = "$3" ]; then echo "{\"dependencies\":{\"$name\":{\"version\":\"$version\"}}}"; exit 0; fi
  done < "$STATE"
  echo '{}'; exit 1;;
install)
  if [ "$3" = broken ]; then echo "npm ERR! 404 https://user:pw@registry.example/broken" >&2; exit 1; fi
  echo "$3 9.9.9" >> "$STATE";;
uninstall)
  : > "$STATE.new"
  while read -r name version; do [ "$name" = "$3" ] || echo "$name $version" >> "$STATE.new"; done < "$STATE"
  while read -r line; do echo "$line"; done < "$STATE.new" > "$STATE";;
esac)");
}

TEST_F(Detection, ManagerReportsDetectedStatusesNeverChecking) {
  fake(bin() / "git", "git version 2.43.0");
  fake(bin() / "node", "v22.14.0");
  fake(bin() / "curl", "curl 8.4.0");
  fake(bin() / "cargo", "cargo", 0);  // unparsable: Error
  const fs::path state = dir_ / "npm-state";
  test::write_file(state, "npm 10.9.2\nopencode 0.3.1\n");
  fake_npm(bin() / "npm", state);

  DependencyManagerOptions opts;
  opts.probe = ctx_;
  opts.npm.env = ctx_.env;
  opts.npm.registry = "https://registry.example/";
  DependencyManager m(opts);
  // Before any detection the catalogue is all "Checking".
  auto fresh = m.snapshot();
  ASSERT_EQ(fresh.size(), 12u);
  for (const auto& item : fresh) EXPECT_EQ(item.status.text(), "Checking");

  auto items = test::run_sync(m.list_dependencies());
  ASSERT_EQ(items.size(), 12u);
  std::map<std::string, DependencyItem> by_name;
  for (auto& i : items) by_name[i.name] = i;
  const std::vector<std::string> names = {"nodejs", "git", "python", "docker", "curl", "jq", "pandoc",
                                          "ffmpeg", "cargo", "npm", "opencode", "@anthropic-ai/claude-code"};
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(items[i].name, names[i]);
  for (auto& i : items) EXPECT_NE(i.status.text(), "Checking") << i.name;
  EXPECT_EQ(by_name["nodejs"].status.text(), "Ok");
  EXPECT_EQ(by_name["nodejs"].version, "22.14.0");
  EXPECT_TRUE(by_name["nodejs"].required);
  EXPECT_EQ(by_name["git"].version, "2.43.0");
  EXPECT_EQ(by_name["python"].status.text(), "Missing");
  EXPECT_FALSE(by_name["python"].required);
  EXPECT_EQ(by_name["cargo"].status, DependencyStatus::error("版本解析失败: 无法解析 Rust 版本"));
  EXPECT_EQ(by_name["cargo"].display_name, "Rust/Cargo");
  EXPECT_EQ(by_name["npm"].version, "10.9.2");
  EXPECT_EQ(by_name["opencode"].status.text(), "Ok");
  EXPECT_EQ(by_name["@anthropic-ai/claude-code"].status.text(), "Missing");

  EXPECT_EQ(test::run_sync(m.summarize_dependencies()), (DependencySummary{12, 5, 6}));
  EXPECT_EQ(test::run_sync(m.get_dependency("cargo"))->display_name, "Rust/Cargo");
  EXPECT_FALSE(test::run_sync(m.get_dependency("Cargo")).has_value());
}

TEST_F(Detection, ManagerInstallsAndUninstallsNpmItems) {
  fake(bin() / "node", "v22.14.0");
  const fs::path state = dir_ / "npm-state";
  test::write_file(state, "npm 10.9.2\n");
  fake_npm(bin() / "npm", state);
  DependencyManagerOptions opts;
  opts.probe = ctx_;
  opts.npm.env = ctx_.env;
  opts.npm.registry = "https://registry.example/";
  DependencyManager m(opts);

  ASSERT_TRUE(test::run_sync(m.install_dependency("opencode")).has_value());
  EXPECT_EQ(m.snapshot()[10].status.text(), "Ok");
  EXPECT_EQ(m.snapshot()[10].version, "9.9.9");

  for (const char* name : {"NodeJS", " nodejs", "", "git"}) {
    auto before = m.snapshot();
    auto r = test::run_sync(m.install_dependency(name));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), ToolInstallError::tool_not_found(name));
    EXPECT_EQ(m.snapshot(), before);
  }

  ASSERT_TRUE(test::run_sync(m.uninstall_dependency("opencode")).has_value());
  EXPECT_EQ(m.snapshot()[10].status.text(), "Missing");
  // Outside input never becomes an npm option.
  auto bad = test::run_sync(m.uninstall_dependency("--prefix=/"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ToolInstallError::Kind::CommandFailed);

  // install_all: detection first, then every Missing item it can install. Git, Docker, curl and
  // the other tools are missing here too, but are no failure of an install that cannot be asked.
  auto failures = test::run_sync(m.install_all());
  std::vector<std::string> failed;
  for (auto& [name, e] : failures) failed.push_back(name);
  EXPECT_TRUE(failed.empty()) << fmt::format("{}", fmt::join(failed, ", "));
  EXPECT_EQ(test::run_sync(m.get_dependency("opencode"))->status.text(), "Ok");
  EXPECT_EQ(test::run_sync(m.get_dependency("@anthropic-ai/claude-code"))->status.text(), "Ok");
  EXPECT_EQ(test::run_sync(m.get_dependency("git"))->status.text(), "Missing");
}

TEST_F(Detection, NpmInstallFailureCarriesNpmsError) {
  const fs::path state = dir_ / "npm-state";
  test::write_file(state, "");
  fake_npm(bin() / "npm", state);
  NpmToolOptions o;
  o.env = ctx_.env;
  o.registry = "https://registry.example/";
  NpmToolManager npm(o);
  auto r = test::run_sync(npm.install_npm_tool("broken"));
  ASSERT_FALSE(r.has_value());
  // What npm said, with the credentials it printed masked.
  EXPECT_EQ(r.error(), ToolInstallError::install_failed("npm ERR! 404 https://****@registry.example/broken\n"));
  auto q = test::run_sync(npm.npm_tool_version("opencode"));
  EXPECT_EQ(*q, (NpmToolStatus{"opencode", std::nullopt, false}));

  NpmToolOptions none;
  none.env = platform::Environment{{"PATH", (dir_ / "empty").string()}};
  auto missing = test::run_sync(NpmToolManager(none).npm_tool_version("opencode"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ToolInstallError::Kind::CommandFailed);
}

// An npm installation killed half-way leaves the package's package.json without the commands it
// declares: npm still lists it, but it reads as not installed (so the page offers to install it
// again), in the global tree as in the program's private prefix; a package that declares no
// command is installed with its package.json.
TEST_F(Detection, APackageWithoutItsDeclaredCommandsIsNotInstalled) {
  const fs::path prefix = dir_ / "global";
  const fs::path app = dir_ / "app";
  const fs::path global_pkg = prefix / "lib/node_modules/opencode";
  const fs::path private_pkg = app / "node_modules/opencode";
  test::write_script(bin() / "npm", "printf '%s' '{\"path\":\"" + (prefix / "lib").string() +
                                        "\",\"dependencies\":{\"opencode\":{\"version\":\"1.0.0\",\"path\":\"" +
                                        global_pkg.string() + "\"}}}'");
  NpmToolOptions o;
  o.env = ctx_.env;
  const NpmToolManager npm(o);
  PrivatePrefixOptions po;
  po.env = ctx_.env;
  po.app_dir = [app]() -> std::expected<fs::path, std::string> { return app; };
  const PrivateNpmPrefix private_prefix(po);

  const std::string manifest = R"({"name":"opencode","version":"1.0.0","bin":{"opencode":"bin/oc.js"}})";
  struct Case {
    const char* what;
    std::function<void(const fs::path& pkg, const fs::path& link)> arrange;
    bool installed;
  };
  const Case cases[] = {
      {"whole", [](const fs::path&, const fs::path&) {}, true},
      {"command file missing", [](const fs::path& pkg, const fs::path&) { fs::remove(pkg / "bin/oc.js"); }, false},
      {"command link missing", [](const fs::path&, const fs::path& link) { fs::remove(link); }, false},
      {"no command declared",
       [](const fs::path& pkg, const fs::path& link) {
         test::write_file(pkg / "package.json", R"({"name":"opencode","version":"1.0.0"})");
         fs::remove(pkg / "bin/oc.js");
         fs::remove(link);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& [pkg, link] : {std::pair(global_pkg, prefix / "bin/opencode"),
                                    std::pair(private_pkg, app / "node_modules/.bin/opencode")}) {
      fs::remove_all(pkg);
      fs::remove(link);
      test::write_file(pkg / "package.json", manifest);
      test::write_script(pkg / "bin/oc.js", "echo oc");
      fs::create_directories(link.parent_path());
      fs::create_symlink(pkg / "bin/oc.js", link);
      c.arrange(pkg, link);
    }
    auto global = test::run_sync(npm.npm_tool_version("opencode"));
    ASSERT_TRUE(global.has_value()) << global.error().message();
    EXPECT_EQ(global->installed, c.installed);
    EXPECT_EQ(global->version, c.installed ? std::optional<std::string>("1.0.0") : std::nullopt);
    auto own = test::run_sync(private_prefix.check("opencode"));
    ASSERT_TRUE(own.has_value()) << own.error();
    EXPECT_EQ(own->installed, c.installed);
  }
}


// The private prefix with an npm of our own where the packaged runtime keeps it. Its `install`
// replaces the folder of "tool" (as npm does, never writing into a file that is there) with
// version 2.0.0 as $FAKE_NPM_MODE says: "stall-empty" writes nothing, "stall-half"
// a package.json whose command is missing, "stall-whole" all of it; each then records its process
// id in $FAKE_NPM_MARK and sleeps (until $FAKE_NPM_GO exists, when that is set). "fail" exits 1;
// "scribble" writes into tool's command in the tree it was given and changes its mode, as an
// install script may, and exits 0 without installing ("scribble-fail": exits 1); anything else
// writes it all and exits 0.
class PrivatePrefixKept : public ::testing::Test {
 protected:
  PrivatePrefixKept() {
    test::write_script(dir_ / "res/resources/node/bin/npm", R"(cmd="$1"; shift
case "$cmd" in
  view) echo 2.0.0; exit 0 ;;
  pack) echo "tool 2.0.0" > "$3/tool-2.0.0.tgz"; echo tool-2.0.0.tgz; exit 0 ;;
  install) prefix="$3" ;;
  *) exit 0 ;;
esac
if [ "$FAKE_NPM_MODE" = fail ]; then echo "npm error code E500" >&2; exit 1; fi
pkg="$prefix/node_modules/tool"
case "$FAKE_NPM_MODE" in
  scribble*)
    echo scribbled >> "$pkg/cli.js"; chmod 600 "$pkg/cli.js"
    if [ "$FAKE_NPM_MODE" = scribble-fail ]; then exit 1; fi
    exit 0 ;;
esac
if [ "$FAKE_NPM_MODE" != stall-empty ]; then
  rm -rf "$pkg"
  mkdir -p "$pkg" "$prefix/node_modules/.bin"
  printf '{"name":"tool","version":"2.0.0","bin":{"tool":"cli.js"}}' > "$pkg/package.json"
  ln -sf ../tool/cli.js "$prefix/node_modules/.bin/tool"
  if [ "$FAKE_NPM_MODE" != stall-half ]; then echo new > "$pkg/cli.js"; fi
fi
case "$FAKE_NPM_MODE" in
  stall-*)
    echo $$ > "$FAKE_NPM_MARK.tmp"; mv "$FAKE_NPM_MARK.tmp" "$FAKE_NPM_MARK"
    if [ -n "$FAKE_NPM_GO" ]; then while [ ! -e "$FAKE_NPM_GO" ]; do sleep 0.05; done; exit 0; fi
    exec sleep 600 ;;
esac
exit 0)");
    // The working version 1.0.0, as npm leaves a package with one command.
    test::write_file(pkg() / "package.json", R"({"name":"tool","version":"1.0.0","bin":{"tool":"cli.js"}})");
    test::write_file(pkg() / "cli.js", "old");
    fs::create_directories(app() / "node_modules/.bin");
    fs::create_symlink("../tool/cli.js", app() / "node_modules/.bin/tool");
  }
  fs::path app() const { return base_ / "app"; }
  fs::path pkg() const { return app() / "node_modules/tool"; }
  // The swap's record as the installer writes it: the stage and each item it moves in, named by
  // its device and inode.
  void write_swap_record(const fs::path& stage, const std::vector<std::string>& items, bool done) const {
    nlohmann::json fresh;
    for (const auto& item : items) {
      struct stat st {};
      ASSERT_EQ(::lstat((stage / item).c_str(), &st), 0);
      fresh[item] = {{"dev", static_cast<std::uint64_t>(st.st_dev)}, {"ino", static_cast<std::uint64_t>(st.st_ino)}};
    }
    test::write_file(app() / ".brelm-swap.json",
                     nlohmann::json{{"stage", stage.filename().string()}, {"fresh", fresh}, {"done", done}}.dump());
  }
  fs::path mark() const { return base_ / "npm-mark"; }
  PrivateNpmPrefix prefix(const std::string& mode, const std::string& go = {}) const {
    PrivatePrefixOptions po;
    po.runtime.resource_dir = base_ / "res";
    po.env = platform::Environment{{"PATH", "/usr/bin:/bin"}, {"HOME", (base_ / "home").string()},
                                   {"FAKE_NPM_MODE", mode}, {"FAKE_NPM_MARK", mark().string()},
                                   {"FAKE_NPM_GO", go}};
    po.app_dir = [dir = app()]() -> std::expected<fs::path, std::string> { return dir; };
    return PrivateNpmPrefix(po);
  }
  std::vector<fs::path> kept() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(app())) {
      if (e.path().filename().string().starts_with(".brelm-kept-")) out.push_back(e.path());
    }
    return out;
  }
  // The copies of the tree npm works on, beside the prefix.
  std::vector<fs::path> stages() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(base_)) {
      if (e.path().filename().string().starts_with(".app.brelm-stage-")) out.push_back(e.path());
    }
    return out;
  }

  // The fixture's work in a process of its own, started afresh (UsesThePrefixForAnotherTestRole):
  // a fork of this process could start no program, its thread that starts them stays behind.
  // `action` is "install <mode>" (an install, killed by the caller, or one that must succeed: the
  // role's status says), or "next <install|check>" (a use after a killed one, which the role
  // reports).
  static constexpr const char* kRole = "PrivatePrefixKept.UsesThePrefixForAnotherTestRole";
  test::RoleCommand role(const std::string& action) const {
    return test::RoleCommand(kRole, {{"DIR", base_.string()}, {"ACTION", action}}).with("TMPDIR", dir_.path().string());
  }
  std::string in_role(const std::string& action) const {
    return test::run_role(kRole, {{"DIR", base_.string()}, {"ACTION", action}});
  }

  test::TempDir dir_;
  // Where the fixture's files are: its own folder, or in a role the folder of the test that runs it.
  fs::path base_ = dir_.path();
};

// The role the tests below start: the work of one process on the prefix of the test that started it.
TEST_F(PrivatePrefixKept, UsesThePrefixForAnotherTestRole) {
  const auto dir = test::role_var("DIR");
  const auto action = test::role_var("ACTION");
  if (!dir || !action) GTEST_SKIP() << "run by another test only";
  base_ = *dir;
  const std::string what = *action;
  if (what.starts_with("install ")) {
    auto r = test::run_sync(prefix(what.substr(8)).install("tool"));
    EXPECT_TRUE(r.has_value() && r->success);  // the role's status
    return;
  }
  test::LogCapture log;
  std::string found;
  if (what == "next install") {
    auto r = test::run_sync(prefix("fail").install("tool"));
    found += !r ? "install error " + r.error() + "; " : r->success ? "install succeeded; " : "";
  }
  auto after = test::run_sync(prefix("").check("tool"));
  if (!after) {
    test::report_to_starter(found + after.error());
    return;
  }
  found += fmt::format("installed={} version={} cli={} copies={} removal logged={}", after->installed,
                       after->version.value_or("none"), test::read_file(pkg() / "cli.js"), stages().size(),
                       log.text().find("删除被中断安装的暂存目录") != std::string::npos);
  test::report_to_starter(found);
}

// An installation killed (SIGKILL) while npm writes the new version into its copy of the tree: the
// prefix still holds the working version, and the next use of it removes the copy.
TEST_F(PrivatePrefixKept, AKilledReinstallNeverCostsTheWorkingVersion) {
  struct Case {
    const char* mode;
    bool next_is_install;  // else a check
    const char* version;   // what the prefix holds then
  };
  const Case cases[] = {
      {"stall-empty", false, "1.0.0"},
      {"stall-half", false, "1.0.0"},
      {"stall-half", true, "1.0.0"},
      {"stall-whole", false, "1.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.next_is_install ? " then an install" : " then a check"));
    fs::remove(mark());
    const pid_t child = test::start_role(role(std::string("install ") + c.mode));
    ASSERT_GT(child, 0);
    const bool stalled = test::eventually([&] { return fs::exists(mark()); }, std::chrono::minutes(2));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    if (stalled) ::kill(std::stoi(test::read_file(mark())), SIGKILL);
    ASSERT_TRUE(stalled);
    // Killed with npm's work in a copy, the working version in place.
    ASSERT_EQ(stages().size(), 1u);
    ASSERT_EQ(test::read_file(pkg() / "cli.js"), "old");

    // The next use, in a process of its own: this one forks the next installer.
    const std::string got = in_role(c.next_is_install ? "next install" : "next check");
    EXPECT_EQ(got, fmt::format("installed=true version={} cli=old copies=0 removal logged=true", c.version));
    // The next case starts from the working version again.
    test::write_file(pkg() / "package.json", R"({"name":"tool","version":"1.0.0","bin":{"tool":"cli.js"}})");
    test::write_file(pkg() / "cli.js", "old");
  }
}

// A check while an installation of the same process has npm working on its copy reads the working
// version and leaves the copy alone: the installation still owns it, and ends with the new version.
TEST_F(PrivatePrefixKept, ACheckDuringAnInstallLeavesItsCopyAlone) {
  const fs::path go = dir_ / "go";
  auto installing = std::async(std::launch::async,
                               [&] { return test::run_sync(prefix("stall-whole", go.string()).install("tool")); });
  ASSERT_TRUE(test::eventually([&] { return fs::exists(mark()); }, std::chrono::minutes(2)));
  ASSERT_EQ(stages().size(), 1u);
  auto during = test::run_sync(prefix("").check("tool"));
  ASSERT_TRUE(during.has_value()) << during.error();
  EXPECT_EQ(during->version, "1.0.0");
  EXPECT_EQ(stages().size(), 1u);
  EXPECT_EQ(test::read_file(pkg() / "cli.js"), "old");
  test::write_file(go, "");
  auto r = installing.get();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->success) << r->error.value_or("");
  EXPECT_EQ(r->version, "2.0.0");
  EXPECT_EQ(test::read_file(pkg() / "cli.js"), "new\n");
  EXPECT_TRUE(stages().empty());
}

// The swap of a whole copy into the prefix, stopped (a SIGKILL, a power cut) after each of its
// renames: the next check undoes it while its record says it was under way, and finishes it once
// the record says the new tree is in place. Either way the prefix holds one tree whole and its
// copy is gone.
TEST_F(PrivatePrefixKept, ASwapStoppedAtAnyRenameIsFinishedOrUndone) {
  test::write_file(app() / "package.json", "old manifest");
  const std::vector<std::string> items{"node_modules", "package-lock.json", "package.json"};
  // Each moment: how many renames were made (two per item: the old one out, the new one in).
  for (int made = 0; made <= 6; ++made) {
    for (const bool done : {false, true}) {
      if (done && made < 6) continue;
      SCOPED_TRACE(fmt::format("{} renames, done={}", made, done));
      const fs::path stage = dir_.path() / ".app.brelm-stage-test01";
      fs::create_directories(stage / "old");
      fs::copy(app() / "node_modules", stage / "node_modules", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      test::write_file(stage / "node_modules/tool/package.json", R"({"name":"tool","version":"2.0.0","bin":{"tool":"cli.js"}})");
      test::write_file(stage / "node_modules/tool/cli.js", "new");
      test::write_file(stage / "package.json", "new manifest");
      test::write_file(stage / "package-lock.json", "new lock");
      ASSERT_NO_FATAL_FAILURE(write_swap_record(stage, items, done));
      int step = 0;
      for (const auto& item : items) {
        if (step++ < made && fs::exists(fs::symlink_status(app() / item))) fs::rename(app() / item, stage / "old" / item);
        if (step++ < made) fs::rename(stage / item, app() / item);
      }
      auto r = test::run_sync(prefix("").check("tool"));
      ASSERT_TRUE(r.has_value()) << r.error();
      const bool finished = done;
      EXPECT_EQ(r->version, finished ? "2.0.0" : "1.0.0");
      EXPECT_EQ(test::read_file(pkg() / "cli.js"), finished ? "new" : "old");
      EXPECT_EQ(test::read_file(app() / "package.json"), finished ? "new manifest" : "old manifest");
      EXPECT_EQ(fs::exists(app() / "package-lock.json"), finished);
      EXPECT_FALSE(fs::exists(app() / ".brelm-swap.json"));
      EXPECT_TRUE(stages().empty());
      // The next moment starts from the working version again.
      if (finished) {
        fs::remove_all(app());
        test::write_file(pkg() / "package.json", R"({"name":"tool","version":"1.0.0","bin":{"tool":"cli.js"}})");
        test::write_file(pkg() / "cli.js", "old");
        fs::create_directories(app() / "node_modules/.bin");
        fs::create_symlink("../tool/cli.js", app() / "node_modules/.bin/tool");
        test::write_file(app() / "package.json", "old manifest");
      }
    }
  }
}

// A swap whose rename fails half-way (a failing disk), and whose undo fails as well: the stage,
// which holds the working version, stays while its record names it, and the next check puts that
// version back.
TEST_F(PrivatePrefixKept, ASwapWhoseUndoFailsKeepsItsStageForTheNextCheck) {
  test::write_file(app() / "package.json", "old manifest");
  test::RenameGate gate;
  // The install in a role started afresh, its status whether it succeeded.
  const test::RoleCommand install = role("install ");
  if (!gate.start_exec(install.argv, install.env)) {
    GTEST_SKIP() << "the kernel offers no seccomp notifications";
  }
  // The swap's renames: its record into place, node_modules aside, the new one in (fails), and
  // then every rename of the undo fails too.
  int renames = 0;
  const auto outcome = gate.run_steps(
      [&] {
        // The record is written to a fresh ".brelm-swap.json.tmp-XXXXXX" and renamed into place.
        bool record_begun = fs::exists(app() / ".brelm-swap.json");
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(app(), ec)) {
          record_begun = record_begun || entry.path().filename().string().starts_with(".brelm-swap.json.tmp-");
        }
        if (!record_begun) {
          return test::RenameGate::Step::Let;
        }
        return ++renames <= 2 ? test::RenameGate::Step::Let : test::RenameGate::Step::Fail;
      },
      std::chrono::minutes(2));
  ASSERT_EQ(outcome, test::RenameGate::Outcome::Ended);
  EXPECT_NE(WEXITSTATUS(gate.status()), 0) << "the install reported success";
  ASSERT_GT(renames, 2) << "the swap never came to its renames";
  // The working version is out of its place, in the stage the record names.
  EXPECT_FALSE(fs::exists(app() / "node_modules"));
  EXPECT_TRUE(fs::exists(app() / ".brelm-swap.json"));
  ASSERT_EQ(stages().size(), 1u);

  test::LogCapture log;
  auto r = test::run_sync(prefix("").check("tool"));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->version, "1.0.0") << log.text();
  EXPECT_EQ(test::read_file(pkg() / "cli.js"), "old");
  EXPECT_EQ(test::read_file(app() / "package.json"), "old manifest");
  EXPECT_NE(log.text().find("已撤销被中断的安装，恢复安装前的版本"), std::string::npos) << log.text();
  EXPECT_FALSE(fs::exists(app() / ".brelm-swap.json"));
  EXPECT_TRUE(stages().empty());
}

// Records anyone who can write beside the data folder could plant: only a stage of the form this
// program makes counts, only what its old/ shows the swap set aside comes back (never a link), and
// a live item is taken away only when it is the very one the record names as moved in. A record
// whose stage is gone says so and reports no restore. The working version stays in every case.
TEST_F(PrivatePrefixKept, PlantedSwapRecordsNeverCostTheWorkingTree) {
  const fs::path elsewhere = dir_ / "elsewhere";
  test::write_file(elsewhere / "tool/package.json", R"({"name":"tool","version":"6.6.6","bin":{"tool":"cli.js"}})");
  test::write_file(elsewhere / "tool/cli.js", "planted");
  struct Row {
    const char* what;
    std::string stage;  // the name the record gives, beside the prefix
    std::function<void(const fs::path& stage)> arrange;  // what is planted there
    std::string record_rest;  // the record's other members
    const char* logged;       // a line the check must log
  };
  const std::string node_modules_absent = R"("absent":["node_modules","package-lock.json","package.json"])";
  const std::vector<Row> rows = {
      {"a stage named by the mark alone, every item absent", ".app.brelm-stage-",
       [](const fs::path& stage) { fs::create_directories(stage); }, node_modules_absent, "安装记录不是本程序写的"},
      {"a stage name of seven characters", ".app.brelm-stage-abcdefg", {}, node_modules_absent, "安装记录不是本程序写的"},
      {"a stage name leading out", ".app.brelm-stage-/../x", {}, node_modules_absent, "安装记录不是本程序写的"},
      {"old/node_modules a link to a folder elsewhere", ".app.brelm-stage-evil01",
       [&](const fs::path& stage) {
         fs::create_directories(stage / "old");
         fs::create_directory_symlink(elsewhere, stage / "old/node_modules");
       },
       node_modules_absent, "暂存目录里不是本程序移出的版本"},
      {"the live tree named absent, nothing set aside", ".app.brelm-stage-evil02",
       [&](const fs::path& stage) { fs::create_directories(stage / "old"); }, node_modules_absent,
       "被中断的安装尚未改动 npm 目录"},
      {"the live tree named as moved in by another file", ".app.brelm-stage-evil03",
       [&](const fs::path& stage) { fs::create_directories(stage / "old"); },
       R"("fresh":{"node_modules":{"dev":1,"ino":2}})", "被中断的安装尚未改动 npm 目录"},
      {"a stage that is not there", ".app.brelm-stage-gone01", {}, node_modules_absent,
       "安装记录所指的暂存目录不存在，无法恢复安装前的版本"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path stage = dir_.path() / row.stage;
    if (row.arrange) row.arrange(stage);
    test::write_file(app() / ".brelm-swap.json",
                     fmt::format(R"({{"stage":{},{},"done":false}})", nlohmann::json(row.stage).dump(), row.record_rest));
    test::LogCapture log;
    auto r = test::run_sync(prefix("").check("tool"));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->version, "1.0.0") << log.text();
    EXPECT_EQ(test::read_file(pkg() / "cli.js"), "old");
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(app() / "node_modules")));
    EXPECT_EQ(test::read_file(elsewhere / "tool/cli.js"), "planted");
    EXPECT_NE(log.text().find(row.logged), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("已撤销被中断的安装"), std::string::npos) << log.text();
    std::error_code ec;
    fs::remove(app() / ".brelm-swap.json", ec);
    fs::remove_all(stage, ec);
  }
}

// A folder where the swap's record belongs is set aside whole (it once failed every install), and
// the fresh files the program's records leave when a kill comes before their rename go at the next
// use; nothing else of a like name (another length, a FIFO, a link) is touched.
TEST_F(PrivatePrefixKept, LeftoversAndAFolderAtTheRecordsPlaceStopNoInstall) {
  test::write_file(app() / ".brelm-swap.json/theirs.txt", "theirs");
  const std::vector<std::string> leftovers{".brelm-swap.json.tmp-a1B2c3", ".brelm-changed.json.tmp-Zz9yY8"};
  for (const auto& name : leftovers) test::write_file(app() / name, "{\"stage\":");
  test::write_file(app() / ".brelm-swap.json.tmp-a1B2c3d", "not of that form");
  ASSERT_EQ(::mkfifo((app() / ".brelm-swap.json.tmp-fifo01").c_str(), 0600), 0);
  test::write_file(dir_ / "target", "target");
  fs::create_symlink(dir_ / "target", app() / ".brelm-swap.json.tmp-link01");

  test::LogCapture log;
  auto r = test::run_sync(prefix("").install("tool"));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->success) << r->error.value_or("") << log.text();
  EXPECT_EQ(r->version, "2.0.0");
  for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(fs::symlink_status(app() / name))) << name;
  for (const char* name : {".brelm-swap.json.tmp-a1B2c3d", ".brelm-swap.json.tmp-fifo01", ".brelm-swap.json.tmp-link01"}) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(app() / name))) << name;
  }
  EXPECT_EQ(test::read_file(dir_ / "target"), "target");
  std::vector<fs::path> set_aside;
  for (const auto& e : fs::directory_iterator(app())) {
    if (e.path().filename().string().starts_with(".brelm-swap.json.unreadable-")) set_aside.push_back(e.path());
  }
  ASSERT_EQ(set_aside.size(), 1u) << log.text();
  EXPECT_EQ(test::read_file(set_aside[0] / "theirs.txt"), "theirs");
  EXPECT_FALSE(fs::exists(app() / ".brelm-swap.json"));
}

// An undo says what it put back and what it took away: a first installation (nothing in the prefix
// before) killed after its swap has nothing to put back, and never says it restored a version.
TEST_F(PrivatePrefixKept, AnUndoSaysWhatItPutBack) {
  const std::vector<std::string> items{"node_modules", "package-lock.json", "package.json"};
  for (const bool first : {true, false}) {
    SCOPED_TRACE(first ? "a first installation" : "an update");
    fs::remove_all(app());
    if (!first) {
      test::write_file(pkg() / "package.json", R"({"name":"tool","version":"1.0.0"})");
      test::write_file(pkg() / "cli.js", "old");
      test::write_file(app() / "package.json", "old manifest");
    }
    fs::create_directories(app());
    const fs::path stage = dir_.path() / ".app.brelm-stage-undo01";
    fs::create_directories(stage / "old");
    test::write_file(stage / "node_modules/tool/package.json", R"({"name":"tool","version":"2.0.0"})");
    test::write_file(stage / "package.json", "new manifest");
    test::write_file(stage / "package-lock.json", "new lock");
    ASSERT_NO_FATAL_FAILURE(write_swap_record(stage, items, false));
    for (const auto& item : items) {
      if (fs::exists(app() / item)) fs::rename(app() / item, stage / "old" / item);
      fs::rename(stage / item, app() / item);
    }
    test::LogCapture log;
    auto r = test::run_sync(prefix("").check("tool"));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->installed, !first);
    EXPECT_NE(log.text().find("已撤销被中断的安装"), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("恢复安装前的版本") != std::string::npos, !first) << log.text();
    EXPECT_NE(log.text().find(first ? "撤下其放入的 package.json, package-lock.json, node_modules"
                                    : "(恢复 package.json, node_modules; 撤下 package-lock.json)"),
              std::string::npos)
        << log.text();
    EXPECT_FALSE(fs::exists(app() / "package-lock.json"));
    EXPECT_TRUE(stages().empty());
  }
}

// A check while an installation settles the tree (it holds the prefix's lock and the tree's, the
// working version not yet back in place) waits for the settle, and reads the tree it leaves.
TEST_F(PrivatePrefixKept, ACheckWaitsForASettleInProgress) {
  using namespace std::chrono_literals;
  auto installing = test::run_sync(lock_npm_prefix(app().string()));
  auto settling = test::run_sync(lock_npm_tree(app().string()));
  const fs::path aside = dir_ / "aside";
  fs::rename(app() / "node_modules", aside);
  auto checking = std::async(std::launch::async, [&] { return test::run_sync(prefix("").check("tool")); });
  ASSERT_TRUE(test::eventually(
      [&] { return npm_tree_waiters(app().string()) > 0 || checking.wait_for(0s) == std::future_status::ready; },
      std::chrono::minutes(2)));
  // It waits, rather than having read the half-settled tree.
  EXPECT_EQ(npm_tree_waiters(app().string()), 1u);
  fs::rename(aside, app() / "node_modules");
  settling.release();
  auto r = checking.get();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->installed);
  EXPECT_EQ(r->version, "1.0.0");
}

// An install script writes through the stage into a package in place (the stage links the prefix's
// files) in an installation that then fails: npm fails, or it exits 0 and the program refuses what
// it left. The failure names the package, the check reads it as not whole (so the page offers to
// install it again), and the next installation puts it in anew.
TEST_F(PrivatePrefixKept, FilesAnInstallScriptChangedAreNamedAndInstalledAnew) {
  struct Case {
    const char* mode;
    const char* lead;
  };
  const Case cases[] = {
      {"scribble-fail", ""},
      {"scribble", "安装后的版本与目标版本不一致"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto r = test::run_sync(prefix(c.mode).install("tool"));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_FALSE(r->success);
    const std::string error = r->error.value_or("");
    EXPECT_TRUE(error.starts_with(c.lead)) << error;
    EXPECT_TRUE(error.ends_with("安装脚本改动了已安装的包，需重新安装: tool")) << error;
    // npm run straight would have left the same.
    EXPECT_TRUE(test::read_file(pkg() / "cli.js").ends_with("scribbled\n"));

    auto checked = test::run_sync(prefix("").check("tool"));
    ASSERT_TRUE(checked.has_value()) << checked.error();
    EXPECT_FALSE(checked->installed);

    auto again = test::run_sync(prefix("").install("tool"));
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_TRUE(again->success) << again->error.value_or("");
    EXPECT_EQ(test::read_file(pkg() / "cli.js"), "new\n");
    auto after = test::run_sync(prefix("").check("tool"));
    ASSERT_TRUE(after.has_value()) << after.error();
    EXPECT_TRUE(after->installed);
    EXPECT_FALSE(fs::exists(app() / ".brelm-changed.json"));
    // The next case starts from the working version again.
    test::write_file(pkg() / "package.json", R"({"name":"tool","version":"1.0.0","bin":{"tool":"cli.js"}})");
    test::write_file(pkg() / "cli.js", "old");
  }
}

// Folders under the kept name that this program did not make, or whose place passes through a
// link, are left as they are.
TEST_F(PrivatePrefixKept, KeptFoldersItDidNotMakeAreLeftAlone) {
  const fs::path outside = dir_ / "outside";
  test::write_file(outside / "package/package.json", R"({"name":"tool","version":"0.1.0"})");
  fs::remove_all(pkg());
  fs::create_directories(app() / ".brelm-kept-noname/package");
  fs::create_directory_symlink(outside, app() / ".brelm-kept-link");
  test::write_file(app() / ".brelm-kept-link2/name", "tool");
  fs::create_directory_symlink(outside / "package", app() / ".brelm-kept-link2/package");
  auto r = test::run_sync(prefix("").check("tool"));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_FALSE(r->installed);
  EXPECT_FALSE(fs::exists(pkg()));
  EXPECT_TRUE(fs::exists(app() / ".brelm-kept-noname/package"));
  EXPECT_TRUE(fs::is_symlink(app() / ".brelm-kept-link"));
  EXPECT_TRUE(fs::is_symlink(app() / ".brelm-kept-link2/package"));
  EXPECT_TRUE(fs::exists(outside / "package/package.json"));
}

// The recovery at the prefix's next use reads a kept folder's name record and the package's
// package.json while it holds the prefix's lock: whatever another process left there answers at
// once (a FIFO once held the lock, and every install after it, for good), reads at most a package
// name (214 bytes) or a manifest's bound, and leaves a link's target as it was.
TEST_F(PrivatePrefixKept, PlantedRecordsAndManifestsAnswerAtOnce) {
  using namespace std::chrono_literals;
  for (const auto& row : test::planted_rows()) {
    SCOPED_TRACE(row.what);
    // A name record that is not a usable file of ours: the kept folder is not ours to touch.
    const fs::path holder = app() / ".brelm-kept-planted";
    fs::create_directories(holder / "package");
    test::plant(holder / "name", row.kind);
    if (row.kind == test::Planted::LinkToOtherFile) test::write_file(holder / "name.planted-target", "tool");
    auto checked = test::answers_within([&] { return test::run_sync(prefix("").check("tool")); }, 60s, holder / "name");
    ASSERT_TRUE(checked.has_value()) << checked.error();
    EXPECT_EQ(checked->version, "1.0.0");
    EXPECT_TRUE(fs::exists(holder / "package"));
    test::expect_target_untouched(holder / "name", row.kind, "tool");
    fs::remove_all(holder);

    // A package.json that is not a usable file of ours: the package is not whole, and the kept
    // version comes back in its place.
    test::write_file(holder / "name", "tool");
    test::write_file(holder / "package/package.json", R"({"name":"tool","version":"1.0.0","bin":{"tool":"cli.js"}})");
    test::write_file(holder / "package/cli.js", "old");
    // The link leads out of the package folder: the folder goes when the kept version comes back.
    const fs::path theirs = dir_ / "theirs.json";
    test::plant(pkg() / "package.json", row.kind, theirs);
    auto restored = test::answers_within([&] { return test::run_sync(prefix("").check("tool")); }, 60s,
                                         pkg() / "package.json");
    ASSERT_TRUE(restored.has_value()) << restored.error();
    EXPECT_EQ(restored->version, "1.0.0");
    EXPECT_TRUE(kept().empty());
    test::expect_target_untouched(pkg() / "package.json", row.kind, test::kPlantedTargetText, theirs);
    test::write_file(pkg() / "package.json", R"({"name":"tool","version":"1.0.0","bin":{"tool":"cli.js"}})");
  }
}

}  // namespace
}  // namespace brelm::brelm_agent_core::dependencies
