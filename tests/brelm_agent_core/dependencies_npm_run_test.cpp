// What every npm run shares: npm's own retries bounded inside the run's limit, npm's last lines
// when the limit ends it, and the Chinese lead-in naming the kind of failure.
#include "../support/dependency_installs.hpp"
#include "../support/log_capture.hpp"
#include "../support/test_role.hpp"

#include <agent_config/npm_installer.hpp>
#include <brelm_agent_core/dependencies/manager.hpp>
#include <brelm_agent_core/dependencies/npm_run.hpp>
#include <brelm_agent_core/dependencies/npm_tools.hpp>
#include <platform/exec_lookup.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace brelm::brelm_agent_core::dependencies {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct CauseCase {
  const char* what;
  std::string text;
  NpmFailureKind kind;
  std::string shown;  // what the user reads
};

const std::string kPack404 =
    "npm pack 失败 (package=brelmcode, code=Some(1)): stdout='' stderr='npm error code E404\n"
    "npm error 404 Not Found - GET http://127.0.0.1:4873/brelmcode - Not found\n"
    "npm error 404  'brelmcode@*' is not in this registry.'";
const std::string kSilent =
    "npm error code FETCH_ERROR\nnpm error errno FETCH_ERROR\nnpm error network timeout at: http://127.0.0.1:45911/opencode\n";
const std::string kEacces =
    "npm error code EACCES\nnpm error syscall mkdir\nnpm error path /usr/lib/node_modules/opencode\n"
    "npm error Error: EACCES: permission denied, mkdir '/usr/lib/node_modules/opencode'\n";
const std::string kOwnTimeout =
    "npm pack 超时(60s)，请检查 npm registry/网络连通性; npm 最后输出: npm error code ECONNREFUSED";

