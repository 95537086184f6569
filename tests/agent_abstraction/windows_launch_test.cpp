/*
 * Tests how a Windows command becomes a direct node launch, using an in-memory Windows-style file
 * system and a given environment instead of the real machine. The cases cover the path helpers,
 * reading an npm ".cmd" shim for its JS entry, the order in which node.exe is sought, the fallback
 * to a package.json "bin", and the preparation that picks a branch by file extension. Each case
 * builds a fresh file system, calls resolve_windows_command, parse_cmd_shim or
 * prepare_windows_command, and checks both the result and how often each expected log line was
 * captured.
 */
#include "../support/log_capture.hpp"
#include "support/npm_shim.hpp"
#include <agent_abstraction/launch/windows_launch.hpp>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <gtest/gtest.h>

using namespace brelm::agent_abstraction;
using brelm::platform::MemoryFileSystem;
using brelm::platform::Environment;

namespace {

using brelm::test::LogCapture;


// A fixed layout: the app folder sits under APPDATA, its node_modules\.bin is on PATH, and kNode
// is the node.exe that resolution falls back to when no variable names another.
const std::string kAppData = R"(C:\Users\u\AppData\Roaming)";
const std::string kApp = kAppData + R"(\com.brelm.agent-desktop-client)";
const std::string kBin = kApp + R"(\node_modules\.bin)";
const std::string kNode = kApp + R"(\runtime\node\bin\node.exe)";

// The shim npm writes for a package's bin `entry`, relative to the shim's folder.
std::string dp0_shim(const std::string& entry) { return brelm::test::npm_shim("%dp0%\\" + entry); }

// PATH ends in kBin so shims there are found, and PATHEXT lists .CMD so a bare name can match a
// .cmd file; entries in `extra` replace base ones, as PATH does in later tests.
Environment windows_env(std::initializer_list<std::pair<const std::string, std::string>> extra = {}) {
  Environment env{{"APPDATA", kAppData}, {"PATH", R"(C:\Windows\system32;)" + kBin}, {"PATHEXT", ".COM;.EXE;.BAT;.CMD"}};
  for (auto& [k, v] : extra) env.set(k, v);
  return env;
}

MemoryFileSystem windows_fs() { return MemoryFileSystem(MemoryFileSystem::Style::Windows); }

// The table shows that an extension has no dot, a leading-dot name like ".bin" has no extension, a
// trailing backslash is ignored, "C:\" has no name or parent, "..", has no name but keeps a
// parent, a relative path has an empty parent, and "name." has an empty rather than absent
// extension.
TEST(WindowsPath, Components) {
  struct Case {
    std::string path;
    std::optional<std::string> name, ext, stem, parent;
  } cases[] = {
      {R"(C:\a\b.CMD)", "b.CMD", "CMD", "b", R"(C:\a)"},
      {R"(C:\a\.bin)", ".bin", std::nullopt, ".bin", R"(C:\a)"},
      {R"(C:\a\b\)", "b", std::nullopt, "b", R"(C:\a)"},
      {R"(C:\x)", "x", std::nullopt, "x", R"(C:\)"},
      {R"(C:\)", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {R"(C:\a\..)", std::nullopt, std::nullopt, std::nullopt, R"(C:\a)"},
      {"x.tar.gz", "x.tar.gz", "gz", "x.tar", ""},
      {"dir/sub/name", "name", std::nullopt, "name", "dir/sub"},
      {"name.", "name.", "", "name", ""},
  };
  for (auto& c : cases) {
    EXPECT_EQ(winpath::file_name(c.path), c.name) << c.path;
    EXPECT_EQ(winpath::extension(c.path), c.ext) << c.path;
    EXPECT_EQ(winpath::file_stem(c.path), c.stem) << c.path;
    EXPECT_EQ(winpath::parent(c.path), c.parent) << c.path;
  }
  // join does not normalise: ".." and "./" stay as written, a trailing separator is not doubled,
  // and a second part with its own drive replaces the first.
  EXPECT_EQ(winpath::join(R"(C:\a)", R"(..\b)"), R"(C:\a\..\b)");
  EXPECT_EQ(winpath::join(R"(C:\a\)", "b"), R"(C:\a\b)");
  EXPECT_EQ(winpath::join(R"(C:\a)", R"(D:\x)"), R"(D:\x)");
  EXPECT_EQ(winpath::join(R"(C:\a)", "./x.js"), R"(C:\a\./x.js)");  // as written
}

// The bare name is found through PATH and PATHEXT, and the shim's %dp0% line names the entry
// relative to the shim's folder; node becomes the program, with the entry put before the caller's
// arguments.
TEST(WindowsLaunch, NpmShimOnThePathBecomesNodeAndTheEntry) {
  LogCapture log;
  auto fs = windows_fs();
  fs.add_file(kBin + R"(\claude-code-acp-ts.cmd)", dp0_shim(R"(..\claude-code-acp-ts\dist\index.js)"));
  fs.add_file(kApp + R"(\node_modules\claude-code-acp-ts\dist\index.js)", "");
  fs.add_file(kNode, "");
  auto env = windows_env();

  auto r = resolve_windows_command("claude-code-acp-ts", {"--acp"}, env, fs);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->program, kNode);
  // The entry keeps its "\.." unresolved; it denotes the index.js added under the app's
  // node_modules.
  EXPECT_EQ(r->args, (std::vector<std::string>{kBin + R"(\..\claude-code-acp-ts\dist\index.js)", "--acp"}));
  // The resolved path carries PATHEXT's ".CMD" spelling though the file was added as ".cmd", so
  // the lookup matches names regardless of case.
  EXPECT_EQ(log.count("[ZURA] Windows 命令解析开始: input=claude-code-acp-ts, resolved=" + kBin + R"(\claude-code-acp-ts.CMD)"), 1u);
  EXPECT_EQ(log.count("[ZURA] Windows node 解析命中 APPDATA 默认路径: " + kNode), 1u);
  EXPECT_EQ(log.count("[ZURA] cmd shim 解析成功: "), 1u);

  // The preparation of a name without extension resolves it and converts the found shim.
  auto [program, args] = prepare_windows_command("claude-code-acp-ts", {"--acp"}, env, fs);
  EXPECT_EQ(program, kNode);
  EXPECT_EQ(args, r->args);
  EXPECT_EQ(log.count("info [ZURA] 🔍 解析后发现是 .cmd/.bat，正在转换..."), 1u);
}

TEST(WindowsLaunch, ShimLineRules) {
  const std::string shim = R"(C:\t\bin\tool.cmd)";
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> entry;
  } cases[] = {
      {"%~dp0 tried first", "\"%~dp0\\..\\p\\cli.js\" %dp0%\\..\\q\\other.js", R"(C:\t\bin\..\p\cli.js)"},
      {"%dp0 alone", "node %dp0\\..\\p\\cli.js", R"(C:\t\bin\..\p\cli.js)"},
      {"js name before the marker only", "node x.js %dp0%\\..\\p", std::nullopt},
      {"earliest of .mjs and .js", "%dp0%\\..\\p\\x.mjs %dp0%\\..\\p\\y.js", R"(C:\t\bin\..\p\x.mjs)"},
      {"quotes do not matter", "\"%dp0%\\..\\p\\cli.js\"", R"(C:\t\bin\..\p\cli.js)"},
      {"upper-case extension, forward slashes", "%dp0%/../p/CLI.JS", R"(C:\t\bin\..\p\CLI.JS)"},
      {"first line with an existing entry wins", "%dp0%\\missing.js\n%dp0%\\..\\p\\cli.js", R"(C:\t\bin\..\p\cli.js)"},
      {"no marker", "node ..\\p\\cli.js", std::nullopt},
  };
  // Every candidate target exists in each fresh file system, so only the line rules decide the
  // outcome.
  for (auto& c : cases) {
    auto fs = windows_fs();
    fs.add_file(shim, c.text);
    fs.add_file(R"(C:\t\p\cli.js)", "");
    fs.add_file(R"(C:\t\p\CLI.JS)", "");
    fs.add_file(R"(C:\t\p\x.mjs)", "");
    fs.add_file(R"(C:\t\p\y.js)", "");
    fs.add_file(R"(C:\t\q\other.js)", "");
    EXPECT_EQ(parse_cmd_shim(shim, fs), c.entry) << c.name;
  }
  LogCapture log;
  auto fs = windows_fs();
  // An unreadable shim gives no entry and a debug line carrying the path and the read error in
  // parentheses.
  fs.add_unreadable(shim, "Access is denied.");
  EXPECT_EQ(parse_cmd_shim(shim, fs), std::nullopt);
  EXPECT_EQ(log.count("debug [ZURA] cmd shim 读取失败: " + shim + " (Access is denied.)"), 1u);
}

