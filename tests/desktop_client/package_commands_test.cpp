// The private npm prefix commands and their global-npm and installer-script aliases, against a
// fake npm of our own placed where the program's bundled runtime keeps npm.
#include "support/command_harness.hpp"
#include "support/prefix_packages.hpp"
#include "support/fake_npm.hpp"

#include "../support/dependency_installs.hpp"
#include "../support/test_role.hpp"

#include "../support/eventually.hpp"
#include "../support/log_capture.hpp"
#include "../support/temp_dir.hpp"

#include <desktop_client/commands/mcp_config.hpp>
#include <desktop_client/commands/npm_prefix.hpp>
#include <platform/exec_lookup.hpp>

#include <brelm_agent_core/dependencies/npm_tree.hpp>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <regex>
#include <sstream>

namespace brelm::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Strings = std::vector<std::string>;

class PackageCommands : public CommandHarness {
 protected:
  void SetUp() override {
    CommandHarness::SetUp();
    write_program(dir_ / "res" / "resources" / "node" / "bin" / "npm", kFakeNpm);
    log_ = dir_ / "npm.log";
    set_env("FAKE_NPM_LOG", log_.string());
    set_env("BRELM_NPM_REGISTRY", registry_);
  }

  fs::path prefix() { return dir_ / "data" / "com.brelm.agent-desktop-client"; }
  fs::path tarballs() { return dir_ / "cache" / "com.brelm.agent-desktop-client" / "npm-tarballs"; }

  // npm's runs, the copy of the tree an install gives npm as its prefix written as the prefix.
  Strings runs() const {
    Strings out;
    std::ifstream in(log_);
    static const std::regex copy(R"(/\.(com\.brelm\.agent-desktop-client)\.brelm-stage-[A-Za-z0-9]{6}\])");
    for (std::string line; std::getline(in, line);) out.push_back(std::regex_replace(line, copy, "/$1]"));
    return out;
  }
  // A package as the fake's install leaves it.
  void place(const std::string& name, const std::string& version) {
    fs::create_directories(prefix() / "node_modules" / name);
    std::ofstream(prefix() / "node_modules" / name / "package.json") << json{{"version", version}}.dump();
  }
  void cache_tarball(const std::string& file, const std::string& contents) {
    fs::create_directories(tarballs());
    std::ofstream(tarballs() / file) << contents << "\n";
  }
  std::string pack(const std::string& spec) {
    return "npm [pack] [" + spec + "] [--pack-destination] [" + tarballs().string() + "] [--registry] [" + registry_ + "]";
  }
  std::string install(const std::string& what) {
    return "npm [install] [" + what + "] [--prefix] [" + prefix().string() + "] [--registry] [" + registry_ + "]";
  }
  std::string view(const std::string& spec) { return "npm [view] [" + spec + "] [version] [--registry] [" + registry_ + "]"; }

  const std::string registry_ = "http://127.0.0.1:9/";
  fs::path log_;
};


// An install is listed from its request to its answer, for a page shown or loaded anew meanwhile:
// `activity_list` names it at once (while it still waits for its turn too), every change goes out
// as "activity_change", and the list is empty again before the answer arrives.
TEST_F(PackageCommands, AnInstallIsListedAsRunningUntilItsAnswer) {
  set_env("FAKE_NPM_SLEEP", "3");
  EXPECT_EQ(ok(call("activity_list")), (json{{"generation", 0}, {"entries", json::array()}}));
  auto answer = std::make_shared<std::promise<std::size_t>>();
  auto answered = answer->get_future();
  commands::Dispatcher dispatcher(ctx_);
  dispatcher.dispatch_command("dependency_local_install", json{{"packageName", "brelmcode"}},
                              [this, answer](desktop_client::shell::CommandResult) {
                                // How many changes were sent when the page got its answer.
                                answer->set_value(events_.all_texts().size());
                              });
  const json running = ok(call("activity_list"));
  EXPECT_EQ(running, (json{{"generation", 1},
                           {"entries", json::array({json{{"id", 1},
                                                         {"kind", "install"},
                                                         {"command", "dependency_local_install"},
                                                         {"name", "brelmcode"}}})}}))
      << running.dump();
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(90)), std::future_status::ready);
  const std::size_t sent_before_answer = answered.get();
  EXPECT_EQ(ok(call("activity_list")), (json{{"generation", 2}, {"entries", json::array()}}));
  std::vector<json> changes;
  auto all = events_.all_texts();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].first != "activity_change") continue;
    changes.push_back(json::parse(all[i].second));
    if (changes.back()["generation"] == 2) {
      EXPECT_LT(i, sent_before_answer) << "the end came after the answer";
    }
  }
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0], running);
  EXPECT_EQ(changes[1]["entries"], json::array());
}

TEST_F(PackageCommands, EnvInitWritesTheManifestOnceAndLeavesAnExistingOne) {
  EXPECT_EQ(ok(call("dependency_local_env_init")), json(true));
  std::ifstream in(prefix() / "package.json", std::ios::binary);
  const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(body.size(), 118u);
  EXPECT_EQ(body,
            "{\n  \"name\": \"brelm-agent-deps\",\n  \"version\": \"1.0.0\",\n  \"private\": true,\n"
            "  \"description\": \"Brelm Agent 本地依赖\"\n}");

  std::ofstream(prefix() / "package.json") << "not json at all";
  EXPECT_EQ(ok(call("dependency_local_env_init")), json(true));
  std::ifstream again(prefix() / "package.json");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()), "not json at all");
}

TEST_F(PackageCommands, ChecksReadThePrefixAndCompanionExecutables) {
  place("tool", "1.4.0");
  write_program(prefix() / "node_modules" / ".bin" / "tool", "#!/bin/sh\n");
  fs::create_directories(prefix() / "node_modules" / "bare");
  place("@scope/thing", "2.0.0");
  write_program(prefix() / "node_modules" / ".bin" / "thing", "#!/bin/sh\n");
  const std::string bin = (prefix() / "node_modules" / ".bin").string();

  struct Case {
    std::string package;
    json expected;
  };
  const std::vector<Case> cases{
      {"absent", {{"installed", false}, {"version", nullptr}, {"binPath", nullptr}, {"bundled", false}}},
      {"tool", {{"installed", true}, {"version", "1.4.0"}, {"binPath", bin + "/tool"}, {"bundled", false}}},
      // Without a readable package.json it does not run: not installed, so the page offers it.
      {"bare", {{"installed", false}, {"version", nullptr}, {"binPath", nullptr}, {"bundled", false}}},
      {"@scope/thing", {{"installed", true}, {"version", "2.0.0"}, {"binPath", bin + "/thing"}, {"bundled", false}}},
  };
  for (const auto& c : cases) {
    auto r = ok(call("dependency_local_check", {{"packageName", c.package}}));
    EXPECT_EQ(r, c.expected) << c.package;
  }

  // The MCP proxy's companion executable stands in for its package; no npm runs.
  const fs::path companion_file = dir_ / "res" / "binaries" / "mcp-proxy";
  fs::remove(companion_file);
  write_program(companion_file, "#!/bin/sh\necho \"mcp-proxy 0.9.1\"\n");
  const std::string companion = companion_file.string();
  auto local = ok(call("dependency_local_check", {{"packageName", "mcp-stdio-proxy"}}));
  EXPECT_EQ(local["installed"], true);
  EXPECT_EQ(local["version"], "0.9.1");
  EXPECT_EQ(local["bundled"], true);
  EXPECT_EQ(local["binPath"], companion);
  EXPECT_EQ(ok(call("dependency_npm_global_check", {{"binName", "mcp-proxy"}})), local);
  auto shell = ok(call("dependency_shell_installer_check", {{"binName", "mcp-proxy"}}));
  EXPECT_FALSE(shell.contains("bundled"));
  EXPECT_EQ(shell["binPath"], companion);
  EXPECT_EQ(ok(call("dependency_npm_global_check", {{"binName", "tool"}}))["version"], "1.4.0");

  auto installed = ok(call("dependency_shell_installer_install", {{"installerUrl", ""}, {"binName", "mcp-proxy"}}));
  EXPECT_EQ(installed["success"], true);
  EXPECT_EQ(installed["binPath"], companion);
  EXPECT_TRUE(runs().empty());
}