TEST(NpmFailure, EachKindLeadsWithItsChineseCauseBeforeNpmsOwnText) {
  const std::vector<CauseCase> cases = {
      {"E404 from pack", kPack404, NpmFailureKind::NotInRegistry, "npm registry 中没有这个包：" + kPack404},
      {"only the phrase", "npm ERR! 404 'x@*' is not in this registry.", NpmFailureKind::NotInRegistry,
       "npm registry 中没有这个包：npm ERR! 404 'x@*' is not in this registry."},
      {"refused", "npm error code ECONNREFUSED\nnpm error FetchError: request to http://127.0.0.1:9/x failed",
       NpmFailureKind::Unreachable,
       "无法连接 npm registry：npm error code ECONNREFUSED\nnpm error FetchError: request to http://127.0.0.1:9/x failed"},
      {"no such host", "npm error getaddrinfo ENOTFOUND registry.example", NpmFailureKind::Unreachable,
       "无法连接 npm registry：npm error getaddrinfo ENOTFOUND registry.example"},
      {"DNS not ready", "npm error getaddrinfo EAI_AGAIN registry.example", NpmFailureKind::Unreachable,
       "无法连接 npm registry：npm error getaddrinfo EAI_AGAIN registry.example"},
      {"connect timed out", "npm error code ETIMEDOUT", NpmFailureKind::Unreachable,
       "无法连接 npm registry：npm error code ETIMEDOUT"},
      {"reset mid-transfer", "npm error code ECONNRESET\nnpm error network aborted", NpmFailureKind::Interrupted,
       "与 npm registry 的连接在下载中途断开：npm error code ECONNRESET\nnpm error network aborted"},
      {"aborted", "npm error network aborted", NpmFailureKind::Interrupted,
       "与 npm registry 的连接在下载中途断开：npm error network aborted"},
      {"stalled", "npm error code EIDLETIMEOUT\nnpm error Idle timeout reached for host `127.0.0.1:4873`",
       NpmFailureKind::Stalled,
       "从 npm registry 下载停滞(长时间没有数据)：npm error code EIDLETIMEOUT\nnpm error Idle timeout reached for host "
       "`127.0.0.1:4873`"},
      {"silent registry", kSilent, NpmFailureKind::Unreachable, "无法连接 npm registry：" + kSilent},
      {"our own limit", kOwnTimeout, NpmFailureKind::TimedOut, kOwnTimeout},
      {"npm view's limit", "执行 npm view 失败: 超时(60s); npm 最后输出: npm error code E404", NpmFailureKind::TimedOut,
       "执行 npm view 失败: 超时(60s); npm 最后输出: npm error code E404"},
      {"expired", "npm error code CERT_HAS_EXPIRED", NpmFailureKind::Certificate,
       "npm registry 的证书校验失败：npm error code CERT_HAS_EXPIRED"},
      {"unknown issuer", "npm error code UNABLE_TO_VERIFY_LEAF_SIGNATURE", NpmFailureKind::Certificate,
       "npm registry 的证书校验失败：npm error code UNABLE_TO_VERIFY_LEAF_SIGNATURE"},
      {"self-signed", "npm error code SELF_SIGNED_CERT_IN_CHAIN", NpmFailureKind::Certificate,
       "npm registry 的证书校验失败：npm error code SELF_SIGNED_CERT_IN_CHAIN"},
      {"disk full", "npm error nospc ENOSPC: no space left on device, write", NpmFailureKind::NoSpace,
       "磁盘空间不足：npm error nospc ENOSPC: no space left on device, write"},
      {"permission", kEacces, NpmFailureKind::Permission, "没有所需的文件权限：" + kEacces},
      {"not permitted", "npm error code EPERM", NpmFailureKind::Permission, "没有所需的文件权限：npm error code EPERM"},
      {"server error", "npm error code E500\nnpm error 500 Internal Server Error - GET http://127.0.0.1:9/pkg",
       NpmFailureKind::ServerError,
       "npm registry 服务出错：npm error code E500\nnpm error 500 Internal Server Error - GET http://127.0.0.1:9/pkg"},
      {"bad gateway", "npm error 502 Bad Gateway - GET http://127.0.0.1:9/pkg", NpmFailureKind::ServerError,
       "npm registry 服务出错：npm error 502 Bad Gateway - GET http://127.0.0.1:9/pkg"},
      {"credentials", "npm error code E401\nnpm error Incorrect or missing password.", NpmFailureKind::Refused,
       "npm registry 拒绝了访问凭据：npm error code E401\nnpm error Incorrect or missing password."},
      {"forbidden", "npm error code E403\nnpm error 403 Forbidden - GET http://127.0.0.1:9/pkg", NpmFailureKind::Refused,
       "npm registry 拒绝了访问凭据：npm error code E403\nnpm error 403 Forbidden - GET http://127.0.0.1:9/pkg"},
      {"anything else", "npm ERR! 418 x would not install\n", NpmFailureKind::Other, "npm ERR! 418 x would not install\n"},
      {"nothing said", "", NpmFailureKind::Other, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(npm_failure_kind(c.text), c.kind);
    EXPECT_EQ(explain_npm_failure(c.text), c.shown);
  }
}

// A fake npm that notes its fetch settings, says seven lines and then hangs.
void hanging_npm(const fs::path& path, const fs::path& seen) {
  test::write_script(path, "env | grep -i 'npm.config.fetch' | sort >> '" + seen.string() +
                               "'\n"
                               "for i in 1 2 3 4 5 6 7; do echo \"npm http fetch GET attempt $i\" >&2; done\n"
                               "sleep 30");
}

TEST(NpmRun, ATimeOutNamesNpmsLastLinesAndEveryRunHasTheSameBounds) {
  test::TempDir dir;
  const fs::path seen = dir.path() / "seen";
  hanging_npm(dir.path() / "bin" / "npm", seen);
  NpmToolOptions o;
  // Inherited settings that would let npm retry past the limit.
  o.env = platform::Environment{{"PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin"},
                                {"NPM_CONFIG_FETCH_RETRIES", "10"},
                                {"npm_config_fetch_timeout", "600000"}};
  o.registry = "https://registry.example/";
  o.query_time_limit = 1500ms;
  o.install_time_limit = 3s;
  NpmToolManager npm(o);
  const std::string last = "; npm 最后输出: npm http fetch GET attempt 3 | npm http fetch GET attempt 4 | "
                           "npm http fetch GET attempt 5 | npm http fetch GET attempt 6 | npm http fetch GET attempt 7";

  auto installed = test::run_sync(npm.install_npm_tool("opencode"));
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error(),
            ToolInstallError::command_failed("npm install 超时(3s)，请检查 npm registry/网络连通性" + last));
  auto queried = test::run_sync(npm.npm_tool_version("opencode"));
  ASSERT_FALSE(queried.has_value());
  EXPECT_EQ(queried.error(),
            ToolInstallError::command_failed("npm list 超时(1500ms)，请检查 npm registry/网络连通性" + last));

  // One retry 1 to 5 s later, each request a third of the run's limit; nothing inherited is left.
  EXPECT_EQ(test::read_file(seen),
            "npm_config_fetch_retries=1\nnpm_config_fetch_retry_maxtimeout=5000\n"
            "npm_config_fetch_retry_mintimeout=1000\nnpm_config_fetch_timeout=1000\n"
            "npm_config_fetch_retries=1\nnpm_config_fetch_retry_maxtimeout=5000\n"
            "npm_config_fetch_retry_mintimeout=1000\nnpm_config_fetch_timeout=500\n");
}

