#include "../support/run_sync.hpp"
#include "../support/temp_dir.hpp"

#include <brelm_agent_core/services/launch_plan.hpp>
#include <brelm_agent_core/services/process_helpers.hpp>

#include <platform/log_target.hpp>
#include <platform/process.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace brelm::brelm_agent_core::services;
using brelm::platform::Environment;
using brelm::platform::ProcessEntry;
using brelm::platform::ProcessTable;

namespace {

using brelm::test::run_sync;

TEST(FormatCommandLine, QuotesBlanksOnlyAndMasksSecrets) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, "<none>"},
      {{"start"}, "start"},
      {{"start", "--port", "60000"}, "start --port 60000"},
      {{"C:\\Program Files\\x", "a\tb"}, "\"C:\\Program Files\\x\" a\tb"},
      {{"say \"hi\" now"}, "\"say \"hi\" now\""},  // inner quotes are not escaped
      {{"--client-key", "abcdefghijklmnop", "-p", "8"}, "--client-key abcd****mnop -p 8"},
      {{"--token=12345678"}, "--token=****"},
      {{"--server", "https://user:pass@host:9000/x"}, "--server https://****@host:9000/x"},
      {{"--password"}, "--password"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_command_line(c.args), c.expected);
}

TEST(UnsafeFileServerLaunch, RefusesInterpretersAndShims) {
  const std::map<std::string, bool> cases = {
      {"CMD.EXE", true},
      {"C:\\Windows\\System32\\cmd.exe", true},
      {"cmd", true},
      {"C:\\Users\\u\\AppData\\Roaming\\npm\\npm.cmd", true},
      {"/opt/brelm/brelm-file-server", false},  // the companion executable on this system
      {"/x/Brelm-File-Server.CMD", true},
      {"/bin/sh", true},
      {"bash", true},
      {"/opt/start.sh", true},
      {"brelm-file-server.exe", false},
      {"C:\\Program Files\\nodejs\\node.exe", false},
      {"/usr/bin/node", false},
      {".cmd", false},  // a leading dot only is no extension
      {"..", false},
      {"", false},
  };
  for (const auto& [program, unsafe] : cases) EXPECT_EQ(is_unsafe_file_server_launch(program), unsafe) << program;
}

class FakeTable : public ProcessTable {
 public:
  std::vector<ProcessEntry> entries;
  mutable std::vector<std::pair<std::uint32_t, std::string>> ended;
  std::vector<ProcessEntry> own_processes() const override { return entries; }
  std::optional<ProcessEntry> own_process(std::uint32_t) const override { return std::nullopt; }
  bool terminate_program(std::uint32_t pid, std::string_view program, int) const override {
    ended.emplace_back(pid, std::string(program));
    return true;
  }
};

// The program's own package folders in these tables.
const std::vector<fs::path> kRoots = {"/d/node_modules", "/a/node_modules", "/r"};

TEST(FindProcesses, ExactNamesInTableOrderAndNothingForNoMatch) {
  FakeTable table;
  table.entries = {{10, "mcp-proxy", {"mcp-proxy"}},
                   {11, "mcp-proxy-helper", {"mcp-proxy-helper"}},
                   {12, "node", {"node", "/d/node_modules/.bin/mcp-proxy"}},
                   {13, "brelm-lanproxy", {"brelm-lanproxy"}},
                   {14, "mcp-proxy-x86_64-unknown-linux-gnu", {"/opt/b/mcp-proxy-x86_64-unknown-linux-gnu"}},
                   {15, "node", {"node", "--max-old-space-size=64", "/d/node_modules/mcp-stdio-proxy/dist/cli.js"}},
                   {16, "node", {"node", "/d/node_modules/other/mcp-stdio-proxy.txt", "/d/node_modules/mcp-proxy/x.js"}},
                   {17, "mcp-stdio-proxy", {"mcp-stdio-proxy"}}};
  EXPECT_EQ(find_processes_by_name("mcp-proxy", table, kRoots), (std::vector<std::uint32_t>{10, 12, 14, 15}));
  EXPECT_TRUE(find_processes_by_name("brelm-lanproxy", table, kRoots).has_value());
  EXPECT_EQ(find_processes_by_name("proxy", table, kRoots), std::nullopt);
  EXPECT_EQ(find_processes_by_name("mcp-proxy", FakeTable{}, kRoots), std::nullopt);
}