TEST_F(PackageCommands, NamesOutsideNpmsGrammarNeverReachNpmOrAPath) {
  const Strings bad{"../../etc", "-g", "--registry=http://evil", "a b", "@scope", "tool@", "tool@--force",
                    "tool@1.0.0 --x", "/abs", ".hidden", "node_modules/../x", ""};
  for (const auto& name : bad) {
    const std::string text = "无效的 npm 包名: " + name;
    EXPECT_EQ(refused(call("dependency_local_check", {{"packageName", name}})), text);
    EXPECT_EQ(refused(call("dependency_local_install", {{"packageName", name}})), text);
    EXPECT_EQ(refused(call("dependency_local_check_latest", {{"packageName", name}})), text);
    EXPECT_EQ(refused(call("dependency_npm_global_install", {{"packageName", name}, {"binName", "x"}})), text);
  }
  EXPECT_TRUE(runs().empty());
}

// Names from the page with line ends in them: every line of the log is still one that the
// program wrote (a level first), none begins with the forged text.
TEST_F(PackageCommands, NamesWithLineEndsNeverWriteALogLineOfTheirOwn) {
  const std::string forged = "[2026-01-01 00:00:00.000] [info] [Dependency] 安装成功: package=forged";
  const std::string name = "tool\n" + forged;
  struct Case {
    const char* command;
    json args;
  };
  const std::vector<Case> cases = {
      {"dependency_local_check", {{"packageName", name}}},
      {"dependency_local_install", {{"packageName", name}}},
      {"dependency_npm_global_check", {{"binName", name}}},
      {"dependency_npm_global_install", {{"packageName", name}, {"binName", "x"}}},
      {"dependency_npm_global_install", {{"packageName", "tool"}, {"binName", name}}},
      {"dependency_shell_installer_check", {{"binName", name}}},
      {"dependency_shell_installer_install", {{"installerUrl", "https://x"}, {"binName", name}}},
  };
  auto expect_no_forged_line = [&](const LogCapture& log) {
    std::istringstream lines(log.text());
    for (std::string line; std::getline(lines, line);) {
      EXPECT_FALSE(line.starts_with(forged)) << log.text();
      EXPECT_TRUE(line.starts_with("info ") || line.starts_with("warning ") || line.starts_with("error ") ||
                  line.starts_with("debug ") || line.starts_with("trace "))
          << line;
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    LogCapture log;
    (void)call(c.command, c.args);
    expect_no_forged_line(log);
  }
  {
    SCOPED_TRACE("registry");
    set_env("BRELM_NPM_REGISTRY", "http://127.0.0.1:9/\n" + forged);
    LogCapture log;
    (void)call("dependency_local_install", {{"packageName", "tool"}});
    expect_no_forged_line(log);
  }
  {
    SCOPED_TRACE("MCP server name");
    ctx_->npm.packages = test::prefix_packages(ctx_->environment);
    LogCapture log;
    const json config = {{"mcpServers",
                          {{"a", {{"command", "npx"}, {"args", {"-y", name}}}},
                           {"b\n" + forged, {{"command", "npx"}, {"args", {"-y", "tool"}}}}}}};
    (void)boost::asio::co_spawn(boost::asio::make_strand(io_), commands::prepare_mcp_proxy_config(*ctx_, config.dump()),
                                boost::asio::use_future)
        .get();
    expect_no_forged_line(log);
  }
}

TEST_F(PackageCommands, InstallPacksTheRegistrysVersionInstallsItAndReportsProgress) {
  set_env("FAKE_NPM_LATEST", "1.2.0");
  auto r = ok(call("dependency_local_install", {{"packageName", "@scope/tool"}}));
  EXPECT_EQ(r, (json{{"success", true},
                     {"version", "1.2.0"},
                     {"binPath", (prefix() / "node_modules" / ".bin" / "tool").string()},
                     {"error", nullptr}}));
  EXPECT_EQ(runs(), (Strings{view("@scope/tool"), pack("@scope/tool@1.2.0"),
                             install((tarballs() / "scope-tool-1.2.0.tgz").string())}));
  // pack and install run with npm's own cache and logs, funding and audit off; view needs none.
  std::ifstream env(log_.string() + ".env");
  Strings env_lines;
  for (std::string line; std::getline(env, line);) env_lines.push_back(line);
  ASSERT_EQ(env_lines.size(), 3u);
  // npm's own retries end inside the 60 s of pack: one retry, 20 s per request.
  EXPECT_EQ(env_lines[1], "fund=false audit=false cache=set logs=set retries=1 fetch_timeout=20000");
  EXPECT_EQ(env_lines[2], "fund=false audit=false cache=set logs=set retries=1 fetch_timeout=40000");

  Strings stages;
  for (auto& [name, payload] : events_.all()) {
    if (name != "dependency_install_progress") continue;
    EXPECT_EQ(payload["packageName"], "@scope/tool");
    stages.push_back(payload["stage"]);
  }
  // Nothing else was installing: no "waiting".
  EXPECT_EQ(stages, (Strings{"resolve", "pack", "install", "done"}));
  EXPECT_TRUE(fs::exists(prefix() / "package.json"));
}

// The success line shows the version and the shim in the log form: a quote or a tab in the data
// folder's name is escaped, so the value's end stays plain.
TEST_F(PackageCommands, TheInstalledLineEscapesTheShimsPathAsTheLogFormDoes) {
  const fs::path data = dir_ / "da\"ta\tx";
  set_env("XDG_DATA_HOME", data.string());
  set_env("FAKE_NPM_LATEST", "1.2.0");
  LogCapture log;
  ASSERT_EQ(ok(call("dependency_local_install", {{"packageName", "tool"}}))["success"], true);
  const std::string shim = (dir_ / "da\\\"ta\\tx" / "com.brelm.agent-desktop-client/node_modules/.bin/tool").string();
  EXPECT_NE(log.text().find("[Dependency] 安装成功: package=tool version=Some(\"1.2.0\") bin=Some(\"" + shim + "\")\n"),
            std::string::npos)
      << log.text();
}

TEST_F(PackageCommands, AnUpdateInstallsTheNewerVersionInsteadOfTheCachedOne) {
  place("tool", "1.0.0");
  cache_tarball("tool-1.0.0.tgz", "tool 1.0.0");
  set_env("FAKE_NPM_LATEST", "1.1.0");
  auto r = ok(call("dependency_local_install", {{"packageName", "tool"}}));
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["version"], "1.1.0");
  EXPECT_EQ(runs(), (Strings{view("tool"), pack("tool@1.1.0"), install((tarballs() / "tool-1.1.0.tgz").string())}));

  // The latest version is cached now: no second download.
  fs::remove(log_);
  EXPECT_EQ(ok(call("dependency_local_install", {{"packageName", "tool"}}))["version"], "1.1.0");
  EXPECT_EQ(runs(), (Strings{view("tool"), install((tarballs() / "tool-1.1.0.tgz").string())}));
}

