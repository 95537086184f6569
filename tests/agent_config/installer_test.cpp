/*
 * Tests npm-based installation: InstallerError messages, the version parser for npm output,
 * NpmInstaller's install, update and list runs, run_command, and
 * InstallerManager::ensure_installed. ensure_installed looks for an agent command on PATH,
 * optionally runs a validation command, and installs when needed. Every run goes to a fake npm
 * shell script that is first on a private PATH, logs its arguments and behaves according to
 * environment variables in the CommandContext. A ring-buffer logger replaces spdlog's default
 * logger so tests can assert log lines. Coroutines run to completion through run_sync, or on an
 * io_context with two threads for the concurrency tests.
 */
#include "../support/run_sync.hpp"
#include "../support/temp_dir.hpp"
#include <agent_config/installer.hpp>
#include <agent_config/installer_manager.hpp>
#include <agent_config/npm_installer.hpp>
#include <platform/exec_lookup.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>

namespace {

namespace fs = std::filesystem;
using namespace brelm::agent_config;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;


// A fake package manager first on a private PATH. Each run appends one line to the log: its own
// name and its arguments in brackets. Its behaviour comes from the environment block it is given:
//   FAKE_NPM_MODE   ok (default) | fail (stderr, exit 1) | badutf8 (invalid UTF-8 on stderr, exit 1)
//                   | enospc (npm's warning of a file it could not write, exit 0)
//   FAKE_NPM_SLEEP  seconds to sleep before finishing
//   FAKE_NPM_STDOUT text printed on standard output (printf %b)
//   FAKE_NPM_CREATES a file made executable when an install succeeds (the agent's command)
// The fetch settings npm was given go to <log>.fetch; a second line holds pnpm's and the log level.
// Two runs at once are caught with an atomic mkdir and logged as "OVERLAP".
constexpr const char* kFakeNpm = R"(#!/bin/sh
log="$FAKE_NPM_LOG"
line="${0##*/}"
for a in "$@"; do line="$line [$a]"; done
echo "$line" >> "$log"
printf '%s %s %s %s %s\n' "$npm_config_fetch_retries" "$npm_config_fetch_retry_mintimeout" \
  "$npm_config_fetch_retry_maxtimeout" "$npm_config_fetch_timeout" "${NPM_CONFIG_FETCH_RETRIES-none}" > "$log.fetch"
printf '%s %s %s %s %s %s\n' "${pnpm_config_fetch_retries-unset}" "${pnpm_config_fetch_retry_mintimeout-unset}" \
  "${pnpm_config_fetch_retry_maxtimeout-unset}" "${pnpm_config_fetch_timeout-unset}" \
  "${PNPM_CONFIG_FETCH_RETRIES-none}" "${npm_config_loglevel-none}" >> "$log.fetch"
if mkdir "$log.running" 2>/dev/null; then mine=1; else echo OVERLAP >> "$log"; mine=0; fi
finish() { [ "$mine" = 1 ] && rmdir "$log.running"; exit "$1"; }
if [ -n "$FAKE_NPM_SLEEP" ]; then sleep "$FAKE_NPM_SLEEP"; fi
case "$FAKE_NPM_MODE" in
  fail) printf 'npm ERR! 404 Not Found\n' >&2; finish 1 ;;
  badutf8) printf 'bad \377\376 bytes' >&2; finish 1 ;;
  enospc) printf 'npm warn tar TAR_ENTRY_ERROR ENOSPC: no space left on device, write\n' >&2; finish 0 ;;
esac
printf '%b' "$FAKE_NPM_STDOUT"
printf 'npm WARN deprecated\n' >&2
if [ "$1" = install ] && [ -n "$FAKE_NPM_CREATES" ]; then
  printf '#!/bin/sh\nexit 0\n' > "$FAKE_NPM_CREATES"; chmod +x "$FAKE_NPM_CREATES"
fi
finish 0
)";