TEST(WindowsLaunch, NodeCandidatesInOrder) {
  struct Case {
    const char* name;
    Environment env;
    std::vector<std::string> files;
    std::optional<std::string> node;
    std::string line;
  } cases[] = {
      {"BRELM_NODE_PATH", windows_env({{"BRELM_NODE_PATH", R"(D:\n\node.exe)"}}), {R"(D:\n\node.exe)", kNode},
       R"(D:\n\node.exe)", "BRELM_NODE_PATH"},
      {"missing BRELM_NODE_PATH passed over", windows_env({{"BRELM_NODE_PATH", R"(D:\none.exe)"}, {"BRELM_NODE_EXE", R"(E:\node.exe)"}}),
       {R"(E:\node.exe)", kNode}, R"(E:\node.exe)", "BRELM_NODE_EXE"},
      {"runtime dirs", windows_env({{"BRELM_APP_RUNTIME_PATH", R"( C:\rt1 ; ;C:\rt2 )"}}), {R"(C:\rt2\node.exe)", kNode},
       R"(C:\rt2\node.exe)", "BRELM_APP_RUNTIME_PATH"},
      {"none", windows_env(), {}, std::nullopt, "Windows node 解析失败"},
  };
  for (auto& c : cases) {
    LogCapture log;
    auto fs = windows_fs();
    fs.add_file(kBin + R"(\tool.cmd)", "%dp0%\\..\\tool\\cli.js");
    fs.add_file(kApp + R"(\node_modules\tool\cli.js)", "");
    for (auto& f : c.files) fs.add_file(f, "");
    auto r = resolve_windows_command("tool", {}, c.env, fs);
    EXPECT_EQ(r ? std::optional(r->program) : std::nullopt, c.node) << c.name;
    EXPECT_EQ(log.count(c.line), 1u) << c.name;
    // Node is sought before the shim is read, so when none is found the shim is never opened.
    if (!c.node) {
      EXPECT_EQ(log.count("找到 cmd shim"), 0u) << "the shim is not read without node";
    }
  }
}