TEST_F(PackageCommands, WithoutTheRegistryTheNewestTarballOfExactlyThatNameIsInstalled) {
  cache_tarball("tool-1.0.0.tgz", "tool 1.0.0");
  cache_tarball("tool-1.3.0.tgz", "tool 1.3.0");
  cache_tarball("tool-extra-9.0.0.tgz", "tool-extra 9.0.0");
  auto r = ok(call("dependency_local_install", {{"packageName", "tool"}}));
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["version"], "1.3.0");
  EXPECT_EQ(runs(), (Strings{view("tool"), install((tarballs() / "tool-1.3.0.tgz").string())}));
}

TEST_F(PackageCommands, FailedInstallsFallBackOnceAndReportNpmsError) {
  set_env("FAKE_NPM_LATEST", "1.2.0");
  set_env("FAKE_TARBALL_INSTALL", "fail");
  // The registry install rescues a broken tarball.
  EXPECT_EQ(ok(call("dependency_local_install", {{"packageName", "tool"}}))["version"], "1.2.0");
  EXPECT_EQ(runs(), (Strings{view("tool"), pack("tool@1.2.0"), install((tarballs() / "tool-1.2.0.tgz").string()),
                             install("tool@1.2.0")}));

  // Both fail: success false with the registry install's standard error, untrimmed; npm's request
  // lines before its error (its log level) are not part of it.
  set_env("FAKE_INSTALL_MODE", "fail");
  for (const std::string request : {"", "npm http fetch GET 200 http://127.0.0.1:9/tool 12ms (cache miss)"}) {
    SCOPED_TRACE(request);
    fs::remove_all(prefix() / "node_modules");
    set_env("FAKE_NPM_STDERR", request);
    EXPECT_EQ(ok(call("dependency_local_install", {{"packageName", "tool"}})),
              (json{{"success", false}, {"version", nullptr}, {"binPath", nullptr},
                    {"error", "npm ERR! registry install failed  \n"}}));
  }
}

// npm runs out of room while it unpacks the new version, warns, and exits 0: the install failed
// with npm's own line after the Chinese cause, and the version that worked before is in place.
TEST_F(PackageCommands, AFullDiskFailsTheInstallAndKeepsTheWorkingVersion) {
  place("tool", "1.0.0");
  std::ofstream(prefix() / "node_modules" / "tool" / "cli.js") << "working";
  set_env("FAKE_NPM_LATEST", "2.0.0");
  set_env("FAKE_TARBALL_INSTALL", "enospc");
  set_env("FAKE_INSTALL_MODE", "enospc");
  EXPECT_EQ(ok(call("dependency_local_install", {{"packageName", "tool"}})),
            (json{{"success", false}, {"version", nullptr}, {"binPath", nullptr},
                  {"error", "磁盘空间不足：npm warn tar TAR_ENTRY_ERROR ENOSPC: no space left on device, write"}}));
  EXPECT_EQ(json::parse(std::ifstream(prefix() / "node_modules" / "tool" / "package.json"))["version"], "1.0.0");
  EXPECT_TRUE(fs::exists(prefix() / "node_modules" / "tool" / "cli.js"));
  for (const auto& e : fs::directory_iterator(prefix())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".brelm-kept-")) << e.path();
  }
  EXPECT_EQ(ok(call("dependency_local_check", {{"packageName", "tool"}}))["version"], "1.0.0");

  // With room again the new version replaces it.
  set_env("FAKE_TARBALL_INSTALL", "");
  EXPECT_EQ(ok(call("dependency_local_install", {{"packageName", "tool"}}))["version"], "2.0.0");
}

TEST_F(PackageCommands, AnInstallThatLeavesAnotherVersionIsNotASuccess) {
  set_env("FAKE_NPM_LATEST", "1.2.0");
  set_env("FAKE_INSTALL_VERSION", "1.0.0");
  auto r = ok(call("dependency_local_install", {{"packageName", "tool"}}));
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["error"], "安装后的版本与目标版本不一致: package=tool installed=1.0.0 expected=1.2.0");
}

TEST_F(PackageCommands, AFailedPackEndsTheInstallation) {
  set_env("FAKE_NPM_LATEST", "1.2.0");
  set_env("FAKE_PACK_MODE", "fail");
  // With npm's request lines before its error or without: the error is what the text shows.
  for (const std::string request : {"", "npm http fetch GET 200 http://127.0.0.1:9/tool 12ms (cache miss)"}) {
    SCOPED_TRACE(request);
    fs::remove(log_);
    set_env("FAKE_NPM_STDERR", request);
    EXPECT_EQ(refused(call("dependency_local_install", {{"packageName", "tool"}})),
              "npm pack 失败 (package=tool@1.2.0, code=Some(1)): stdout='' stderr='npm ERR! pack failed'");
    EXPECT_EQ(runs(), (Strings{view("tool"), pack("tool@1.2.0")}));
  }
}

TEST_F(PackageCommands, ATimedOutRunSaysWhatNpmLastReportedAndTheStageFailed) {
  set_env("FAKE_NPM_LATEST", "1.2.0");
  set_env("FAKE_NPM_STDERR", "npm error code CERT_HAS_EXPIRED");
  set_env("FAKE_NPM_SLEEP", "30");
  ctx_->npm.view_limit = std::chrono::seconds(1);
  ctx_->npm.pack_limit = std::chrono::seconds(1);
  EXPECT_EQ(refused(call("dependency_local_install", {{"packageName", "tool"}})),
            "npm pack 超时(1s)，请检查 npm registry/网络连通性; npm 最后输出: npm error code CERT_HAS_EXPIRED");
  Strings stages;
  for (auto& [name, payload] : events_.all()) {
    if (name == "dependency_install_progress") stages.push_back(payload["stage"]);
  }
  ASSERT_FALSE(stages.empty());
  EXPECT_EQ(stages.back(), "failed");
  // The registry query names npm's last words as well.
  EXPECT_EQ(refused(call("dependency_local_check_latest", {{"packageName", "tool"}})),
            "执行 npm view 失败: 超时(1s); npm 最后输出: npm error code CERT_HAS_EXPIRED");
}

TEST_F(PackageCommands, InstallationsIntoOnePrefixNeverRunNpmAtOnce) {
  set_env("FAKE_NPM_LATEST", "1.0.0");
  set_env("FAKE_NPM_SLEEP", "0.2");
  std::vector<std::future<desktop_client::shell::CommandResult>> pending;
  for (const char* name : {"one", "two", "three"}) {
    pending.push_back(std::async(std::launch::async, [this, name] {
      return call("dependency_local_install", {{"packageName", name}});
    }));
  }
  for (auto& p : pending) EXPECT_EQ(ok(p.get())["success"], true);
  const auto lines = runs();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "OVERLAP"), 0) << fmt::format("{}", fmt::join(lines, "\n"));
  // Only an installation that found the prefix taken says it waits; the first never does.
  std::map<std::string, int> waited;
  for (auto& [name, payload] : events_.all()) {
    if (name == "dependency_install_progress" && payload["stage"] == "waiting") ++waited[payload["packageName"]];
  }
  EXPECT_LT(waited.size(), 3u);
}