// Lays out a temporary tree: bin holds the fakes, tools holds links to the few system programs the
// fake calls, and npm.log collects one line per run.
class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    bin_ = root_ / "bin";
    fs::create_directories(bin_);
    log_ = root_ / "npm.log";
    // Named npm so that a lookup on the private PATH resolves to the fake.
    add_program("npm", kFakeNpm);
    // Only the tools the fakes use, so that no real npm or pnpm of the machine is ever found.
    tools_ = root_ / "tools";
    fs::create_directories(tools_);
    for (const char* tool : {"mkdir", "rmdir", "sleep", "chmod"}) {
      // Found in fixed system directories, independent of the test process's PATH; a missing tool
      // fails setup at once.
      auto real = brelm::platform::find_executable(tool, "/usr/bin:/bin");
      ASSERT_TRUE(real) << tool;
      fs::create_symlink(*real, tools_ / tool);
    }
    // The child environment the tests give: the private PATH and the log path. Tests add more keys
    // to ctx_.env before building an installer.
    ctx_.env = {{"PATH", bin_.string() + ":" + tools_.string()}, {"FAKE_NPM_LOG", log_.string()}};
    // Long enough that only the time-limit test hits it.
    ctx_.time_limit = 120s;
    // Saved so TearDown can restore it; otherwise later tests would keep writing into this
    // fixture's ring buffer.
    previous_ = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("test", sink_);
    // Debug level, so debug lines such as the stdout and stderr dumps are captured.
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
  }
  void TearDown() override {
    spdlog::set_default_logger(previous_);
  }
  bool logged(const std::string& text) const {
    // Only the last 256 formatted lines are kept, so an assertion can only see recent output.
    for (const auto& l : sink_->last_formatted()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  void add_program(const std::string& name, const std::string& body) {
    const fs::path p = bin_ / name;
    // The temporary ofstream is flushed and closed at the end of this statement, before the
    // permissions change.
    std::ofstream(p) << body;
    // owner_all gives the owner read, write and execute, so the script can be run.
    fs::permissions(p, fs::perms::owner_all);
  }
  // The fake's runs, one per line.
  Strings runs() const {
    // If the log does not exist the stream fails and the result is empty, which the tests rely on
    // after fs::remove.
    Strings lines;
    std::ifstream in(log_);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  static InstallationConfig npm_package(std::optional<std::string> name,
                                        std::optional<std::string> version = std::nullopt) {
    InstallationConfig c;
    c.package_manager = PackageManager::npm();
    c.package_name = std::move(name);
    c.version = std::move(version);
    return c;
  }

  // Declared first, so the temporary directory exists before SetUp fills the paths below from it.
  brelm::test::TempDir tmp_{"installer"};
  fs::path root_, bin_, tools_, log_;
  CommandContext ctx_;
  std::shared_ptr<spdlog::logger> previous_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ =
      std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
};

TEST(InstallerError, MessagesWithTheirValues) {
  struct Case {
    InstallerError error;
    const char* message;
  };
  for (const Case& c : {
           // Each factory inserts its values as given. command_failed joins program and detail
           // with " - ", so "npm " with its trailing space produces two spaces.
           Case{InstallerError::package_manager_not_available("npm"), "Package manager 'npm' is not available"},
           Case{InstallerError::installation_failed("p@1", "boom"), "Installation failed for 'p@1': boom"},
           Case{InstallerError::command_failed("npm ", "gone"), "Command failed: npm  - gone"},
           Case{InstallerError::io("denied"), "IO error: denied"},
           Case{InstallerError::config("Package name is required"), "Configuration error: Package name is required"},
           Case{InstallerError::unsupported_package_manager("local"), "Unsupported package manager: local"},
       }) {
    EXPECT_EQ(c.error.message(), c.message);
  }
}

TEST(InstallerHelpers, VersionFromNpmInstallOutput) {
  struct Case {
    const char* text;
    std::optional<std::string> version;
  };
  for (const Case& c : {
           // The first line containing '@' decides; a line without one, such as "added 1 package",
           // is skipped. The version is the text after that line's last '@' with whitespace and
           // "\r" trimmed: "@scope/pkg@ 2.0.0 " gives "2.0.0" and "a@b@c" gives "c". "pkg@" gives
           // an empty string rather than trying later lines, and text with no '@' gives nullopt.
           Case{"added 1 package\n+ claude-code-acp-ts@1.2.3\n", "1.2.3"},
           Case{"x@1.2.3\r\ny@9.9.9\n", "1.2.3"},
           Case{"@scope/pkg@ 2.0.0 \n", "2.0.0"},
           Case{"pkg@\nother@1\n", ""},
           Case{"no version here\n", std::nullopt},
           Case{"", std::nullopt},
           Case{"a@b@c", "c"},
       }) {
    EXPECT_EQ(version_from_npm_install_output(c.text), c.version) << c.text;
  }
}

TEST_F(Installer, InstallArgumentVectors) {
  struct Case {
    std::optional<std::string> name, version;
    const char* run;
    const char* spec;
  };
  NpmInstaller npm(ctx_);
  const std::string reg = "--registry=" + std::string(kPublicNpmRegistry);
  for (const Case& c : {
           // Each row runs npm install -g with one spec argument, name or name@version. A name
           // that already ends in "@latest" with version "latest" yields the spec once, while
           // "Latest" differs in case and is appended. A name with spaces and a semicolon arrives
           // as a single argument.
           Case{"claude-code-acp-ts@latest", "latest", "npm [install] [-g] [claude-code-acp-ts@latest]", "claude-code-acp-ts@latest"},
           Case{"pkg", std::nullopt, "npm [install] [-g] [pkg]", "pkg"},
           Case{"pkg", "Latest", "npm [install] [-g] [pkg@Latest]", "pkg@Latest"},
           Case{"@scope/pkg", "1.0.0", "npm [install] [-g] [@scope/pkg@1.0.0]", "@scope/pkg@1.0.0"},
           Case{"a b; rm -rf /", std::nullopt, "npm [install] [-g] [a b; rm -rf /]", "a b; rm -rf /"},
       }) {
    // The log is removed per row, so runs() sees only this row's run.
    fs::remove(log_);
    auto r = brelm::test::run_sync(npm.install_package(npm_package(c.name, c.version)));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(runs(), Strings{c.run});
    // The version is nullopt because the fake prints no "+ name@version" line unless
    // FAKE_NPM_STDOUT asks for one.
    EXPECT_EQ(*r, (InstallOutcome{true, std::string("Successfully installed ") + c.spec, std::nullopt, false}));
  }
  // brelmcode always goes to the public registry, also with a version; a name that carries its own
  // version is another package.
  fs::remove(log_);
  ASSERT_TRUE(brelm::test::run_sync(npm.install_package(npm_package("brelmcode", "2.0.0"))));
  ASSERT_TRUE(brelm::test::run_sync(npm.install_package(npm_package("brelmcode@2.0.0"))));
  // Only the exact name brelmcode gets the registry flag, as a separate last argument. With its
  // version inside the name it is a different package and gets none.
  EXPECT_EQ(runs(), (Strings{"npm [install] [-g] [brelmcode@2.0.0] [" + reg + "]",
                             "npm [install] [-g] [brelmcode@2.0.0]"}));
  EXPECT_TRUE(logged("🌐 brelmcode 使用官方源: " + std::string(kPublicNpmRegistry)));
}

// npm's own retries end inside the run's limit, as for every npm run of the program, whatever the
// inherited environment says; pnpm's too, which reads them under its own names (and keeps its own
// log level, knowing no "http").
TEST_F(Installer, NpmFetchesAreBoundedByTheRunsLimit) {
  const fs::path pnpm_dir = root_ / "pnpm";
  fs::create_directories(pnpm_dir);
  // The copy logs under its own name, since the script writes its basename first.
  fs::copy_file(bin_ / "npm", pnpm_dir / "pnpm");
  ctx_.time_limit = 36s;
  ctx_.env["NPM_CONFIG_FETCH_RETRIES"] = "10";
  ctx_.env["PNPM_CONFIG_FETCH_RETRIES"] = "10";
  // The copy is taken after both uppercase variables are set, so the pnpm case inherits them too.
  CommandContext only_pnpm = ctx_;
  only_pnpm.env["PATH"] = pnpm_dir.string() + ":" + tools_.string();
  const struct {
    NpmInstaller installer;
    Strings fetch;
  } cases[] = {
      {NpmInstaller(ctx_), {"1 1000 5000 12000 none", "unset unset unset unset 10 http"}},
      {NpmInstaller(only_pnpm, true), {"1 1000 5000 12000 none", "1 1000 5000 12000 none none"}},
  };
  auto seen = [&] {
    // Each run overwrites the .fetch file (first line with >, second with >>), so this reads the
    // last run's settings.
    std::ifstream in(log_.string() + ".fetch");
    Strings fetch;
    for (std::string l; std::getline(in, l);) fetch.push_back(l);
    return fetch;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.installer.select_package_manager());
    auto installed = brelm::test::run_sync(c.installer.install_package(npm_package("pkg")));
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_EQ(seen(), c.fetch);
    // The list run behind is_package_installed receives the same bounded settings.
    ASSERT_TRUE(brelm::test::run_sync(c.installer.is_package_installed(npm_package("pkg"))));
    EXPECT_EQ(seen(), c.fetch);
  }
}

TEST_F(Installer, InstallReportsTheVersionFromOutput) {
  // The C++ "\\n" is a backslash and n, which printf %b turns into a newline in the fake's output.
  ctx_.env["FAKE_NPM_STDOUT"] = "\\nadded 3 packages\\n+ pkg@4.5.6\\n";
  auto r = brelm::test::run_sync(NpmInstaller(ctx_).install_package(npm_package("pkg")));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->version, "4.5.6");
  // Standard output and standard error are both logged verbatim.
  EXPECT_TRUE(logged("npm install stdout: \nadded 3 packages\n+ pkg@4.5.6\n"));
  EXPECT_TRUE(logged("npm install stderr: npm WARN deprecated\n"));
  EXPECT_TRUE(logged("✅ 安装成功: pkg"));
}