// The agent installer and the dependencies' npm tools install global packages through one path:
// two installs of one package never run npm at once, whichever side starts them.
TEST(NpmRun, BothGlobalInstallersNeverRunOnePackageTwiceAtOnce) {
  test::TempDir dir;
  const std::string seen = (dir.path() / "seen").string();
  test::write_script(dir.path() / "bin" / "npm", "[ \"$1\" = install ] || exit 0\n"
                                                 "if mkdir '" + seen + ".running' 2>/dev/null; then\n"
                                                 "  sleep 1; rmdir '" + seen + ".running'; echo done >> '" + seen + "'\n"
                                                 "else echo OVERLAP >> '" + seen + "'; fi\n");
  const std::string path = (dir.path() / "bin").string() + ":/usr/bin:/bin";
  NpmToolOptions o;
  o.env = platform::Environment{{"PATH", path}};
  o.registry = "https://registry.example/";
  const NpmToolManager tools(o);
  const agent_config::NpmInstaller agents(agent_config::CommandContext{{{"PATH", path}}});
  agent_config::InstallationConfig package;
  package.package_manager = agent_config::PackageManager::npm();
  package.package_name = "opencode";

  boost::asio::io_context io;
  auto by_tools = boost::asio::co_spawn(io, tools.install_npm_tool("opencode"), boost::asio::use_future);
  auto by_agents = boost::asio::co_spawn(io, agents.install_package(package), boost::asio::use_future);
  io.run();
  by_tools.get();
  EXPECT_TRUE(by_agents.get().has_value());
  EXPECT_EQ(test::read_file(dir.path() / "seen"), "done\ndone\n");
}