// Detections have a line of their own: with both places of the heavy line held by installs that
// hang on npm, the runtimes' detections and the dependency list still answer.
TEST_F(PackageCommands, DetectionsAnswerWhileTwoInstallsHang) {
  set_env("FAKE_NPM_LATEST", "1.0.0");
  set_env("FAKE_NPM_SLEEP", "600");
  ctx_->npm.view_limit = ctx_->npm.pack_limit = ctx_->npm.install_limit = std::chrono::seconds(600);
  commands::Dispatcher dispatcher(ctx_);
  auto installs_answered = std::make_shared<std::atomic<int>>(0);
  for (const char* name : {"one", "two"}) {
    dispatcher.dispatch_command("dependency_local_install", {{"packageName", name}},
                                [installs_answered](desktop_client::shell::CommandResult) { ++*installs_answered; });
  }
  ASSERT_TRUE(eventually([&] { return !runs().empty(); })) << "npm never started";
  for (const char* detection : {"dependency_node_detect", "dependency_uv_detect", "dependency_list"}) {
    SCOPED_TRACE(detection);
    const auto answer = call(detection);
    EXPECT_TRUE(answer.has_value() || answer.error() != "no answer") << answer.error();
  }
  EXPECT_EQ(*installs_answered, 0) << "the installs were to hang meanwhile";
}

TEST_F(PackageCommands, LatestVersionComesFromTheRegistryOrIsNull) {
  set_env("FAKE_NPM_LATEST", "3.1.4");
  EXPECT_EQ(ok(call("dependency_local_check_latest", {{"packageName", "tool"}})), json("3.1.4"));
  set_env("FAKE_NPM_LATEST", "");
  EXPECT_EQ(ok(call("dependency_local_check_latest", {{"packageName", "tool"}})), json(nullptr));
}

TEST_F(PackageCommands, GlobalInstallUsesThePackageNameAsGiven) {
  set_env("FAKE_NPM_LATEST", "0.1.0");
  auto r = ok(call("dependency_npm_global_install", {{"packageName", "mcp-proxy"}, {"binName", "whatever"}}));
  EXPECT_EQ(r["success"], true);
  EXPECT_TRUE(fs::exists(prefix() / "node_modules" / "mcp-proxy" / "package.json"));
}

// The machine's own Node.js and npm as the bundled runtime, a registry of our own on 127.0.0.1,
// and the private prefix on a 6 MiB file system (in a mount namespace the whole test process got
// before main, so that npm, started from the program's own spawning thread, sees it too):
// replacing a small version by one that holds a 10 MiB file runs out of room (npm warns and exits
// 0), and the version that worked stays.
[[maybe_unused]] const bool kOwnMountNamespace = process_mount_namespace();

class PackageCommandsOnASmallDisk : public PackageCommands {
 protected:
  void SetUp() override {
    small_ = small_tmp_.path();
    mounted_ = mount_small_tmpfs_for_process(small_ / "data", 6 << 20);
    PackageCommands::SetUp();
    set_env("XDG_DATA_HOME", (small_ / "data").string());
  }
  void TearDown() override {
    PackageCommands::TearDown();
    if (mounted_) ::umount2((small_ / "data").c_str(), MNT_DETACH);
  }
  fs::path small_prefix() { return small_ / "data" / "com.brelm.agent-desktop-client"; }
  // The machine's Node.js and npm as the bundled runtime; why not, when the test cannot run.
  std::optional<std::string> use_machine_runtime() {
    if (!mounted_) return "the machine allows no mount namespace";
    auto node = platform::find_executable("node", "/usr/local/bin:/usr/bin:/bin");
    if (!node) return "no node on this machine";
    const fs::path runtime = fs::canonical(*node).parent_path().parent_path();
    if (!fs::exists(runtime / "lib" / "node_modules" / "npm" / "bin" / "npm-cli.js")) return "no npm beside node";
    fs::remove_all(dir_ / "res" / "resources" / "node");
    fs::create_directory_symlink(runtime, dir_ / "res" / "resources" / "node");
    return std::nullopt;
  }
  // The Node.js runtime at `runtime` (its bin/node and npm's entry script) as the bundled one.
  void use_runtime(const fs::path& runtime) {
    fs::remove_all(dir_ / "res" / "resources" / "node");
    fs::create_directories(dir_ / "res" / "resources");
    fs::create_directory_symlink(runtime, dir_ / "res" / "resources" / "node");
  }

  // A registry of our own on `server` holding `svc`, whose versions depend on `dep` (1.0.0 on dep
  // 1.0.0, 2.0.0 on dep 2.0.0, which carries a 3 MiB file), and `small` 1.0.0 (a few bytes, no
  // dependencies). Under "/<name>/" svc's latest is 1.0.0 ("v1") or 2.0.0 ("v2"); under "refused"
  // the registry answers dep 2.0.0's tarball with 500. Returns each tarball's path and bytes.
  // With `cached`, svc's and small's tarballs are in the program's tarball cache already, so that an
  // install of an exact version runs no npm pack (each npm run takes seconds on a busy machine).
  std::map<std::string, std::string> serve_svc(LocalHttpServer& server, bool cached = false) {
    const std::string big = test::incompressible_bytes(3 << 20, 11);
    std::map<std::string, std::string> served;  // path -> tarball
    auto tarball = [&](const std::string& file, std::vector<ArchiveEntrySpec> entries) {
      const fs::path tgz = dir_ / file;
      write_archive(tgz, ArchiveKind::TarGz, entries);
      return read_file(tgz);
    };
    const std::string small_tgz =
        tarball("small-1.0.0.tgz", {file_entry("package/package.json", R"({"name":"small","version":"1.0.0"})"),
                                    file_entry("package/index.js", "module.exports = 'small';\n")});
    for (const std::string registry : {"v1", "v2", "refused"}) {
      const std::string at = "/" + registry;
      json svc_versions, dep_versions;
      for (const std::string version : {"1.0.0", "2.0.0"}) {
        const std::string svc_path = at + "/svc/-/svc-" + version + ".tgz", dep_path = at + "/dep/-/dep-" + version + ".tgz";
        const json svc_manifest{{"name", "svc"}, {"version", version}, {"bin", {{"svc", "cli.js"}}},
                                {"dependencies", {{"dep", version}}}};
        const json dep_manifest{{"name", "dep"}, {"version", version}, {"main", "index.js"}};
        served[svc_path] = tarball("svc-" + version + ".tgz",
                                   {file_entry("package/package.json", svc_manifest.dump()),
                                    file_entry("package/cli.js",
                                               "#!/usr/bin/env node\nrequire('dep');\nconsole.log('svc ' + "
                                               "require('./package.json').version + ' dep ' + "
                                               "require('dep/package.json').version);\n")});
        server.set(svc_path, {200, served[svc_path], std::nullopt});
        std::vector<ArchiveEntrySpec> dep_files{file_entry("package/package.json", dep_manifest.dump()),
                                                file_entry("package/index.js", "module.exports = 1;\n")};
        if (version == "2.0.0") dep_files.push_back(file_entry("package/data.bin", big));
        const bool refused = registry == "refused" && version == "2.0.0";
        served[dep_path] = refused ? "no" : tarball("dep-" + version + ".tgz", dep_files);
        server.set(dep_path, {refused ? 500 : 200, served[dep_path], std::nullopt});
        json svc_doc = svc_manifest;
        svc_doc["dist"] = {{"tarball", server.url(svc_path)}};
        svc_versions[version] = svc_doc;
        json dep_doc = dep_manifest;
        dep_doc["dist"] = {{"tarball", server.url(dep_path)}};
        dep_versions[version] = dep_doc;
      }
      const std::string latest = registry == "v1" ? "1.0.0" : "2.0.0";
      server.set(at + "/svc", {200, json{{"name", "svc"}, {"dist-tags", {{"latest", latest}}}, {"versions", svc_versions}}.dump(),
                               std::nullopt});
      server.set(at + "/dep", {200, json{{"name", "dep"}, {"dist-tags", {{"latest", "2.0.0"}}}, {"versions", dep_versions}}.dump(),
                               std::nullopt});
      const std::string small_path = at + "/small/-/small-1.0.0.tgz";
      served[small_path] = small_tgz;
      server.set(small_path, {200, small_tgz, std::nullopt});
      server.set(at + "/small", {200,
                                 json{{"name", "small"},
                                      {"dist-tags", {{"latest", "1.0.0"}}},
                                      {"versions",
                                       {{"1.0.0",
                                         {{"name", "small"}, {"version", "1.0.0"}, {"dist", {{"tarball", server.url(small_path)}}}}}}}}
                                     .dump(),
                                 std::nullopt});
    }
    if (cached) {
      for (const auto& [file, path] : {std::pair("svc-1.0.0.tgz", "/v1/svc/-/svc-1.0.0.tgz"),
                                       std::pair("svc-2.0.0.tgz", "/v2/svc/-/svc-2.0.0.tgz"),
                                       std::pair("small-1.0.0.tgz", "/v1/small/-/small-1.0.0.tgz")}) {
        write_file(tarballs() / file, served[path]);
      }
    }
    return served;
  }