// Interpreters count only with a script in one of the program's own package folders: a user's
// script in a folder (or a file) that merely shares a package's name is never a service.
TEST(FindProcesses, ScriptsCountOnlyInsideTheProgramsOwnPackageFolders) {
  struct Case {
    std::vector<std::string> argv;
    std::string base;
    std::optional<std::string> name;
  };
  const std::vector<Case> cases = {
      {{"node", "/d/node_modules/mcp-stdio-proxy/dist/index.js"}, "mcp-proxy", "index"},
      {{"/usr/bin/python3", "/d/node_modules/mcp-proxy/devserver.py"}, "mcp-proxy", "devserver.py"},
      {{"bun", "/r/brelm-file-server/dist/server.js"}, "brelm-file-server", "server"},
      {{"python3", "/home/u/code/mcp-proxy/devserver.py"}, "mcp-proxy", std::nullopt},
      {{"node", "/home/u/code/mcp-stdio-proxy/index.js"}, "mcp-proxy", std::nullopt},
      {{"node", "/home/u/code/mcp-proxy.js"}, "mcp-proxy", std::nullopt},
      {{"deno", "/home/u/node_modules/brelm-file-server/dist/server.js"}, "brelm-file-server", std::nullopt},
      {{"node", "/home/u/subapp-deployer/index.js"}, "brelm-file-server", std::nullopt},
      {{"node", "/d/node_modules/mcp-proxy/../../../home/u/mcp-proxy/x.js"}, "mcp-proxy", std::nullopt},
      {{"node", "/d/node_modules/.bin/mcp-proxy"}, "mcp-proxy", "mcp-proxy"},
      {{"node", "/home/u/app/node_modules/.bin/mcp-proxy"}, "mcp-proxy", std::nullopt},
      {{"node", "/d/node_modules/.bin/other"}, "mcp-proxy", std::nullopt},
      {{"node", "node_modules/mcp-proxy/x.js"}, "mcp-proxy", std::nullopt},  // relative: where is unknown
      {{"node", "/d/node_modules/other/mcp-proxy.js"}, "mcp-proxy", std::nullopt},
  };
  for (const auto& c : cases) {
    const ProcessEntry entry{40, fs::path(c.argv[0]).filename().string(), c.argv};
    EXPECT_EQ(service_program_identity(entry, c.base, kRoots), c.name) << c.argv[1];
  }
}