// The real npm against a registry that takes the connection and never answers: with npm's own
// retries unbounded it would outlast any limit; bounded, npm gives up with its own error first.
TEST(NpmRun, AGlobalToolInstallFromASilentRegistryEndsWithNpmsOwnError) {
  const char* inherited = std::getenv("PATH");
  auto real_npm = platform::find_executable("npm", inherited ? inherited : "");
  auto real_node = platform::find_executable("node", inherited ? inherited : "");
  if (!real_npm || !real_node) GTEST_SKIP() << "no npm and node on PATH";
  const test::LoopbackSocket silent = test::listen_loopback();
  ASSERT_GE(silent.fd, 0);

  test::TempDir dir;
  DependencyManagerOptions opts;
  opts.probe.home = dir.path() / "home";
  opts.probe.env = platform::Environment{{"PATH", (dir.path() / "bin").string()}};
  opts.npm.env = platform::Environment{
      {"PATH", fs::path(*real_npm).parent_path().string() + ":" + fs::path(*real_node).parent_path().string() +
                   ":/usr/bin:/bin"},
      {"HOME", (dir.path() / "home").string()},
      {"npm_config_prefix", (dir.path() / "prefix").string()},
      {"npm_config_cache", (dir.path() / "cache").string()},
      {"NPM_CONFIG_FETCH_RETRIES", "10"}};
  opts.npm.registry = "http://127.0.0.1:" + std::to_string(silent.port) + "/";
  // Each request may take a third of the limit: two of them and the pause between (at most 5 s)
  // leave a third less 5 s for npm's own start, which takes seconds on a busy machine. Unbounded,
  // the eleven requests alone would take almost four times the limit.
  opts.npm.install_time_limit = 90s;
  DependencyManager m(opts);

  auto r = test::run_sync(m.install_dependency("opencode"));
  ::close(silent.fd);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ToolInstallError::Kind::InstallFailed) << r.error().message();
  EXPECT_EQ(r.error().message().rfind("安装失败: 无法连接 npm registry：", 0), 0u) << r.error().message();
  EXPECT_NE(r.error().message().find(opts.npm.registry), std::string::npos) << r.error().message();
  // The row says the same.
  for (const auto& item : m.snapshot()) {
    if (item.name == "opencode") {
      EXPECT_EQ(item.status, DependencyStatus::error(r.error().message()));
    }
  }
}

// A fake npm that adds its arguments (one a line), the registry credentials and the log level its
// environment gives it to files beside `seen`, then does `then`.
void recording_npm(const fs::path& path, const fs::path& seen, const std::string& then = "exit 0") {
  test::write_script(path, "for a in \"$@\"; do echo \"$a\"; done >> '" + seen.string() + ".args'\n"
                           // The shell keeps no variable whose name holds '/': the process's own block.
                           "tr '\\0' '\\n' < /proc/$$/environ | grep ':_auth=' | sort >> '" + seen.string() + ".env'\n"
                           "echo \"$npm_config_loglevel\" >> '" + seen.string() + ".level'\n" + then);
}