  // A registry of our own under "/r/" on `server`: tool 1.0.0 (a command, and dep ^1.0.0), dep 1.0.0
  // and 1.1.0 (the latest), other 1.0.0, and evil 1.0.0, whose preinstall script writes into tool's
  // command and takes dep's index.js from others through the tree it is installed in, then fails.
  void serve_tool_and_dep(LocalHttpServer& server) {
    struct Version {
      json manifest;
      std::vector<std::pair<std::string, std::string>> files;
    };
    const std::map<std::string, std::vector<Version>> packages{
        {"tool",
         {{json{{"name", "tool"}, {"version", "1.0.0"}, {"bin", {{"tool", "cli.js"}}}, {"dependencies", {{"dep", "^1.0.0"}}}},
           {{"cli.js", "#!/usr/bin/env node\nconsole.log('tool');\n"}}}}},
        {"dep",
         {{json{{"name", "dep"}, {"version", "1.0.0"}}, {{"index.js", "module.exports = 1;\n"}}},
          {json{{"name", "dep"}, {"version", "1.1.0"}}, {{"index.js", "module.exports = 1;\n"}}}}},
        {"other", {{json{{"name", "other"}, {"version", "1.0.0"}}, {{"index.js", "module.exports = 2;\n"}}}}},
        {"evil",
         {{json{{"name", "evil"},
                {"version", "1.0.0"},
                {"scripts", {{"preinstall", "echo scribbled >> ../tool/cli.js && chmod 600 ../dep/index.js && exit 1"}}}},
           {{"index.js", "module.exports = 3;\n"}}}}},
    };
    for (const auto& [name, versions] : packages) {
      json doc{{"name", name}, {"dist-tags", {{"latest", versions.back().manifest["version"]}}}, {"versions", json::object()}};
      for (const auto& v : versions) {
        const std::string version = v.manifest["version"];
        const std::string at = "/r/" + name + "/-/" + name + "-" + version + ".tgz";
        std::vector<ArchiveEntrySpec> entries{file_entry("package/package.json", v.manifest.dump())};
        for (const auto& [file, body] : v.files) entries.push_back(file_entry("package/" + file, body));
        const fs::path tgz = dir_ / (name + "-" + version + ".tgz");
        write_archive(tgz, ArchiveKind::TarGz, entries);
        server.set(at, {200, read_file(tgz), std::nullopt});
        json entry = v.manifest;
        entry["dist"] = {{"tarball", server.url(at)}};
        doc["versions"][version] = entry;
      }
      server.set("/r/" + name, {200, doc.dump(), std::nullopt});
    }
  }
  // The version of the package `name` in the prefix `prefix`.
  std::string version_in(const fs::path& prefix, const std::string& name) {
    return json::parse(read_file(prefix / "node_modules" / name / "package.json")).value("version", "");
  }

  // What svc's command in the prefix `prefix` prints when it runs.
  std::string run_svc(const fs::path& prefix) {
    const std::string command = "PATH='" + (dir_ / "res" / "resources" / "node" / "bin").string() + ":/usr/bin:/bin' '" +
                                (prefix / "node_modules" / ".bin" / "svc").string() + "' 2>&1";
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buf[512];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  }

  // Leaves `room` bytes free on the small disk (a file `filler` takes the rest).
  void leave_free(std::size_t room) {
    const auto space = fs::space(small_ / "data");
    std::ofstream(small_ / "data" / "filler") << std::string(space.available > room ? space.available - room : 0, 'f');
  }

  // The stages an install leaves behind, beside the data folder or in it.
  std::vector<fs::path> stages_left(const fs::path& prefix) {
    std::vector<fs::path> out;
    for (const fs::path& dir : {prefix.parent_path(), prefix}) {
      std::error_code ec;
      for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (it->path().filename().string().find(".brelm-stage-") != std::string::npos) out.push_back(it->path());
      }
    }
    return out;
  }

  // svc 1.0.0 installed into `prefix` (the data folder as the program names it), then updated to
  // 2.0.0: each runs, no stage is left, and npm's records lead from the prefix to the tarball.
  void install_and_update(const fs::path& prefix) {
    LocalHttpServer server;
    serve_svc(server, true);
    for (const auto& [version, expected] :
         {std::pair("1.0.0", "svc 1.0.0 dep 1.0.0\n"), std::pair("2.0.0", "svc 2.0.0 dep 2.0.0\n")}) {
      SCOPED_TRACE(version);
      set_env("BRELM_NPM_REGISTRY", server.url(version == std::string("1.0.0") ? "/v1/" : "/v2/"));
      auto r = ok(call("dependency_local_install", {{"packageName", std::string("svc@") + version}}));
      EXPECT_EQ(r["success"], true) << r.dump();
      EXPECT_EQ(run_svc(prefix), expected);
      EXPECT_TRUE(stages_left(fs::canonical(prefix)).empty());
    }
    json manifest = json::parse(read_file(prefix / "package.json"));
    json lock = json::parse(read_file(prefix / "package-lock.json"));
    for (const json& spec : {manifest["dependencies"]["svc"], lock["packages"]["node_modules/svc"]["resolved"]}) {
      ASSERT_TRUE(spec.is_string() && spec.get<std::string>().starts_with("file:")) << spec.dump();
      EXPECT_TRUE(fs::exists(prefix / spec.get<std::string>().substr(5))) << spec.dump();
    }
  }

  // The rows of the repair tests (below), in the prefix on the small disk, on the runtime in use.
  enum class Repairs { Dependency, Own };
  void repair_rows(Repairs which) {
    LocalHttpServer server;
    serve_svc(server, true);
    const fs::path modules = small_prefix() / "node_modules";
    struct Row {
      const char* what;
      Repairs kind;
      std::function<void()> damage;
      bool reads_installed;  // before the install
    };
    const Row rows[] = {
        {"dep's package.json missing", Repairs::Dependency, [&] { fs::remove(modules / "dep/package.json"); }, false},
        {"dep's package.json empty", Repairs::Dependency, [&] { write_file(modules / "dep/package.json", ""); }, false},
        {"dep's package.json garbage", Repairs::Dependency,
         [&] { write_file(modules / "dep/package.json", "{\"name\": \"dep\", garbage"); }, false},
        {"svc's own package.json garbage", Repairs::Own, [&] { write_file(modules / "svc/package.json", "garbage"); },
         false},
        {"a FIFO and a socket in the tree", Repairs::Own,
         [&] {
           ASSERT_EQ(::mkfifo((modules / "dep/fifo").c_str(), 0600), 0);
           const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
           sockaddr_un addr{};
           addr.sun_family = AF_UNIX;
           const std::string at = (modules / "svc/sock").string();
           ASSERT_LT(at.size(), sizeof addr.sun_path);
           std::memcpy(addr.sun_path, at.c_str(), at.size() + 1);
           ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
           ::close(fd);
         },
         true},
    };
    set_env("BRELM_NPM_REGISTRY", server.url("/v1/"));
    ASSERT_EQ(ok(call("dependency_local_install", {{"packageName", "svc@1.0.0"}}))["version"], "1.0.0");
    for (const auto& row : rows) {
      if (row.kind != which) continue;
      SCOPED_TRACE(row.what);
      row.damage();
      EXPECT_EQ(ok(call("dependency_local_check", {{"packageName", "svc"}}))["installed"], row.reads_installed);
      auto r = ok(call("dependency_local_install", {{"packageName", "svc@1.0.0"}}));
      EXPECT_EQ(r["success"], true) << r.dump();
      EXPECT_EQ(r["version"], "1.0.0") << r.dump();
      EXPECT_EQ(ok(call("dependency_local_check", {{"packageName", "svc"}}))["installed"], true);
    }
    // Whole again: the command starts and finds its dependency.
    EXPECT_EQ(run_svc(small_prefix()), "svc 1.0.0 dep 1.0.0\n");
  }

  brelm::test::TempDir small_tmp_{"brelm-small"};
  fs::path small_;
  bool mounted_ = false;
};