// tool.cmd is neither on the overridden PATH nor in kBin, yet it is found in a
// BRELM_APP_RUNTIME_PATH folder, and its %dp0% entry resolves against that folder.
TEST(WindowsLaunch, ShimCandidatesForANameThatTheLookupDoesNotFind) {
  auto fs = windows_fs();
  fs.add_file(R"(C:\rt2\tool.cmd)", "%dp0%\\tool.js");
  fs.add_file(R"(C:\rt2\tool.js)", "");
  fs.add_file(kNode, "");
  auto env = windows_env({{"BRELM_APP_RUNTIME_PATH", R"(C:\rt1;C:\rt2)"}, {"PATH", R"(C:\Windows)"}});
  auto r = resolve_windows_command("tool", {"a"}, env, fs);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->args, (std::vector<std::string>{R"(C:\rt2\tool.js)", "a"}));
}

// The shim has no usable line, so resolution reads node_modules\tool\package.json, the package
// named by the shim's stem. A string "bin" is joined as written. An object prefers the key equal
// to the package name, else the smallest key. Numbers, lists, bad JSON, a missing entry and an
// entry outside the package folder all fail. An out-of-package own-name entry fails even though
// other keys are usable.
TEST(WindowsLaunch, PackageJsonBinEntries) {
  struct Case {
    const char* name;
    std::string package_json;
    std::optional<std::string> entry;
  } cases[] = {
      {"bin string", R"({"bin": "./dist/cli.js"})", kApp + R"(\node_modules\tool\./dist/cli.js)"},
      {"bin object, own name", R"({"bin": {"other": "o.js", "tool": "t.js"}})", kApp + R"(\node_modules\tool\t.js)"},
      {"bin object, smallest name", R"({"bin": {"zeta": "z.js", "alpha": "a.js", "beta": 3}})", kApp + R"(\node_modules\tool\a.js)"},
      {"bin number", R"({"bin": 3})", std::nullopt},
      {"bin list", R"({"bin": ["a.js"]})", std::nullopt},
      {"not JSON", R"({"bin": )", std::nullopt},
      {"entry missing", R"({"bin": "gone.js"})", std::nullopt},
      {"entry outside the package", R"({"bin": "..\\..\\x.js"})", std::nullopt},
      {"own name outside the package", R"({"bin": {"a": "a.js", "tool": "../../x.js"}})", std::nullopt},
  };
  for (auto& c : cases) {
    LogCapture log;
    auto fs = windows_fs();
    fs.add_file(kBin + R"(\tool.cmd)", "@echo no entry here\r\n");  // a shim without a usable line
    fs.add_file(kApp + R"(\node_modules\tool\package.json)", c.package_json);
    for (auto f : {"dist/cli.js", "t.js", "o.js", "a.js", "z.js"}) fs.add_file(kApp + R"(\node_modules\tool\)" + f, "");
    // kApp\x.js exists, so the out-of-package cases fail by containment and not by a missing file.
    fs.add_file(kApp + R"(\x.js)", "");
    fs.add_file(kNode, "");
    // The shim's full path is given, so no PATH lookup happens.
    auto r = resolve_windows_command(kBin + R"(\tool.cmd)", {}, windows_env(), fs);
    EXPECT_EQ(r ? std::optional(r->args.at(0)) : std::nullopt, c.entry) << c.name;
    if (c.entry) {
      EXPECT_EQ(log.count("[ZURA] package.json bin 解析成功: tool -> " + *c.entry), 1u) << c.name;
    } else {
      // The same folder is reached both beside .bin and below APPDATA: two failure lines.
      EXPECT_EQ(log.count("[ZURA] package.json bin 解析失败: package=tool"), 2u) << c.name;
      EXPECT_EQ(log.count("warning [ZURA] Windows 命令解析失败，未找到可直连 node 的 JS 入口"), 1u) << c.name;
    }
    // Every case logs the switch from the shim to package.json exactly once.
    EXPECT_EQ(log.count("[ZURA] cmd shim 存在但未解析到 JS 入口，转 package.json bin 解析"), 1u) << c.name;
  }
}