// The registry's credentials reach npm through its environment, for that registry alone, and no
// argument of any npm run holds them (other local users read arguments through ps, and npm writes
// them into its debug log); npm runs at log level http.
TEST(NpmRun, RegistryCredentialsNeverStandInNpmsArguments) {
  test::TempDir dir;
  const fs::path seen = dir.path() / "seen";
  recording_npm(dir.path() / "bin" / "npm", seen);
  NpmToolOptions o;
  o.env = platform::Environment{{"PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin"},
                                {"NPM_CONFIG_LOGLEVEL", "silent"}};
  o.registry = "http://user:p%40ss@127.0.0.1:4873/reg";
  (void)test::run_sync(NpmToolManager(o).install_npm_tool("opencode"));
  const std::string args = test::read_file(fs::path(seen.string() + ".args"));
  EXPECT_NE(args.find("install\n-g\nopencode\n--registry\nhttp://127.0.0.1:4873/reg/\n"), std::string::npos) << args;
  for (const char* secret : {"p@ss", "p%40ss", "user"}) EXPECT_EQ(args.find(secret), std::string::npos) << secret;
  // "user:p@ss" in base64, keyed by the registry's host and path, in every run.
  const std::string env = test::read_file(fs::path(seen.string() + ".env"));
  EXPECT_TRUE(env.starts_with("npm_config_//127.0.0.1:4873/reg/:_auth=dXNlcjpwQHNz\n")) << env;
  const std::string level = test::read_file(fs::path(seen.string() + ".level"));
  EXPECT_TRUE(level.starts_with("http\nhttp\n")) << level;
  EXPECT_EQ(level.find("silent"), std::string::npos) << level;

  // Every form a caller may name a registry in, also with the default port and a token alone.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string registry;
    std::string argv;
    std::string env;
  };
  const Case cases[] = {
      {"the runner's own registry", {"view", "x"}, "https://tok3n0123@Reg.Example:443/npm", "view\nx\n",
       "npm_config_//reg.example/npm/:_auth=dG9rM24wMTIzOg==\n"},
      {"a caller's --registry", {"pack", "x", "--registry", "http://u:pw@127.0.0.1:9/"}, "", "pack\nx\n--registry\nhttp://127.0.0.1:9/\n",
       "npm_config_//127.0.0.1:9/:_auth=dTpwdw==\n"},
      {"a caller's --registry=", {"install", "--registry=https://u:pw@r.example/a/b/"}, "",
       "install\n--registry=https://r.example/a/b/\n", "npm_config_//r.example/a/b/:_auth=dTpwdw==\n"},
      {"no credentials", {"view", "--registry", "https://r.example/"}, "https://r.example/",
       "view\n--registry\nhttps://r.example/\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NpmRunner runner;
    runner.program = (dir.path() / "bin" / "npm").string();
    runner.env = o.env.vars();
    runner.registry = c.registry;
    fs::remove(seen.string() + ".args");
    fs::remove(seen.string() + ".env");
    auto out = test::run_sync(runner.run(c.args, 30s));
    ASSERT_TRUE(out.has_value()) << out.error().detail;
    EXPECT_EQ(test::read_file(fs::path(seen.string() + ".args")), c.argv);
    EXPECT_EQ(test::read_file(fs::path(seen.string() + ".env")), c.env);
  }
  NpmRunner with_credentials;
  with_credentials.registry = "https://u:pw@r.example";
  EXPECT_EQ(with_credentials.with_registry({"view"}),
            (std::vector<std::string>{"view", "--registry", "https://r.example/"}));
}

// What npm is given it may print bare, in any words: its output comes back with that masked.
TEST(NpmRun, TheCredentialsNpmIsGivenAreMaskedInItsOutput) {
  test::TempDir dir;
  test::write_script(dir.path() / "bin" / "npm",
                     "v=$(tr '\\0' '\\n' < /proc/$$/environ | grep ':_auth=' | cut -d= -f2-)\n"
                     "echo \"registry said: $v\"; echo \"npm error using credentials ($v) from $GH_TOKEN\" >&2; exit 1");
  NpmRunner runner;
  runner.program = (dir.path() / "bin" / "npm").string();
  runner.env = {{"PATH", "/usr/bin:/bin"}, {"GH_TOKEN", "ghp_0123456789abc"}};
  runner.registry = "https://user:p%40ss@r.example/";
  auto out = test::run_sync(runner.run({"view", "x"}, 30s));
  ASSERT_TRUE(out.has_value()) << out.error().detail;
  EXPECT_EQ(out->stdout_text(), "registry said: dXNl****QHNz\n");
  EXPECT_EQ(out->stderr_text(), "npm error using credentials (dXNl****QHNz) from ghp_****9abc\n");
}