TEST_F(PackageCommandsOnASmallDisk, TheRealNpmOnAFullDiskLeavesTheWorkingVersion) {
  if (auto why = use_machine_runtime()) GTEST_SKIP() << *why;

  LocalHttpServer server;
  const std::string big = test::incompressible_bytes(10 << 20, 9);
  // Each version in a registry of its own whose latest it is.
  for (const auto& [version, payload] : {std::pair<std::string, std::string>{"1.0.0", "small"}, {"2.0.0", big}}) {
    const fs::path tgz = dir_ / ("pkg-" + version + ".tgz");
    write_archive(tgz, ArchiveKind::TarGz,
                  {file_entry("package/package.json", R"({"name":"pkg","version":")" + version + R"("})"),
                   file_entry("package/data.bin", payload)});
    const std::string at = "/v" + version + "/pkg";
    server.set(at + "/-/pkg-" + version + ".tgz", {200, read_file(tgz), std::nullopt});
    server.set(at, {200,
                    R"({"name":"pkg","dist-tags":{"latest":")" + version + R"("},"versions":{")" + version +
                        R"(":{"name":"pkg","version":")" + version + R"(","dist":{"tarball":")" +
                        server.url(at + "/-/pkg-" + version + ".tgz") + R"("}}}})",
                    std::nullopt});
  }
  set_env("BRELM_NPM_REGISTRY", server.url("/v1.0.0/"));
  auto first = ok(call("dependency_local_install", {{"packageName", "pkg"}}));
  ASSERT_EQ(first["version"], "1.0.0") << first.dump();
  set_env("BRELM_NPM_REGISTRY", server.url("/v2.0.0/"));
  EXPECT_EQ(ok(call("dependency_local_install", {{"packageName", "pkg"}})),
            (json{{"success", false}, {"version", nullptr}, {"binPath", nullptr},
                  {"error", "磁盘空间不足：npm warn tar TAR_ENTRY_ERROR ENOSPC: no space left on device, write"}}));
  EXPECT_EQ(ok(call("dependency_local_check", {{"packageName", "pkg"}})),
            (json{{"installed", true}, {"version", "1.0.0"}, {"binPath", nullptr}, {"bundled", false}}));
  EXPECT_EQ(read_file(small_prefix() / "node_modules" / "pkg" / "data.bin"), "small");
}