TEST(WindowsLaunch, PreparationByExtension) {
  auto fs = windows_fs();
  fs.add_file(kNode, "");
  fs.add_file(R"(C:\tools\run.bat)", "");
  fs.add_file(R"(C:\tools\app.exe)", "");
  fs.add_file(kBin + R"(\broken.cmd)", "@echo nothing\r\n");
  // C:\tools comes before kBin on PATH, so a bare "app" is found there.
  auto env = windows_env({{"PATH", R"(C:\tools;)" + kBin}});
  struct Case {
    const char* name;
    std::string command;
    std::string expected_program;
    std::string line;
  } cases[] = {
      {".exe untouched", R"(C:\x\agent.EXE)", R"(C:\x\agent.EXE)", "✅ Windows 检测到原生 .exe"},
      {".bat never converts", R"(C:\tools\run.bat)", R"(C:\tools\run.bat)", "⚠️ 转换失败，将直接运行原命令 (可能会弹窗)"},
      {"other extension", "script.PY", "script.PY", "ℹ️ Windows 检测到其他格式 .py: script.PY - 尝试直接运行"},
      {"name found as exe", "app", R"(C:\tools\app.EXE)", "✅ 解析后是原生 .exe - 不会弹窗"},
      {"name found as unconvertible cmd keeps its name", "broken", "broken", "warning [ZURA] ⚠️ 转换失败"},
      {"name not found", "missing", "missing", "⚠️ 无法解析命令路径: missing"},
  };
  for (auto& c : cases) {
    LogCapture log;
    auto [program, args] = prepare_windows_command(c.command, {"--x"}, env, fs);
    EXPECT_EQ(program, c.expected_program) << c.name;
    EXPECT_EQ(args, std::vector<std::string>{"--x"}) << c.name;
    EXPECT_EQ(log.count(c.line), 1u) << c.name;
  }
  // An .exe given to the conversion still looks for node, then gives up without the final warning.
  LogCapture log;
  // Resolution of an .exe yields no value; it finds node first but gives up without the
  // missing-entry warning.
  EXPECT_FALSE(resolve_windows_command(R"(C:\tools\app.exe)", {}, env, fs));
  EXPECT_EQ(log.count("[ZURA] Windows node.exe 已找到: " + kNode), 1u);
  EXPECT_EQ(log.count("未找到可直连 node 的 JS 入口"), 0u);
}

}  // namespace