// The real npm reaches a registry that asks for credentials with the ones the registry's address
// holds, given outside its arguments.
TEST(NpmRun, TheRealNpmUsesTheCredentialsItIsGiven) {
  const char* inherited = std::getenv("PATH");
  auto real_npm = platform::find_executable("npm", inherited ? inherited : "");
  auto real_node = platform::find_executable("node", inherited ? inherited : "");
  if (!real_npm || !real_node) GTEST_SKIP() << "no npm and node on PATH";
  test::TempDir dir;
  test::LocalHttpServer server;
  const std::string packument =
      R"({"name":"pkg","dist-tags":{"latest":"1.2.3"},"versions":{"1.2.3":{"name":"pkg","version":"1.2.3",)"
      R"("dist":{"tarball":")" + server.url("/pkg/-/pkg-1.2.3.tgz") + R"("}}}})";
  server.set("/reg/pkg", {200, packument, std::nullopt, "Basic dXNlcjpwQHNz"});
  const platform::Environment env{
      {"PATH", fs::path(*real_npm).parent_path().string() + ":" + fs::path(*real_node).parent_path().string() +
                   ":/usr/bin:/bin"},
      {"HOME", (dir.path() / "home").string()},
      {"npm_config_cache", (dir.path() / "cache").string()}};
  auto registry = server.url("/reg/");
  registry.insert(registry.find("//") + 2, "user:p%40ss@");
  const NpmRunner runner = NpmRunner::on_path(env, std::nullopt, registry);
  auto out = test::run_sync(runner.run(runner.with_registry({"view", "pkg", "version"}), 60s));
  ASSERT_TRUE(out.has_value()) << out.error().detail;
  EXPECT_TRUE(out->success()) << out->stderr_text();
  EXPECT_EQ(out->stdout_text(), "1.2.3\n");
  // At log level http npm names its requests, and the credentials are not among what it says.
  EXPECT_NE(out->stderr_text().find("npm http fetch GET 200"), std::string::npos) << out->stderr_text();
  EXPECT_EQ(out->stderr_text().find("p@ss"), std::string::npos);
}

// npm warns of a file it could not write (a full disk) and exits 0: a global install fails with npm's own line after the Chinese cause, and never logs that it succeeded.
TEST(NpmRun, AGlobalInstallThatRanOutOfRoomFails) {
  test::TempDir dir;
  test::write_script(dir.path() / "bin" / "npm",
                     "echo 'npm http fetch GET 200 https://r.example/enospc-tool 3ms' >&2\n"
                     "echo 'npm warn tar TAR_ENTRY_ERROR ENOSPC: no space left on device, write' >&2\n"
                     "echo 'changed 1 package in 2s'\nexit 0");
  NpmToolOptions o;
  o.env = platform::Environment{{"PATH", (dir.path() / "bin").string()}};
  o.registry = "https://r.example/";
  test::LogCapture log;
  auto r = test::run_sync(NpmToolManager(o).install_npm_tool("opencode"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "安装失败: 磁盘空间不足：npm warn tar TAR_ENTRY_ERROR ENOSPC: no space left on device, write");
  EXPECT_EQ(log.count("Successfully installed"), 0u) << log.text();
}

// The real npm, its global prefix on a 6 MiB file system, replacing a small version by one that
// holds a 10 MiB file: npm warns, truncates the file and exits 0; the install fails as a full disk.
TEST(NpmRun, TheRealNpmOnAFullDiskFailsTheGlobalInstall) {
  const char* inherited = std::getenv("PATH");
  auto real_npm = platform::find_executable("npm", inherited ? inherited : "");
  auto real_node = platform::find_executable("node", inherited ? inherited : "");
  if (!real_npm || !real_node) GTEST_SKIP() << "no npm and node on PATH";
  test::TempDir dir;
  test::LocalHttpServer server;
  const std::string big = test::incompressible_bytes(10 << 20, 3);
  // Each version in a registry of its own (/v1.0.0/, /v2.0.0/) whose latest it is, served before
  // the child starts.
  auto publish = [&](const std::string& version, const std::string& payload) {
    const fs::path tgz = dir.path() / ("pkg-" + version + ".tgz");
    test::write_archive(tgz, test::ArchiveKind::TarGz,
                        {test::file_entry("package/package.json", R"({"name":"pkg","version":")" + version + R"("})"),
                         test::file_entry("package/data.bin", payload)});
    const std::string at = "/v" + version + "/pkg";
    server.set(at + "/-/pkg-" + version + ".tgz", {200, test::read_file(tgz), std::nullopt});
    server.set(at, {200,
                    R"({"name":"pkg","dist-tags":{"latest":")" + version + R"("},"versions":{")" + version +
                        R"(":{"name":"pkg","version":")" + version + R"(","dist":{"tarball":")" +
                        server.url(at + "/-/pkg-" + version + ".tgz") + R"("}}}})",
                    std::nullopt});
  };
  publish("1.0.0", "small");
  publish("2.0.0", big);
  const std::string got = test::run_role(
      "NpmRun.InstallsOnASmallDiskForAnotherTestRole",
      {{"DIR", dir.path().string()},
       {"PATH", fs::path(*real_npm).parent_path().string() + ":" + fs::path(*real_node).parent_path().string()},
       {"REGISTRY", server.url("/")},
       {"MOUNTS", "1"}});
  if (got == "<no limit here>") GTEST_SKIP() << "the machine allows no mount namespace";
  EXPECT_EQ(got, "安装失败: 磁盘空间不足：npm warn tar TAR_ENTRY_ERROR ENOSPC: no space left on device, write");
}