// With the registry of serve_svc, each case installs (or not) the working svc 1.0.0, leaves 1 MiB
// free on the small disk, tries the update, and expects the working version's command to really
// start, or the package to read as not installed.
TEST_F(PackageCommandsOnASmallDisk, AnInstallEndsWithTheWholeTreeOrLeavesItAsItWas) {
  if (auto why = use_machine_runtime()) GTEST_SKIP() << *why;

  LocalHttpServer server;
  auto served = serve_svc(server);
  auto run_svc = [&] { return this->run_svc(small_prefix()); };
  // The update in another process of this program (this test binary, running the install below),
  // killed with SIGKILL once npm asks for dep 2.0.0's tarball, which the registry holds back.
  auto killed_update = [&] {
    const std::string dep_path = "/v2/dep/-/dep-2.0.0.tgz";
    auto held = std::make_shared<std::atomic<bool>>(true);
    server.set(dep_path, {200, served[dep_path], std::nullopt, std::nullopt, held});
    const int asked = server.hits(dep_path);
    // The killed process's temporary folders are made in one of ours, and go with it.
    const brelm::test::TempDir child_tmp("brelm-killed");
    const pid_t child = start_role(RoleCommand("PackageCommandsOnASmallDisk.UpdatesSvcForAnotherTestRole",
                                               {{"DATA", (small_ / "data").string()}, {"REGISTRY", server.url("/v2/")}})
                                       .with("TMPDIR", child_tmp.path().string()));
    ASSERT_GT(child, 0);
    const bool fetching = eventually([&] { return server.hits(dep_path) > asked; }, std::chrono::seconds(90));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    *held = false;
    ASSERT_TRUE(fetching) << "the update never asked for the dependency";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    server.set(dep_path, {200, served[dep_path], std::nullopt});
  };
  const fs::path filler = small_ / "data" / "filler";
  struct Case {
    const char* what;
    bool working_first;
    const char* registry;
    const char* error_lead;  // none: the program is killed during the update
    bool old_runs;           // else: not installed
  };
  const Case cases[] = {
      {"an update on a full disk", true, "v2", "磁盘空间不足：", true},
      {"an update whose dependency the registry refuses", true, "refused", "npm registry 服务出错：", true},
      {"a first install on a full disk", false, "v2", "磁盘空间不足：", false},
      {"a kill of the program while the dependency downloads", true, "v2", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove(filler, ec);
    fs::remove_all(small_prefix(), ec);
    if (c.working_first) {
      set_env("BRELM_NPM_REGISTRY", server.url("/v1/"));
      auto first = ok(call("dependency_local_install", {{"packageName", "svc"}}));
      ASSERT_EQ(first["version"], "1.0.0") << first.dump();
      ASSERT_EQ(run_svc(), "svc 1.0.0 dep 1.0.0\n");
    }
    if (!c.error_lead) {
      killed_update();
    } else {
      // 1 MiB left: dep 2.0.0 does not fit.
      const auto space = fs::space(small_ / "data");
      std::ofstream(filler) << std::string(space.available > (1u << 20) ? space.available - (1u << 20) : 0, 'f');
      set_env("BRELM_NPM_REGISTRY", server.url(std::string("/") + c.registry + "/"));
      auto r = ok(call("dependency_local_install", {{"packageName", "svc"}}));
      EXPECT_EQ(r["success"], false) << r.dump();
      EXPECT_TRUE(r["error"].is_string() && r["error"].get<std::string>().starts_with(c.error_lead)) << r.dump();
      fs::remove(filler, ec);
    }
    const auto check = ok(call("dependency_local_check", {{"packageName", "svc"}}));
    if (c.old_runs) {
      EXPECT_EQ(check["version"], "1.0.0") << check.dump();
      EXPECT_EQ(run_svc(), "svc 1.0.0 dep 1.0.0\n");
    } else {
      EXPECT_EQ(check["installed"], false) << check.dump();
    }
    for (const auto& e : fs::directory_iterator(small_ / "data")) {
      EXPECT_FALSE(e.path().filename().string().find(".brelm-stage-") != std::string::npos) << e.path();
    }
  }
}

// The program killed above: an update of svc into the prefix of the test that started it.
TEST_F(PackageCommandsOnASmallDisk, UpdatesSvcForAnotherTestRole) {
  const auto data = role_var("DATA");
  const auto registry = role_var("REGISTRY");
  if (!data || !registry) GTEST_SKIP() << "run by another test only";
  auto node = platform::find_executable("node", "/usr/local/bin:/usr/bin:/bin");
  ASSERT_TRUE(node);
  fs::remove_all(dir_ / "res" / "resources" / "node");
  fs::create_directory_symlink(fs::canonical(*node).parent_path().parent_path(), dir_ / "res" / "resources" / "node");
  set_env("XDG_DATA_HOME", *data);
  set_env("BRELM_NPM_REGISTRY", *registry);
  call("dependency_local_install", {{"packageName", "svc"}});
}

// The data folder on a file system of its own: a mount point itself, or a link to a folder on
// another disk (the small one here). A first install and an update both work, the stage is gone
// after each, and npm's records lead from the prefix to the tarball they name.
TEST_F(PackageCommandsOnASmallDisk, InstallsWorkWhenTheDataFolderIsAMountPoint) {
  if (auto why = use_machine_runtime()) GTEST_SKIP() << *why;
  const fs::path mounted = small_ / "data" / "mounted";
  const fs::path prefix = mounted / "com.brelm.agent-desktop-client";
  ASSERT_TRUE(mount_tmpfs(prefix, 16 << 20));
  set_env("XDG_DATA_HOME", mounted.string());
  install_and_update(prefix);
  ::umount2(prefix.c_str(), MNT_DETACH);
}

TEST_F(PackageCommandsOnASmallDisk, InstallsWorkWhenTheDataFolderLinksToAnotherDisk) {
  if (auto why = use_machine_runtime()) GTEST_SKIP() << *why;
  fs::create_directories(small_ / "data" / "elsewhere");
  fs::create_directories(dir_ / "linked");
  fs::create_directory_symlink(small_ / "data" / "elsewhere", dir_ / "linked" / "com.brelm.agent-desktop-client");
  set_env("XDG_DATA_HOME", (dir_ / "linked").string());
  install_and_update(dir_ / "linked" / "com.brelm.agent-desktop-client");
}

// An install costs what it changes: with svc 2.0.0 and its 3 MiB dependency in the prefix and 1 MiB
// left on the disk, a package of a few bytes still goes in, and the rest still runs.
TEST_F(PackageCommandsOnASmallDisk, ASmallInstallFitsBesideALargePrefix) {
  if (auto why = use_machine_runtime()) GTEST_SKIP() << *why;
  LocalHttpServer server;
  serve_svc(server, true);
  set_env("BRELM_NPM_REGISTRY", server.url("/v2/"));
  ASSERT_EQ(ok(call("dependency_local_install", {{"packageName", "svc@2.0.0"}}))["version"], "2.0.0");
  leave_free(1 << 20);
  auto r = ok(call("dependency_local_install", {{"packageName", "small@1.0.0"}}));
  EXPECT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["version"], "1.0.0");
  EXPECT_EQ(run_svc(small_prefix()), "svc 2.0.0 dep 2.0.0\n");
  EXPECT_TRUE(stages_left(small_prefix()).empty());
}

// npm updating svc in the stage changes nothing of the tree in place (the stage shares its files
// with it): every file, link and mode of the prefix is as it was, and the swap then puts the update
// in place.
TEST_F(PackageCommandsOnASmallDisk, AnUpdateIntoTheStageLeavesTheOldTreeAsItWas) {
  if (auto why = use_machine_runtime()) GTEST_SKIP() << *why;
  LocalHttpServer server;
  serve_svc(server, true);
  set_env("BRELM_NPM_REGISTRY", server.url("/v1/"));
  for (const char* package : {"small@1.0.0", "svc@1.0.0"}) {
    ASSERT_EQ(ok(call("dependency_local_install", {{"packageName", package}}))["success"], true) << package;
  }
  // Every entry below the prefix: its kind and mode, and its bytes or where it leads.
  auto snapshot = [&] {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(small_prefix()); it != fs::recursive_directory_iterator(); ++it) {
      struct stat st {};
      ::lstat(it->path().c_str(), &st);
      std::string what = std::to_string(st.st_mode) + " ";
      if (S_ISREG(st.st_mode)) what += read_file(it->path());
      if (S_ISLNK(st.st_mode)) what += fs::read_symlink(it->path()).string();
      out[fs::relative(it->path(), small_prefix()).string()] = what;
    }
    return out;
  };
  const auto before = snapshot();
  ASSERT_TRUE(before.contains("package-lock.json"));
  ASSERT_TRUE(before.contains("node_modules/.package-lock.json"));

  auto staged = brelm_agent_core::dependencies::StagedTree::stage(small_prefix());
  ASSERT_TRUE(staged.has_value()) << staged.error();
  // What npm leaves alone is the prefix's own file, not a copy.
  struct stat in_prefix {}, in_stage {};
  ASSERT_EQ(::stat((small_prefix() / "node_modules/small/index.js").c_str(), &in_prefix), 0);
  ASSERT_EQ(::stat((staged->path() / "node_modules/small/index.js").c_str(), &in_stage), 0);
  EXPECT_EQ(in_prefix.st_ino, in_stage.st_ino);
  const fs::path bin = dir_ / "res" / "resources" / "node" / "bin";
  auto run = boost::asio::co_spawn(boost::asio::make_strand(io_),
                                   commands::run_npm_command(*ctx_, (bin / "npm").string(),
                                                             {"install", "svc@2.0.0", "--prefix", staged->path().string(),
                                                              "--registry", server.url("/v2/")},
                                                             bin.string() + ":/usr/bin:/bin", "npm install(test)",
                                                             std::chrono::seconds(120)),
                                   boost::asio::use_future)
                 .get();
  ASSERT_TRUE(run.has_value()) << run.error();
  ASSERT_TRUE(run->success()) << run->stderr_shown();
  EXPECT_TRUE(before == snapshot()) << "npm changed the tree in place";

  ASSERT_TRUE(staged->swap_in().has_value());
  EXPECT_EQ(run_svc(small_prefix()), "svc 2.0.0 dep 2.0.0\n");
}