TEST(FindProcesses, EveryFormLookupCanStartIsKnownWithTheNameToCheckItBy) {
  struct Case {
    ProcessEntry entry;
    std::string base;
    std::optional<std::string> name;
  };
  const std::vector<Case> cases = {
      {{1, "brelm-file-server", {"/r/brelm-file-server"}}, "brelm-file-server", "brelm-file-server"},
      {{2, "brelm-file-server-x86_64-unknown-linux-gnu", {"/r/binaries/brelm-file-server-x86_64-unknown-linux-gnu"}},
       "brelm-file-server", "brelm-file-server-x86_64-unknown-linux-gnu"},
      {{3, "node", {"/n/node", "/a/node_modules/brelm-file-server/dist/server.js", "start"}}, "brelm-file-server",
       "server"},
      {{4, "node", {"node", "/a/node_modules/brelm-file-server/bin/cli"}}, "brelm-file-server", "cli"},
      {{5, "node", {"node", "/r/brelm-file-server/dist/server.mjs"}}, "brelm-file-server", "server"},
      {{6, "node", {"node", "/a/node_modules/subapp-deployer/index.js"}}, "brelm-file-server", "index"},
      {{7, "brelm-lanproxy-x86_64-unknown-linux-gnu", {"brelm-lanproxy-x86_64-unknown-linux-gnu", "-k", "x"}},
       "brelm-lanproxy", "brelm-lanproxy-x86_64-unknown-linux-gnu"},
      // Look-alikes: a longer name, a script only named in the arguments, the package folder as the script.
      {{8, "brelm-file-server-old", {"brelm-file-server-old"}}, "brelm-file-server", std::nullopt},
      {{9, "node", {"node", "/a/app.js", "/a/node_modules/brelm-file-server/dist/server.js"}}, "brelm-file-server",
       std::nullopt},
      {{10, "node", {"node", "/a/node_modules/brelm-file-server"}}, "brelm-file-server", "brelm-file-server"},
      {{11, "cat", {"cat", "/a/node_modules/brelm-file-server/dist/server.js"}}, "brelm-file-server", std::nullopt},
      {{12, "node", {"node", "/a/node_modules/brelm-file-server-x/server.js"}}, "brelm-file-server", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(service_program_identity(c.entry, c.base, kRoots), c.name) << c.entry.pid;
    // The name given is one the process table's own check accepts for the same process.
    if (c.name) {
      EXPECT_TRUE(brelm::platform::runs_program(c.entry, *c.name)) << c.entry.pid;
    }
  }
}

void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Wherever the launch finds the MCP proxy's package (~/.local/lib/node_modules, the other folders
// resolve_npm_package looks in, the program's prefix, the bundled runtime, an npm link on PATH),
// the process it starts is one the leftover check knows, so the next start ends it instead of
// failing on its port; a user's script that merely shares the package's name stays unknown.
TEST(FindProcesses, WhatTheLaunchStartsFromAnyFolderIsKnownAsALeftover) {
  struct Case {
    const char* what;
    fs::path node_modules;  // below the scratch folder: where the package lies
    bool path_link;         // found through an npm link on PATH
  };
  const Case cases[] = {
      {"~/.local/lib/node_modules", "home/.local/lib/node_modules", false},
      {"~/.local/bin/node_modules", "home/.local/bin/node_modules", false},
      {"the program's prefix", "home/.local/share/com.brelm.agent-desktop-client/node_modules", false},
      {"the user's npm prefix", "home/.local/share/npm/lib/node_modules", false},
      {"the bundled runtime", "app/resources/node/node_modules", false},
      {"an npm link on PATH", "opt/tools/lib/node_modules", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const brelm::test::TempDir dir("brelm-roots");
    const fs::path package = dir / c.node_modules / "mcp-stdio-proxy";
    write_text(package / "package.json", R"({"name":"mcp-stdio-proxy","bin":{"mcp-proxy":"dist/cli.js"}})");
    write_text(package / "dist/cli.js", "#!/usr/bin/env node\n");
    fs::permissions(package / "dist/cli.js", fs::perms::owner_all);
    write_text(dir / "node/bin/node", "");
    fs::create_directories(dir / "opt/tools/bin");
    if (c.path_link) fs::create_symlink(package / "dist/cli.js", dir / "opt/tools/bin/mcp-proxy");
    const Environment env{{"HOME", (dir / "home").string()},
                          {"PATH", (dir / "opt/tools/bin").string()},
                          {"BRELM_NODE_EXE", (dir / "node/bin/node").string()}};
    const LaunchContext ctx{env, nullptr, dir / "app"};
    const auto plan = plan_direct_launch("mcp-proxy", {"proxy", "--port", "18099"}, ctx);
    ASSERT_EQ(plan.program, (dir / "node/bin/node").string());
    ASSERT_FALSE(plan.args.empty());
    std::vector<std::string> argv{plan.program};
    argv.insert(argv.end(), plan.args.begin(), plan.args.end());
    const ProcessEntry started{50, "node", argv};
    const auto roots = own_package_roots(env, dir / "app", "mcp-proxy");
    EXPECT_TRUE(service_program_identity(started, "mcp-proxy", roots).has_value()) << plan.args.front();
    const ProcessEntry users{51, "node", {"node", (dir / "home/code/mcp-stdio-proxy/dist/cli.js").string()}};
    EXPECT_FALSE(service_program_identity(users, "mcp-proxy", roots).has_value());
  }
}

// The default configuration's chrome-devtools-mcp runs through npx, from npx's cache: its
// leftovers are known there, and nothing else of the cache is.
TEST(FindProcesses, TheNpxCacheCountsForTheServersStartedThroughNpx) {
  const brelm::test::TempDir dir("brelm-roots");
  const fs::path npx = dir / "home/.npm/_npx/3f1c2a9e8b7d6c5a/node_modules";
  fs::create_directories(npx / ".bin");
  fs::create_directories(dir / "cache/_npx/0a1b2c3d4e5f6a7b/node_modules");
  const Environment env{{"HOME", (dir / "home").string()}};
  auto roots = own_package_roots(env, {}, "chrome-devtools-mcp");
  for (auto& r : npx_package_roots(env)) roots.push_back(r);
  struct Case {
    std::vector<std::string> argv;
    bool known;
  };
  const Case cases[] = {
      {{"node", (npx / ".bin/chrome-devtools-mcp").string(), "--isolated"}, true},
      {{"node", (npx / "chrome-devtools-mcp/build/src/index.js").string()}, true},
      {{"node", (npx / "other-server/index.js").string()}, false},
      {{"node", (dir / "home/.npm/chrome-devtools-mcp/index.js").string()}, false},
      {{"node", (dir / "cache/_npx/0a1b2c3d4e5f6a7b/node_modules/chrome-devtools-mcp/index.js").string()}, false},
  };
  for (const auto& c : cases) {
    const ProcessEntry entry{60, "node", c.argv};
    EXPECT_EQ(service_program_identity(entry, "chrome-devtools-mcp", roots).has_value(), c.known) << c.argv[1];
  }
  // npm's cache where npm_config_cache puts it (any spelling).
  const Environment moved{{"HOME", (dir / "home").string()}, {"NPM_CONFIG_CACHE", (dir / "cache").string()}};
  const auto elsewhere = npx_package_roots(moved);
  ASSERT_EQ(elsewhere.size(), 1u);
  EXPECT_EQ(elsewhere.front(), dir / "cache/_npx/0a1b2c3d4e5f6a7b/node_modules");
}

TEST(FindProcesses, AsyncFormReadsTheTableOnTheBlockingPool) {
  auto table = std::make_shared<FakeTable>();
  table->entries = {{21, "brelm-lanproxy", {"brelm-lanproxy"}}};
  asio::io_context io;
  brelm::platform::BlockingPool pool(1);
  auto found = run_sync(io, find_processes_by_name_async("brelm-lanproxy", table, kRoots, pool));
  EXPECT_EQ(found, (std::vector<std::uint32_t>{21}));
  EXPECT_FALSE(run_sync(io, is_process_running_async("other", table, kRoots, pool)));
}

TEST(PidFile, LivesInTheRuntimeFolderAndIsReadStrictly) {
  PidFileNotes notes;
  EXPECT_EQ(file_server_pid_file(Environment{{"XDG_RUNTIME_DIR", "/run/user/7"}}),
            fs::path("/run/user/7/brelm-agent/brelm-file-server/server.pid"));

  const brelm::test::TempDir dir("brelm-pid");  // mkdtemp makes it 0700
  auto file = dir / "server.pid";
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {R"({"pid": 4242})", 4242}, {R"({"pid": "4242"})", std::nullopt}, {R"({"pid": -1})", std::nullopt},
      {R"({"pid": 0})", std::nullopt}, {R"({"pid": 1.5})", std::nullopt}, {"4242", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& [text, pid] : cases) {
    std::ofstream(file) << text;
    EXPECT_EQ(read_pid_file(file, notes), pid) << text;
  }
}

// What another user could plant in /tmp, or what is simply wrong there, reads as no PID, at once:
// a FIFO (which a plain open would wait on for ever), a link, a folder, a folder open to others.
TEST(PidFile, OnlyARegularFileOfOursInAClosedFolderIsRead) {
  PidFileNotes notes;
  const brelm::test::TempDir dir("brelm-pid");  // mkdtemp makes it 0700
  const std::string good = R"({"pid": 4242})";
  struct Case {
    const char* what;
    std::function<fs::path(const fs::path&)> make;  // gives the PID file's path below its own folder
    std::optional<std::uint32_t> pid;
  };
  const std::vector<Case> cases = {
      {"a regular file", [&](const fs::path& at) { std::ofstream(at / "server.pid") << good; return at / "server.pid"; },
       4242},
      {"a FIFO",
       [](const fs::path& at) {
         EXPECT_EQ(::mkfifo((at / "server.pid").c_str(), 0600), 0);
         return at / "server.pid";
       },
       std::nullopt},
      {"a link to a good file",
       [&](const fs::path& at) {
         std::ofstream(at / "real.pid") << good;
         fs::create_symlink(at / "real.pid", at / "server.pid");
         return at / "server.pid";
       },
       std::nullopt},
      {"a folder", [](const fs::path& at) { fs::create_directory(at / "server.pid"); return at / "server.pid"; },
       std::nullopt},
      {"a folder others may write to",
       [&](const fs::path& at) {
         std::ofstream(at / "server.pid") << good;
         fs::permissions(at, fs::perms::all);
         return at / "server.pid";
       },
       std::nullopt},
      {"a folder that is a link",
       [&](const fs::path& at) {
         std::ofstream(at / "server.pid") << good;
         fs::create_directory_symlink(at, at.parent_path() / (at.filename().string() + "-link"));
         return at.parent_path() / (at.filename().string() + "-link") / "server.pid";
       },
       std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto at = dir / std::to_string(n++);
    fs::create_directory(at);
    fs::permissions(at, fs::perms::owner_all);
    const auto file = c.make(at);
    auto read = std::async(std::launch::async, [file, &notes] { return read_pid_file(file, notes); });
    if (read.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "reading the PID file blocked";
      // A writer that comes and goes lets the reader's open and read end.
      const int writer = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
      read.wait();
      continue;
    }
    EXPECT_EQ(read.get(), c.pid);
  }
}

// Without XDG_RUNTIME_DIR the runtime folder is brelm-agent-<uid> in the temporary folder: it
// counts only while it is our own, closed folder.
TEST(PidFile, TheFallbackRuntimeFolderIsTrustedOnlyWhenItIsOurOwnClosedFolder) {
  PidFileNotes notes;
  const brelm::test::TempDir tmp("brelm-pid");
  const Environment env{{"TMPDIR", tmp.path().string()}};
  const auto runtime = tmp / ("brelm-agent-" + std::to_string(::geteuid()));
  ASSERT_EQ(file_server_pid_file(env), runtime / "brelm-file-server" / "server.pid");
  fs::create_directories(runtime / "brelm-file-server");
  fs::permissions(runtime, fs::perms::owner_all);
  std::ofstream(file_server_pid_file(env)) << R"({"pid": 4242})";
  EXPECT_EQ(read_file_server_pid(env, notes), 4242u);

  fs::permissions(runtime, fs::perms::all);  // as another user's planted folder would be
  EXPECT_EQ(read_file_server_pid(env, notes), std::nullopt);

  fs::permissions(runtime, fs::perms::owner_all);
  fs::rename(runtime, tmp / "elsewhere");
  fs::create_directory_symlink(tmp / "elsewhere", runtime);
  EXPECT_EQ(read_file_server_pid(env, notes), std::nullopt);
}

// Child output copied into the service log target, captured here.
class OutputReaders : public ::testing::Test {
 protected:
  void SetUp() override {
    auto log = brelm::platform::target_logger(kServiceLogTarget);
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    sink_->set_pattern("%l %v");
    log->sinks().push_back(sink_);
    log->set_level(spdlog::level::trace);
  }
  void TearDown() override {
    auto log = brelm::platform::target_logger(kServiceLogTarget);
    auto& sinks = log->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::istringstream in(out_.str());
    for (std::string l; std::getline(in, l);) out.push_back(l);
    std::sort(out.begin(), out.end());  // the two streams interleave freely
    return out;
  }
  void run_child(const std::string& script, std::vector<std::string> secrets = {},
                 std::shared_ptr<OutputBudget> budget = nullptr) {
    asio::io_context io;
    brelm::platform::SpawnOptions opts;
    opts.program = "/bin/sh";
    opts.args = {"-c", script};
    opts.pipe_stdin = false;
    auto child = brelm::platform::spawn(io.get_executor(), opts);
    ASSERT_TRUE(child) << child.error().message;
    brelm::platform::TaskOwner owner(io.get_executor(), "readers");
    spawn_output_readers(owner, "Svc", child->take_stdout(), child->take_stderr(), std::move(secrets),
                         std::move(budget));
    run_sync(io, [&]() -> asio::awaitable<void> { co_await child->wait(); }());
    // The readers end by themselves with the streams.
    EXPECT_TRUE(run_sync(io, owner.join(std::chrono::seconds(60))));
  }
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// An unusable PID file is passed over with one line saying why (a leftover file server then
// goes unseen): once for as long as it stays so, though a stop reads it twice; nothing for an
// absent file or folder, which only means the file server never ran.
class PidFileLines : public OutputReaders {};

TEST_F(PidFileLines, AnUnusablePidFileIsPassedOverWithOneLine) {
  PidFileNotes notes;
  const brelm::test::TempDir dir("brelm-pid");  // mkdtemp makes it 0700
  EXPECT_EQ(read_pid_file(dir / "absent" / "server.pid", notes), std::nullopt);
  const auto file = dir / "server.pid";
  EXPECT_EQ(read_pid_file(file, notes), std::nullopt);
  EXPECT_TRUE(lines().empty()) << out_.str();

  const std::string said = "warning [FileServer] PID 文件不可用，已跳过: " + file.string() + ": ";
  std::ofstream(file) << "not json";
  EXPECT_EQ(read_pid_file(file, notes), std::nullopt);
  EXPECT_EQ(read_pid_file(file, notes), std::nullopt);
  EXPECT_EQ(lines(), (std::vector<std::string>{said + "内容不是 {\"pid\": 进程号}"}));

  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(read_pid_file(file, notes), std::nullopt);
  EXPECT_EQ(lines().size(), 2u) << out_.str();
  EXPECT_NE(out_.str().find(said + "不是普通文件"), std::string::npos) << out_.str();

  // Usable again, then unusable as before: said again.
  fs::remove(file);
  std::ofstream(file) << R"({"pid": 4242})";
  EXPECT_EQ(read_pid_file(file, notes), 4242u);
  ASSERT_EQ(::unlink(file.c_str()), 0);
  std::ofstream(file) << "not json";
  EXPECT_EQ(read_pid_file(file, notes), std::nullopt);
  EXPECT_EQ(lines().size(), 3u) << out_.str();

  // A folder others may write to is said too.
  fs::permissions(dir.path(), fs::perms::all);
  EXPECT_EQ(read_pid_file(file, notes), std::nullopt);
  EXPECT_NE(out_.str().find("writable by other users"), std::string::npos) << out_.str();
  fs::permissions(dir.path(), fs::perms::owner_all, fs::perm_options::replace);
}

TEST_F(OutputReaders, CopyLinesStripEndingsSkipEmptyAndReplaceInvalidBytes) {
  run_child(R"(printf 'abc\r\n\r\n\n'; printf 'bad \377 byte\nafter\n' >&2; printf 'tail')");
  EXPECT_EQ(lines(), (std::vector<std::string>{"info [Svc stdout] abc", "info [Svc stdout] tail",
                                               "warning [Svc stderr] after",
                                               "warning [Svc stderr] bad \xEF\xBF\xBD byte"}));
}

// A service's own output holds secrets the program never gave it (a URL with credentials, a header
// it sends) and ones it did (its key, printed bare): neither reaches the log, ordinary lines do.
TEST_F(OutputReaders, SecretsInTheChildsOutputAreMasked) {
  run_child("echo 'connect https://user:pw@relay.example/x'; echo 'GET /sse Authorization: Bearer abcdefghijkl' >&2;"
            " echo 'argv: --api-key sk-abcdefghijkl --keep-alive 30'; echo 'key zyxwvutsrqpo loaded'",
            {"zyxwvutsrqpo"});
  EXPECT_EQ(lines(), (std::vector<std::string>{"info [Svc stdout] argv: --api-key sk-a****ijkl --keep-alive 30",
                                               "info [Svc stdout] connect https://****@relay.example/x",
                                               "info [Svc stdout] key zyxw****rqpo loaded",
                                               "warning [Svc stderr] GET /sse Authorization: Bearer abcd****ijkl"}));
}

// A line too long for the log is cut: its head kept, and how much was left out said in the same
// line; the rest of it is never logged, and the next line is logged whole. The bound holds for the
// escaped form: 64 KiB of NUL, four bytes each once escaped, is cut as well.
TEST_F(OutputReaders, AnOverlongLineIsCutWithHowMuchWasLeftOut) {
  struct Case {
    std::string what, script, head;
    std::size_t left_out;
  } cases[] = {
      {"150000 bytes", "head -c 150000 /dev/zero | tr '\\0' 'x'; echo; echo next", std::string(kMaxLoggedLine, 'x'),
       150000 - kMaxLoggedLine},
      {"64 KiB of NUL", "head -c 65536 /dev/zero; echo; echo next", [] {
         std::string h;
         for (std::size_t i = 0; i < kMaxLoggedLine / 4; ++i) h += "\\x00";
         return h;
       }(),
       65536 - kMaxLoggedLine / 4},
      {"one byte too long without a line end", "head -c " + std::to_string(kMaxLoggedLine + 1) +
       " /dev/zero | tr '\\0' 'y'; echo; printf next", std::string(kMaxLoggedLine, 'y'), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    out_.str("");
    run_child(c.script);
    std::vector<std::string> want{"info [Svc stdout] " + c.head + "…（本行另有 " + std::to_string(c.left_out) +
                                      " 字节未写入日志）",
                                  "info [Svc stdout] next"};
    std::sort(want.begin(), want.end());  // as lines() gives them
    EXPECT_EQ(lines(), want);
  }
  // A line that fits exactly is logged whole.
  out_.str("");
  run_child("head -c " + std::to_string(kMaxLoggedLine) + " /dev/zero | tr '\\0' 'z'; echo");
  EXPECT_EQ(lines(), (std::vector<std::string>{"info [Svc stdout] " + std::string(kMaxLoggedLine, 'z')}));
}

// A secret where the line passes a length bound (where the log cuts the line, or where it is
// masked in pieces) is masked as in the whole line: never its first half masked alone and its
// second logged bare, nor a URL cut inside its user-info.
TEST_F(OutputReaders, ASecretAcrossTheLengthBoundIsNeverLoggedInPart) {
  for (const std::size_t bound : {kMaxLoggedLine, kMaxOutputLine}) {
    SCOPED_TRACE(bound);
    out_.str("");
    const std::size_t pad = bound - 10;
    run_child("head -c " + std::to_string(pad) + " /dev/zero | tr '\\0' x; printf ' token=SECRET0123456789abcdef tail\\n';"
              "head -c " + std::to_string(pad + 4) + " /dev/zero | tr '\\0' y; printf ' https://user:pa55w0rd99@host/x\\n'");
    std::size_t n = 0;
    std::istringstream in(out_.str());
    for (std::string l; std::getline(in, l);) {
      const std::string head = "info [Svc stdout] ";
      ASSERT_TRUE(l.starts_with(head)) << l.substr(0, 40);
      const auto text = l.substr(head.size());
      EXPECT_EQ(text.find("T0123456789abc"), std::string::npos) << text.substr(text.size() > 60 ? text.size() - 60 : 0);
      EXPECT_EQ(text.find("pa55w0rd"), std::string::npos) << text.substr(text.size() > 60 ? text.size() - 60 : 0);
      ++n;
    }
    EXPECT_EQ(n, 2u);
  }
  // Below the bound, the masked line is logged whole.
  out_.str("");
  run_child("printf 'x token=SECRET0123456789abcdef tail\\n'");
  EXPECT_EQ(lines(), (std::vector<std::string>{"info [Svc stdout] x token=SECR****cdef tail"}));
}

// Control characters a program writes reach the log as escapes (a tab stays): no outside program
// retitles or clears the terminal of whoever reads the log, nor overwrites a line of it.
TEST_F(OutputReaders, ControlCharactersAreEscapedButTabs) {
  run_child(R"(printf 'col1\tcol2 \033]0;title\007 \033[2J cr\rforged nul\000 bs\010 del\177 c1\302\233\n' >&2)"
            // the line and paragraph separators, which some viewers break a line at, and a
            // right-to-left override that would show the rest of the line reversed
            R"(; printf 'ls\342\200\250forged ps\342\200\251forged rlo\342\200\256desrever\n' >&2)");
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "warning [Svc stderr] col1\tcol2 \\x1b]0;title\\x07 \\x1b[2J cr\\rforged nul\\x00 bs\\x08 "
                         "del\\x7f c1\\u{009b}",
                         "warning [Svc stderr] ls\\u{2028}forged ps\\u{2029}forged rlo\\u{202e}desrever"}));
}

// A flood is logged up to the budget, whose end one line says; the rest is counted, and once the
// streams end one line says how much was left out.
TEST_F(OutputReaders, AFloodIsLoggedUpToItsBudgetAndWhatWasLeftOutIsSaid) {
  // Room for 10 lines of 15 bytes ("line 0000000001") and their heads in an hour.
  const std::size_t room = 10 * (15 + output_line_head_bytes("Svc", OutputStream::Stdout));
  auto budget = std::make_shared<OutputBudget>("Svc", room, std::chrono::hours(1));
  run_child("i=0; while [ $i -lt 3000 ]; do i=$((i+1)); printf 'line %010d\n' $i; done; "
            "printf 'err %011d\n' 1 >&2", {}, budget);
  const auto got = lines();
  std::size_t logged = 0;
  for (const auto& l : got) logged += l.find("[Svc std") != std::string::npos ? 1 : 0;
  EXPECT_EQ(logged, 10u);
  EXPECT_EQ(std::count(got.begin(), got.end(),
                       "warning [Svc] 输出过多：超过每 3600 秒 " + std::to_string(room) + " 字节的日志额度，其余输出暂不写入日志"),
            1);
  // 2991 lines of 15 bytes: the rest of stdout and the line of stderr, whichever came first.
  EXPECT_EQ(std::count(got.begin(), got.end(), "warning [Svc] 输出过多：2991 行（44865 字节）未写入日志"), 1) << got.size();
}

// A line whose escaped form alone is as large as the whole budget (64 KiB of NUL) costs it only the
// head that is logged: the lines after it, of the same program or a later start, still reach the log.
TEST_F(OutputReaders, AnOverlongLineCostsTheBudgetOnlyWhatIsLogged) {
  auto budget = std::make_shared<OutputBudget>("Svc", 64 * 1024 * 4, std::chrono::hours(1));
  run_child("for i in 1 2 3 4; do head -c 65536 /dev/zero; echo; done; echo after; echo error text >&2", {}, budget);
  run_child("echo restarted", {}, budget);
  const auto got = lines();
  EXPECT_EQ(std::count(got.begin(), got.end(), "info [Svc stdout] after"), 1) << out_.str().substr(0, 200);
  EXPECT_EQ(std::count(got.begin(), got.end(), "warning [Svc stderr] error text"), 1);
  EXPECT_EQ(std::count(got.begin(), got.end(), "info [Svc stdout] restarted"), 1);
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const std::string& l) { return l.find("本行另有") != std::string::npos; }),
            4);
  EXPECT_EQ(out_.str().find("输出过多"), std::string::npos);
}

TEST(WaitWithTimeout, YieldsTheWaitsResultOrTimedOut) {
  asio::io_context io;
  auto start = [&](std::string script) {
    brelm::platform::SpawnOptions opts;
    opts.program = "/bin/sh";
    opts.args = {"-c", std::move(script)};
    opts.pipe_stdin = opts.pipe_stdout = opts.pipe_stderr = false;
    auto child = brelm::platform::spawn(io.get_executor(), opts);
    EXPECT_TRUE(child);
    return std::move(*child);
  };
  auto quick = start("exit 3");
  auto r = run_sync(io, wait_with_timeout(60, quick.wait()));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 3);

  auto slow = start("sleep 30");
  auto timed_out = run_sync(io, wait_with_timeout(0, slow.wait()));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().seconds, 0u);
  slow.kill_group();

  auto unbounded = start("exit 0");
  auto r2 = run_sync(io, wait_with_timeout(std::numeric_limits<std::uint64_t>::max(), unbounded.wait()));
  ASSERT_TRUE(r2);
  EXPECT_TRUE(r2->success());
}

}  // namespace