TEST_F(Installer, InstallFailuresCarryTheDecodedErrorText) {
  ctx_.env["FAKE_NPM_MODE"] = "fail";
  auto failed = brelm::test::run_sync(NpmInstaller(ctx_).install_package(npm_package("pkg", "1.0.0")));
  ASSERT_FALSE(failed);
  // The failure carries npm's standard error unchanged, including its trailing newline.
  EXPECT_EQ(failed.error(), InstallerError::installation_failed("pkg@1.0.0", "npm ERR! 404 Not Found\n"));
  EXPECT_TRUE(logged("📦 使用 npm 全局安装: pkg@1.0.0"));
  EXPECT_TRUE(logged("❌ 安装失败: npm ERR! 404 Not Found"));

  ctx_.env["FAKE_NPM_MODE"] = "badutf8";
  auto bad = brelm::test::run_sync(NpmInstaller(ctx_).install_package(npm_package("pkg")));
  ASSERT_FALSE(bad);
  // The invalid bytes \377 and \376 each become U+FFFD (EF BF BD) when standard error is decoded
  // as UTF-8.
  EXPECT_EQ(bad.error().message(), "Installation failed for 'pkg': bad \xEF\xBF\xBD\xEF\xBF\xBD bytes");
}

// npm warns of a file it could not write (a full disk) and exits 0: the install and the update
// failed, with npm's own line after 磁盘空间不足.
TEST_F(Installer, ARunThatCouldNotWriteItsFilesFailed) {
  ctx_.env["FAKE_NPM_MODE"] = "enospc";
  // The expected detail is the fixed prefix followed by npm's warning line without its trailing
  // newline.
  const std::string line = "磁盘空间不足：npm warn tar TAR_ENTRY_ERROR ENOSPC: no space left on device, write";
  auto installed = brelm::test::run_sync(NpmInstaller(ctx_).install_package(npm_package("pkg")));
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), InstallerError::installation_failed("pkg", line));
  auto updated = brelm::test::run_sync(NpmInstaller(ctx_).update_package(npm_package("pkg")));
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error(), InstallerError::installation_failed("pkg", line));
  // No success line was logged for either run.
  EXPECT_FALSE(logged("✅"));
}