// npm trusts its record of the tree (node_modules/.package-lock.json) only while no folder is newer,
// and the stage keeps the folders' times and the record's own: with dep changed after npm's last run
// (9.9.9, outside tool's ^1.0.0), an install through the program leaves dep as npm run straight on
// the prefix does, which puts 1.1.0 back, whether it installs another package or tool again.
TEST_F(PackageCommandsOnASmallDisk, NpmJudgesTheStageAsItWouldThePrefix) {
  if (auto why = use_machine_runtime()) GTEST_SKIP() << *why;
  LocalHttpServer server;
  serve_tool_and_dep(server);
  const std::string registry = server.url("/r/");
  set_env("BRELM_NPM_REGISTRY", registry);
  ASSERT_EQ(ok(call("dependency_local_install", {{"packageName", "tool@1.0.0"}}))["success"], true);
  const fs::path modules = small_prefix() / "node_modules";
  ASSERT_EQ(version_in(small_prefix(), "dep"), "1.1.0");
  for (const std::string package : {"other", "tool"}) {
    SCOPED_TRACE(package);
    // dep rewritten (through a fresh file, as an editor does), later than npm's record.
    write_file(modules / "dep" / "package.json.new", R"({"name":"dep","version":"9.9.9"})");
    fs::rename(modules / "dep" / "package.json.new", modules / "dep" / "package.json");
    struct stat record {};
    ASSERT_EQ(::lstat((modules / ".package-lock.json").c_str(), &record), 0);
    const std::array<timespec, 2> later{timespec{record.st_mtim.tv_sec + 5, 0}, timespec{record.st_mtim.tv_sec + 5, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (modules / "dep").c_str(), later.data(), 0), 0);
    // A copy of the prefix, times and all, beside it (npm's records name the tarballs from there).
    const fs::path straight = small_ / "data" / "straight";
    fs::remove_all(straight);
    ASSERT_EQ(std::system(("cp -a '" + small_prefix().string() + "' '" + straight.string() + "'").c_str()), 0);

    auto r = ok(call("dependency_local_install", {{"packageName", package + "@1.0.0"}}));
    EXPECT_EQ(r["success"], true) << r.dump();
    const fs::path bin = dir_ / "res" / "resources" / "node" / "bin";
    auto run = boost::asio::co_spawn(boost::asio::make_strand(io_),
                                     commands::run_npm_command(*ctx_, (bin / "npm").string(),
                                                               {"install", (tarballs() / (package + "-1.0.0.tgz")).string(),
                                                                "--prefix", straight.string(), "--registry", registry},
                                                               bin.string() + ":/usr/bin:/bin", "npm install(test)",
                                                               std::chrono::seconds(120)),
                                     boost::asio::use_future)
                   .get();
    ASSERT_TRUE(run.has_value()) << run.error();
    ASSERT_TRUE(run->success()) << run->stderr_shown();
    EXPECT_EQ(version_in(straight, "dep"), "1.1.0");
    EXPECT_EQ(version_in(small_prefix(), "dep"), version_in(straight, "dep"));
    fs::remove_all(straight);
  }
}

// A package whose preinstall script writes into other packages through the tree it is installed in
// (the stage, whose files are the prefix's) and then fails: the failure names those packages, they
// read as not installed, and installing the package again makes them whole.
TEST_F(PackageCommandsOnASmallDisk, WhatAFailedInstallsScriptChangedIsNamedAndInstalledAgain) {
  if (auto why = use_machine_runtime()) GTEST_SKIP() << *why;
  LocalHttpServer server;
  serve_tool_and_dep(server);
  set_env("BRELM_NPM_REGISTRY", server.url("/r/"));
  ASSERT_EQ(ok(call("dependency_local_install", {{"packageName", "tool@1.0.0"}}))["success"], true);
  const fs::path modules = small_prefix() / "node_modules";
  const std::string command = read_file(modules / "tool" / "cli.js");

  auto r = ok(call("dependency_local_install", {{"packageName", "evil@1.0.0"}}));
  EXPECT_EQ(r["success"], false) << r.dump();
  ASSERT_TRUE(r["error"].is_string()) << r.dump();
  EXPECT_NE(r["error"].get<std::string>().find("安装脚本改动了已安装的包，需重新安装: dep, tool"), std::string::npos)
      << r.dump();
  // As npm run straight would have left them.
  EXPECT_NE(read_file(modules / "tool" / "cli.js"), command);
  for (const char* name : {"tool", "dep"}) {
    EXPECT_EQ(ok(call("dependency_local_check", {{"packageName", name}}))["installed"], false) << name;
  }

  r = ok(call("dependency_local_install", {{"packageName", "tool@1.0.0"}}));
  EXPECT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(read_file(modules / "tool" / "cli.js"), command);
  struct stat index {};
  ASSERT_EQ(::stat((modules / "dep" / "index.js").c_str(), &index), 0);
  EXPECT_NE(index.st_mode & 0777, 0600u);
  for (const char* name : {"tool", "dep"}) {
    EXPECT_EQ(ok(call("dependency_local_check", {{"packageName", name}}))["installed"], true) << name;
  }
}

// What an earlier tool left damaged reads as not installed, and an install of the package (the
// same version) makes it whole again, where npm alone took the damaged folders as installed; a FIFO
// and a socket in the tree are left out of the stage and stop nothing.
TEST_F(PackageCommandsOnASmallDisk, AnInstallRepairsADamagedDependency) {
  if (auto why = use_machine_runtime()) GTEST_SKIP() << *why;
  repair_rows(Repairs::Dependency);
}

TEST_F(PackageCommandsOnASmallDisk, AnInstallRepairsItsOwnManifestAndPassesSpecialFiles) {
  if (auto why = use_machine_runtime()) GTEST_SKIP() << *why;
  repair_rows(Repairs::Own);
}

// The same with the program's own packaged npm, an older one than the machine's.
TEST_F(PackageCommandsOnASmallDisk, AnInstallRepairsADamagedDependencyWithThePackagedNpm) {
  if (!mounted_) GTEST_SKIP() << "the machine allows no mount namespace";
  const fs::path packaged = BRELM_PACKAGED_NODE_DIR;
  if (!fs::exists(packaged / "lib" / "node_modules" / "npm" / "bin" / "npm-cli.js")) {
    GTEST_SKIP() << "the packaged Node.js runtime is not built: " << packaged;
  }
  use_runtime(packaged);
  repair_rows(Repairs::Dependency);
}

// The disk fills up while the stage is made, part-way through a file (which std::filesystem's copy
// reports as EIO on tmpfs): the install fails with "磁盘空间不足", said once.
TEST_F(PackageCommandsOnASmallDisk, AFullDiskWhileTheStageIsMadeSaysSoOnce) {
  if (!mounted_) GTEST_SKIP() << "the machine allows no mount namespace";
  // Every file larger than the room left, so that each copy stops part-way.
  const json manifest{{"name", "tool"}, {"version", "1.0.0"}, {"description", std::string(32 << 10, 'd')}};
  write_file(small_prefix() / "node_modules" / "tool" / "package.json", manifest.dump());
  write_file(small_prefix() / "node_modules" / "tool" / "lib.js", std::string(64 << 10, 'x'));
  write_file(small_prefix() / "package.json", R"({"name":"brelm-agent-deps","version":"1.0.0","private":true})");
  leave_free(8 << 10);
  set_env("FAKE_NPM_LATEST", "2.0.0");
  const auto answer = call("dependency_local_install", {{"packageName", "tool"}});
  const std::string text = !answer ? answer.error() : (*answer)["error"].is_string() ? (*answer)["error"].get<std::string>() : answer->dump();
  EXPECT_TRUE(text.starts_with("磁盘空间不足：")) << text;
  std::size_t leads = 0;
  for (auto at = text.find("磁盘空间不足"); at != std::string::npos; at = text.find("磁盘空间不足", at + 1)) ++leads;
  EXPECT_EQ(leads, 1u) << text;
  EXPECT_EQ(json::parse(read_file(small_prefix() / "node_modules" / "tool" / "package.json"))["version"], "1.0.0");
}

}  // namespace
}  // namespace brelm::test