// The role the test above starts, in a process of its own (a fork of a test process could start
// no npm): the global prefix in DIR on a 6 MiB file system of its own mount namespace, the first
// install from REGISTRY's v1.0.0/, the second from its v2.0.0/.
TEST(NpmRun, InstallsOnASmallDiskForAnotherTestRole) {
  const auto dir = test::role_var("DIR");
  if (!dir) GTEST_SKIP() << "run by another test only";
  const fs::path home = fs::path(*dir) / "home";
  const fs::path prefix = home / ".local";
  if (!test::mount_small_tmpfs_for_process(prefix, 6 << 20)) return test::report_to_starter("<no limit here>");
  NpmToolOptions o;
  o.env = platform::Environment{{"PATH", *test::role_var("PATH") + ":/usr/bin:/bin"},
                                {"HOME", home.string()},
                                {"npm_config_prefix", prefix.string()},
                                {"npm_config_cache", (fs::path(*dir) / "cache").string()},
                                {"npm_config_audit", "false"},
                                {"npm_config_fund", "false"},
                                {"npm_config_update_notifier", "false"}};
  o.registry = *test::role_var("REGISTRY") + "v1.0.0/";
  auto first = test::run_sync(NpmToolManager(o).install_npm_tool("pkg"));
  if (!first) return test::report_to_starter("<the first install failed: " + first.error().message() + ">");
  o.registry = *test::role_var("REGISTRY") + "v2.0.0/";
  auto second = test::run_sync(NpmToolManager(o).install_npm_tool("pkg"));
  test::report_to_starter(second ? std::string("installed") : second.error().message());
}

// npm's output is kept by its end: a flood of it becomes neither a huge error text nor a huge log
// line, and the error says that its start was cut.
TEST(NpmRun, AFloodOfOutputKeepsItsEndAndSaysItWasCut) {
  test::TempDir dir;
  const fs::path seen = dir.path() / "seen";
  recording_npm(dir.path() / "bin" / "npm", seen,
                "i=0; while [ $i -lt 40000 ]; do echo \"npm http fetch GET 200 https://r.example/p$i 1ms\" >&2; "
                "i=$((i+1)); done; echo 'npm error code E404' >&2; exit 1");
  NpmToolOptions o;
  o.env = platform::Environment{{"PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin"},
                                {"npm_config_LogLevel", "silent"}};
  o.registry = "https://r.example/";
  auto r = test::run_sync(NpmToolManager(o).install_npm_tool("opencode"));
  ASSERT_FALSE(r.has_value());
  const std::string& text = r.error().detail();
  EXPECT_LT(text.size(), agent_config::kNpmStderrKept + 200);
  EXPECT_TRUE(text.starts_with("npm registry 中没有这个包：…（输出过长，已省略前 ")) << text.substr(0, 120);
  EXPECT_TRUE(text.ends_with("p39999 1ms\nnpm error code E404\n")) << text.substr(text.size() - 80);
  // npm ran at log level http, whatever the environment said: its request lines are what a user
  // needs when a run overruns its limit.
  EXPECT_EQ(test::read_file(fs::path(seen.string() + ".level")), "http\n");
}

}  // namespace
}  // namespace brelm::brelm_agent_core::dependencies