TEST_F(Installer, PackageManagerChoice) {
  // npm missing: not available, nothing run.
  CommandContext no_npm = ctx_;
  no_npm.env["PATH"] = tools_.string();
  // With npm absent from PATH the installer fails before running anything.
  auto r = brelm::test::run_sync(NpmInstaller(no_npm).install_package(npm_package("pkg")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Package manager 'npm' is not available");
  // The check reports false instead of an error.
  EXPECT_EQ(brelm::test::run_sync(NpmInstaller(no_npm).is_package_installed(npm_package("pkg"))), false);

  // pnpm present, npm not: pnpm is used only when preferred.
  const fs::path pnpm_dir = root_ / "pnpm";
  fs::create_directories(pnpm_dir);
  fs::copy_file(bin_ / "npm", pnpm_dir / "pnpm");
  CommandContext only_pnpm = ctx_;
  only_pnpm.env["PATH"] = pnpm_dir.string() + ":" + tools_.string();
  // Without the preference flag, pnpm alone on PATH is not used.
  EXPECT_EQ(brelm::test::run_sync(NpmInstaller(only_pnpm).install_package(npm_package("pkg"))).error(),
            InstallerError::package_manager_not_available("npm"));
  // The second constructor argument prefers pnpm when pnpm is found on PATH.
  EXPECT_EQ(NpmInstaller(only_pnpm, true).select_package_manager(), "pnpm");
  EXPECT_TRUE(brelm::test::run_sync(NpmInstaller(only_pnpm, true).install_package(npm_package("pkg"))));
  EXPECT_EQ(runs(), Strings{"pnpm [install] [-g] [pkg]"});

  // Preferred but absent: npm.
  EXPECT_EQ(NpmInstaller(ctx_, true).select_package_manager(), "npm");
  EXPECT_EQ(NpmInstaller(ctx_, false).select_package_manager(), "npm");
  EXPECT_EQ(NpmInstaller(ctx_).name(), "npm");
}

TEST_F(Installer, PackageNameIsRequired) {
  // With no package name, install and update return a configuration error and the check returns
  // false; nothing is run.
  NpmInstaller npm(ctx_);
  const auto expected = InstallerError::config("Package name is required");
  EXPECT_EQ(brelm::test::run_sync(npm.install_package(npm_package(std::nullopt))).error(), expected);
  EXPECT_EQ(brelm::test::run_sync(npm.update_package(npm_package(std::nullopt))).error(), expected);
  EXPECT_EQ(brelm::test::run_sync(npm.is_package_installed(npm_package(std::nullopt))), false);
  EXPECT_TRUE(runs().empty());
}

TEST_F(Installer, UpdateAndListArgumentVectors) {
  NpmInstaller npm(ctx_);
  ctx_.env["FAKE_NPM_STDOUT"] = "changed\\n+ pkg@2.0.0\\n";
  // Built after FAKE_NPM_STDOUT is set, so its run prints the version line.
  NpmInstaller with_output(ctx_);
  auto up = brelm::test::run_sync(with_output.update_package(npm_package("pkg", "9.9.9")));
  ASSERT_TRUE(up) << up.error().message();
  // The update passes only the bare name, ignoring the requested 9.9.9, and reports the version
  // read from output, "2.0.0".
  EXPECT_EQ(*up, (InstallOutcome{true, "Successfully updated pkg", "2.0.0", false}));
  ASSERT_TRUE(brelm::test::run_sync(npm.update_package(npm_package("brelmcode"))));
  EXPECT_EQ(brelm::test::run_sync(npm.is_package_installed(npm_package("pkg"))), true);
  // The list run uses --depth=0 and the bare name.
  EXPECT_EQ(runs(), (Strings{"npm [update] [-g] [pkg]",
                             "npm [update] [-g] [brelmcode] [--registry=" + std::string(kPublicNpmRegistry) + "]",
                             "npm [list] [-g] [--depth=0] [pkg]"}));

  ctx_.env["FAKE_NPM_MODE"] = "fail";
  NpmInstaller failing(ctx_);
  // A failing list counts as not installed, while a failing update returns installation_failed
  // with npm's standard error.
  EXPECT_EQ(brelm::test::run_sync(failing.is_package_installed(npm_package("pkg"))), false);
  EXPECT_EQ(brelm::test::run_sync(failing.update_package(npm_package("pkg"))).error(),
            InstallerError::installation_failed("pkg", "npm ERR! 404 Not Found\n"));
}

TEST_F(Installer, EveryCommandHasATimeLimit) {
  // A 300 s sleep against a 500 ms limit. The error names the whole command line joined with
  // spaces and the limit in milliseconds.
  ctx_.env["FAKE_NPM_SLEEP"] = "300";
  ctx_.time_limit = 500ms;
  auto r = brelm::test::run_sync(NpmInstaller(ctx_).install_package(npm_package("pkg")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), InstallerError::command_failed("npm install -g pkg", "timed out after 500 ms"));
}

TEST_F(Installer, RunCommandFailsOnlyWhenTheProgramCannotRun) {
  // run_command fails only when the program cannot be started. The first value is the program
  // followed by a space and the joined arguments, so empty arguments leave a trailing space.
  auto missing = brelm::test::run_sync(run_command(ctx_, bin_.string() + "/absent", {}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), InstallerError::Kind::CommandFailed);
  EXPECT_EQ(missing.error().first(), bin_.string() + "/absent ");
  EXPECT_FALSE(missing.error().second().empty());

  ctx_.env["FAKE_NPM_MODE"] = "fail";
  auto failed = brelm::test::run_sync(run_command(ctx_, "npm", {"x"}));
  ASSERT_TRUE(failed);
  // A nonzero exit is a successful call whose result holds the exit code.
  EXPECT_EQ(failed->exit_code, 1);
}

// Manager ---------------------------------------------------------------------------------------

class Manager : public Installer {
 protected:
  void SetUp() override {
    Installer::SetUp();
    // The validator logs its full path and arguments, and exits with VALIDATE_EXIT, 0 by default.
    add_program("validator", "#!/bin/sh\necho \"$0 $*\" >> \"$FAKE_NPM_LOG\"\nexit \"${VALIDATE_EXIT:-0}\"\n");
    // The fake's successful install creates agent-cmd in bin, so a later PATH lookup finds it.
    ctx_.env["FAKE_NPM_CREATES"] = (bin_ / "agent-cmd").string();
  }
  // Puts agent-cmd on PATH before any install, as if installed earlier.
  void install_agent_command() { add_program("agent-cmd", "#!/bin/sh\nexit 0\n"); }
};

TEST_F(Manager, CommandOnPathWithoutValidationStartsNoProcess) {
  install_agent_command();
  InstallerManager m(ctx_);
  // Only the npm installer is registered.
  EXPECT_EQ(m.installers().size(), 1u);
  EXPECT_EQ(m.installers().count("npm"), 1u);
  // An absent validate_command and an empty one both skip validation, so no process runs and the
  // log stays empty.
  for (auto validate : {std::optional<Strings>{}, std::optional<Strings>{Strings{}}}) {
    auto inst = npm_package("agent-pkg");
    inst.validate_command = validate;
    auto r = brelm::test::run_sync(m.ensure_installed(inst, "agent-cmd"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, (InstallOutcome{true, "Already installed", std::nullopt, true}));
  }
  EXPECT_TRUE(runs().empty());
  EXPECT_TRUE(logged("✅ Agent 已安装且验证通过: agent-cmd"));
  EXPECT_TRUE(logged("✅ 命令存在于 PATH 中: agent-cmd"));
}

TEST_F(Manager, FailedValidationReinstalls) {
  install_agent_command();
  ctx_.env["VALIDATE_EXIT"] = "1";
  auto inst = npm_package("agent-pkg");
  // The quoted argument reaches the validator as one argv element, which is why the log shows it
  // with its quotes.
  inst.validate_command = Strings{"validator", "--version", "a \"b\""};
  auto r = brelm::test::run_sync(InstallerManager(ctx_).ensure_installed(inst, "agent-cmd"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->message, "Successfully installed agent-pkg");
  EXPECT_FALSE(r->already_installed);
  // Validation runs first and its exit code 1 leads to one npm install.
  EXPECT_EQ(runs(), (Strings{bin_.string() + "/validator --version a \"b\"", "npm [install] [-g] [agent-pkg]"}));
  // The log renders the arguments as a quoted list with escaped quotes.
  EXPECT_TRUE(logged(R"(运行验证命令: validator ["--version", "a \"b\""])"));
  EXPECT_TRUE(logged("⚠️ Agent 命令存在但验证失败，尝试重新安装: agent-cmd"));
  EXPECT_TRUE(logged("✅ Agent 安装成功: agent-cmd - Successfully installed agent-pkg"));
}

TEST_F(Manager, PassingValidationIsAlreadyInstalled) {
  install_agent_command();
  auto inst = npm_package("agent-pkg");
  inst.validate_command = Strings{"validator"};
  auto r = brelm::test::run_sync(InstallerManager(ctx_).ensure_installed(inst, "agent-cmd"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->already_installed);
  // With no arguments, "$0 $*" leaves a trailing space after the path.
  EXPECT_EQ(runs(), (Strings{bin_.string() + "/validator "}));
  EXPECT_TRUE(logged("运行验证命令: validator []"));
}

TEST_F(Manager, ValidationThatCannotStartEndsTheCheck) {
  install_agent_command();
  auto inst = npm_package("agent-pkg");
  inst.validate_command = Strings{"no-such-validator", "-v"};
  auto r = brelm::test::run_sync(InstallerManager(ctx_).ensure_installed(inst, "agent-cmd"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), InstallerError::Kind::CommandFailed);
  // A validator not found on PATH ends the check with CommandFailed naming the command and its
  // arguments.
  EXPECT_EQ(r.error().first(), "no-such-validator -v");
  EXPECT_TRUE(runs().empty());  // no install attempt
}

TEST_F(Manager, MissingCommandIsInstalledAndFoundNextTime) {
  InstallerManager m(ctx_);
  // The first call installs, and the fake creates agent-cmd.
  auto r = brelm::test::run_sync(m.ensure_installed(npm_package("agent-pkg", "1.2.3"), "agent-cmd"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (InstallOutcome{true, "Successfully installed agent-pkg@1.2.3", std::nullopt, false}));
  EXPECT_TRUE(logged("📦 尝试安装 Agent: agent-cmd"));
  EXPECT_TRUE(logged("📦 开始安装 Agent: agent-pkg via npm"));
  auto again = brelm::test::run_sync(m.ensure_installed(npm_package("agent-pkg", "1.2.3"), "agent-cmd"));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->already_installed);
  // The second call finds agent-cmd on PATH and runs nothing, so the log holds the single install.
  EXPECT_EQ(runs().size(), 1u);
}

TEST_F(Manager, InstallErrorsAreReturnedAndLogged) {
  struct Case {
    InstallationConfig inst;
    InstallerError error;
  };
  InstallationConfig local = npm_package("agent-pkg");
  local.package_manager = PackageManager::local();
  InstallationConfig custom = npm_package("agent-pkg");
  custom.package_manager = PackageManager::custom("pnpm");
  ctx_.env["FAKE_NPM_MODE"] = "fail";
  for (const Case& c : {
           // local and custom managers are refused as unsupported before anything runs;
           // FAKE_NPM_MODE=fail matters only for the last row.
           Case{local, InstallerError::unsupported_package_manager("local")},
           Case{custom, InstallerError::unsupported_package_manager("pnpm")},
           Case{npm_package(std::nullopt), InstallerError::config("Package name is required")},
           Case{npm_package("agent-pkg"), InstallerError::installation_failed("agent-pkg", "npm ERR! 404 Not Found\n")},
       }) {
    auto r = brelm::test::run_sync(InstallerManager(ctx_).ensure_installed(c.inst, "agent-cmd"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    // Every error is both returned and logged with the command name.
    EXPECT_TRUE(logged("❌ Agent 安装过程出错: agent-cmd - " + c.error.message())) << c.error.message();
  }
}

TEST_F(Manager, ConcurrentChecksOfOnePackageRunNpmOnce) {
  ctx_.env["FAKE_NPM_SLEEP"] = "1";
  // Two separate managers on two strands and two threads, with a 1 s sleep so their checks
  // overlap. Exactly one npm run results even across instances.
  InstallerManager a(ctx_), b(ctx_);
  boost::asio::io_context io;
  auto f1 = boost::asio::co_spawn(boost::asio::make_strand(io), a.ensure_installed(npm_package("agent-pkg"), "agent-cmd"),
                                  boost::asio::use_future);
  auto f2 = boost::asio::co_spawn(boost::asio::make_strand(io), b.ensure_installed(npm_package("agent-pkg"), "agent-cmd"),
                                  boost::asio::use_future);
  std::thread t1([&] { io.run(); }), t2([&] { io.run(); });
  t1.join();
  t2.join();
  auto r1 = f1.get(), r2 = f2.get();
  ASSERT_TRUE(r1 && r2);
  // One call installed and the other found the command, so their already_installed flags differ.
  EXPECT_NE(r1->already_installed, r2->already_installed);  // one installed, the other found it
  EXPECT_EQ(runs(), Strings{"npm [install] [-g] [agent-pkg]"});
}

TEST_F(Manager, ConcurrentInstallsOfOnePackageNeverOverlap) {
  ctx_.env["FAKE_NPM_SLEEP"] = "1";
  NpmInstaller npm(ctx_);
  boost::asio::io_context io;
  std::vector<std::future<InstallResult<InstallOutcome>>> done;
  for (int i = 0; i < 3; ++i) {
    // Three installs of one package from one NpmInstaller on two threads.
    done.push_back(boost::asio::co_spawn(boost::asio::make_strand(io), npm.install_package(npm_package("same")), boost::asio::use_future));
  }
  std::thread t1([&] { io.run(); }), t2([&] { io.run(); });
  t1.join();
  t2.join();
  for (auto& f : done) EXPECT_TRUE(f.get());
  // All three ran. The fake's mkdir lock would have logged OVERLAP if two had run at once, so they
  // ran one after another.
  EXPECT_EQ(runs(), Strings(3, "npm [install] [-g] [same]"));  // no "OVERLAP" line
}

}  // namespace
