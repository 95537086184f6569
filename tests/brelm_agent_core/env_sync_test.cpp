// Environment synchronisation planned against an environment model, the runtime folders, version
// comparison, and the lookup of the outside programs' executables.
#include "../support/temp_dir.hpp"
#include <brelm_agent_core/services/env_sync.hpp>
#include <brelm_agent_core/services/executable_lookup.hpp>

#include <brelm_agent_core/dependencies/path_env.hpp>
#include <brelm_agent_core/services/launch_plan.hpp>
#include <platform/exec_lookup.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <unistd.h>

namespace brelm::brelm_agent_core::services {
namespace {

using platform::Environment;
using platform::MemoryFileSystem;

const dependencies::RuntimeLocations kAt{"/opt/brelm", "/opt/brelm/bin", {}};

// The range constructor keeps the first value of a repeated name; operator[] on a missing name
// inserts an empty string, so absence is checked with contains().
std::map<std::string, std::string> as_map(const EnvChanges& changes) { return {changes.begin(), changes.end()}; }

TEST(EnvSync, RebuildsPathFromTheSavedOriginalWithoutStacking) {
  MemoryFileSystem fs;
  fs.add_dir("/opt/brelm/resources/node/bin");
  fs.add_dir("/opt/brelm/resources/uv/bin");
  fs.add_dir("/opt/brelm/bin");
  fs.add_dir("/data/app/node_modules/.bin");
  // All four folders exist in fs, so each is listed in this order: packaged node, packaged uv, the
  // executable folder, then the app's node_modules/.bin.
  const std::string list = "/opt/brelm/resources/node/bin:/opt/brelm/resources/uv/bin:/opt/brelm/bin:/data/app/node_modules/.bin";

  Environment env{{"PATH", "/a:/b"}};
  auto first = plan_env_sync(env, kAt, "/data/app", "/opt/brelm/bin/node-runtime", fs);
  ASSERT_TRUE(first.has_value());
  auto m = as_map(*first);
  EXPECT_EQ(m["BRELM_APP_RUNTIME_PATH"], list);
  EXPECT_EQ(m["BRELM_ORIGINAL_PATH"], "/a:/b");
  EXPECT_EQ(m["PATH"], list + ":/a:/b");
  EXPECT_EQ(m["BRELM_NODE_EXE"], "/opt/brelm/bin/node-runtime");
  EXPECT_EQ(m["npm_config_registry"], std::string(kBuiltinNpmMirror));
  EXPECT_EQ(m["MCP_PROXY_NPM_REGISTRY"], std::string(kBuiltinNpmMirror));
  EXPECT_EQ(m["UV_INDEX_URL"], std::string(kBuiltinPypiMirror));
  EXPECT_EQ(m["PIP_INDEX_URL"], std::string(kBuiltinPypiMirror));

  // Applying the first plan and planning again: PATH is rebuilt from BRELM_ORIGINAL_PATH, not from
  // the current PATH, which already starts with the list; otherwise a second copy of the list
  // would be prepended.
  for (auto& [name, value] : *first) env.set(name, value);
  // Dereferenced without a check: a failed plan here is undefined behaviour, not a test failure.
  auto second = as_map(*plan_env_sync(env, kAt, "/data/app", std::nullopt, fs));
  EXPECT_FALSE(second.contains("BRELM_ORIGINAL_PATH"));
  EXPECT_EQ(second["PATH"], list + ":/a:/b");
  EXPECT_FALSE(second.contains("npm_config_registry"));  // already set: left alone
  EXPECT_FALSE(second.contains("BRELM_NODE_EXE"));       // not found: left as it was
}

TEST(EnvSync, MirrorsComeFromTheProxyVariablesWhenSet) {
  MemoryFileSystem fs;
  // MCP_PROXY_PYPI_INDEX_URL overrides even an existing PIP_INDEX_URL, while an already-set
  // npm_config_registry leaves MCP_PROXY_NPM_REGISTRY unwritten.
  Environment env{{"MCP_PROXY_PYPI_INDEX_URL", "https://pypi.example/simple/"},
                  {"npm_config_registry", "https://npm.example"},
                  {"PIP_INDEX_URL", "https://old.example/simple/"}};
  auto m = as_map(*plan_env_sync(env, kAt, "/data/app", std::nullopt, fs));
  EXPECT_EQ(m["UV_INDEX_URL"], "https://pypi.example/simple/");
  EXPECT_EQ(m["PIP_INDEX_URL"], "https://pypi.example/simple/");
  EXPECT_FALSE(m.contains("MCP_PROXY_NPM_REGISTRY"));
  // No PATH at all: the runtime list alone, never an empty entry (the working directory).
  EXPECT_EQ(m["PATH"], m["BRELM_APP_RUNTIME_PATH"]);
  // With PATH unset, the original is still recorded, as an empty value, so the next sync finds it
  // saved.
  EXPECT_EQ(m["BRELM_ORIGINAL_PATH"], "");
}

// With nothing on disk, the packaged node and uv folders are still named, and an empty inherited
// PATH leaves a trailing separator after them.
TEST(EnvSync, RuntimeFolders) {
  MemoryFileSystem none;
  EXPECT_EQ(dependencies::node_runtime_dir(kAt, none), std::filesystem::path("/opt/brelm/resources/node"));
  EXPECT_EQ(dependencies::runtime_tool_path(kAt, "npm", none), "/opt/brelm/resources/node/bin/npm");
  EXPECT_EQ(dependencies::path_with_runtime_dirs(kAt, Environment{}, none),
            "/opt/brelm/resources/node/bin:/opt/brelm/resources/uv/bin:");

  // No packaged runtime anywhere: the Node.js the dependency manager downloaded, once it is there;
  // a packaged one always wins over it.
  dependencies::RuntimeLocations with_private = kAt;
  with_private.private_node_dir = "/home/u/.local";
  EXPECT_EQ(dependencies::node_runtime_dir(with_private, none), std::filesystem::path("/opt/brelm/resources/node"));
  MemoryFileSystem downloaded;
  downloaded.add_file("/home/u/.local/bin/node", "");
  EXPECT_EQ(dependencies::node_runtime_dir(with_private, downloaded), std::filesystem::path("/home/u/.local"));
  EXPECT_EQ(dependencies::runtime_tool_path(with_private, "npm", downloaded), "/home/u/.local/bin/npm");
  downloaded.add_dir("/opt/brelm/resources/node");
  EXPECT_EQ(dependencies::node_runtime_dir(with_private, downloaded), std::filesystem::path("/opt/brelm/resources/node"));

  // uv outside the packaged folder: the home folder its installer used leads the search path (it
  // may not be on PATH before the next login); one on the inherited PATH is reached through PATH.
  const Environment home{{"HOME", "/home/u"}, {"PATH", "/usr/bin"}};
  // Each row lists the uv files present and the folder expected: none gives the packaged folder,
  // ~/.local/bin beats ~/.cargo/bin, and the packaged uv beats both.
  const std::vector<std::pair<std::vector<std::string>, std::string>> uvs{
      {{}, "/opt/brelm/resources/uv/bin"},
      {{"/home/u/.cargo/bin/uv"}, "/home/u/.cargo/bin"},
      {{"/home/u/.local/bin/uv", "/home/u/.cargo/bin/uv"}, "/home/u/.local/bin"},
      {{"/opt/brelm/resources/uv/bin/uv", "/home/u/.local/bin/uv"}, "/opt/brelm/resources/uv/bin"},
  };
  for (const auto& [files, dir] : uvs) {
    MemoryFileSystem fs;
    for (const auto& f : files) fs.add_file(f, "");
    // Both the helper and the full plan must put the same uv folder between the node folder and
    // the inherited /usr/bin.
    EXPECT_EQ(dependencies::path_with_runtime_dirs(kAt, home, fs), "/opt/brelm/resources/node/bin:" + dir + ":/usr/bin") << dir;
    EXPECT_EQ(as_map(*plan_env_sync(home, kAt, "/data/app", std::nullopt, fs))["PATH"],
              "/opt/brelm/resources/node/bin:" + dir + ":/usr/bin")
        << dir;
  }

  // Default RuntimeLocations hold empty paths, so the plan fails with an error message carrying a
  // fixed prefix instead of a change list.
  auto unknown = plan_env_sync(Environment{}, dependencies::RuntimeLocations{}, "/data/app", std::nullopt, none);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().starts_with("获取资源目录失败: "));
}

// Plain names beat the target-suffixed name, and binaries/ under the resource root beats the
// executable folder.
TEST(ExecutableLookup, CompanionsFirstThenThePrivatePackage) {
  MemoryFileSystem fs;
  fs.add_file("/opt/brelm/bin/brelm-lanproxy", "");
  EXPECT_EQ(lanproxy_binary_path(kAt, fs), "/opt/brelm/bin/brelm-lanproxy");
  fs.add_file("/opt/brelm/binaries/brelm-lanproxy-x86_64-unknown-linux-gnu", "");
  EXPECT_EQ(lanproxy_binary_path(kAt, fs), "/opt/brelm/bin/brelm-lanproxy");  // the plain name first
  fs.add_file("/opt/brelm/binaries/brelm-lanproxy", "");
  EXPECT_EQ(lanproxy_binary_path(kAt, fs), "/opt/brelm/binaries/brelm-lanproxy");  // resource folder first

  auto missing = mcp_proxy_binary_path(kAt, "/data/app", fs);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "未找到 mcp-proxy 可执行文件，请在「依赖」页面安装 MCP Proxy");
  fs.add_file("/data/app/node_modules/.bin/mcp-proxy", "");
  EXPECT_EQ(mcp_proxy_binary_path(kAt, "/data/app", fs), "/data/app/node_modules/.bin/mcp-proxy");
  // Only a .bin link exists, and native_binary_path does not accept it as a native build.
  EXPECT_EQ(native_binary_path(kAt, "/data/app", "mcp-stdio-proxy", fs), std::nullopt);  // an npm link only

  // For an object "bin", the member named after the package wins; a non-text member such as "b": 5
  // is skipped for the next text one; a string "bin" is the entry itself.
  const std::vector<std::pair<std::string, std::string>> bins{
      {R"({"bin": {"a-tool": "bin/a.js", "brelm-file-server": "dist/cli.js"}})", "dist/cli.js"},
      {R"({"bin": {"b": 5, "c": "x.js"}})", "x.js"},
      {R"({"bin": "server.js"})", "server.js"},
  };
  for (auto& [manifest, entry] : bins) {
    MemoryFileSystem pkg;
    pkg.add_file("/data/app/node_modules/brelm-file-server/package.json", manifest);
    pkg.add_file("/data/app/node_modules/brelm-file-server/" + entry, "");
    EXPECT_EQ(file_server_binary_path(kAt, "/data/app", pkg), "/data/app/node_modules/brelm-file-server/" + entry);
    EXPECT_EQ(native_binary_path(kAt, "/data/app", "brelm-file-server", pkg),
              "/data/app/node_modules/brelm-file-server/" + entry);
  }
  // Unparseable JSON falls back to the package's node_modules/.bin link rather than failing.
  MemoryFileSystem broken;
  broken.add_file("/data/app/node_modules/brelm-file-server/package.json", "{not json");
  broken.add_file("/data/app/node_modules/.bin/brelm-file-server", "");
  EXPECT_EQ(file_server_binary_path(kAt, "/data/app", broken), "/data/app/node_modules/.bin/brelm-file-server");

  EXPECT_EQ(npm_package_for_bin("mcp-proxy"), "mcp-stdio-proxy");
  EXPECT_EQ(npm_package_for_bin("brelm-file-server"), "brelm-file-server");
  EXPECT_EQ(native_binary_path(kAt, "/data/app", "other", fs), std::nullopt);
}

// A folder holding resources/node/bin/{node,npm}, binaries/ and the companions, used as the working
// directory: every lookup the program makes looks beside the installed program only.
TEST(EnvSync, NothingIsTakenFromTheWorkingDirectory) {
  namespace fs = std::filesystem;
  // Decoys are made executable shell scripts, so any lookup that consulted the working directory
  // would find a runnable file.
  const test::TempDir tmp("brelm-planted");
  const fs::path planted = tmp.path();
  for (const fs::path rel : {"resources/node/bin/node", "resources/node/bin/npm", "resources/uv/bin/uv",
                             "binaries/brelm-lanproxy", "binaries/mcp-proxy", "brelm-file-server", "node"}) {
    fs::create_directories((planted / rel).parent_path());
    std::ofstream(planted / rel) << "#!/bin/sh\nexit 0\n";
    fs::permissions(planted / rel, fs::perms(0755), fs::perm_options::replace);
  }
  // Back restores the working directory in its destructor, so a failing ASSERT that returns early
  // still leaves the process where it started.
  const fs::path before = fs::current_path();
  fs::current_path(planted);
  struct Back {
    fs::path to;
    ~Back() { fs::current_path(to); }
  } back{before};
  // A value counts as outside if it names no part of the temporary folder and does not begin with
  // the relative "resources/node/bin".
  auto outside = [&](const std::string& text) {
    return text.find(planted.string()) == std::string::npos && text.find("resources/node/bin") != 0;
  };

  // Taken from the running binary, not the working directory, so it must be absolute and differ
  // from the planted folder.
  const dependencies::RuntimeLocations at = dependencies::installed_locations();
  ASSERT_TRUE(at.exe_dir.is_absolute());
  EXPECT_NE(at.exe_dir, planted);
  const auto& disk = platform::real_file_system();
  auto changes = plan_env_sync(Environment{{"PATH", "/usr/bin"}}, at, planted / "no-data", std::nullopt, disk);
  ASSERT_TRUE(changes.has_value()) << changes.error();
  // Every value is checked, and for every name ending in PATH (BRELM_ORIGINAL_PATH and
  // BRELM_APP_RUNTIME_PATH included) each entry must be absolute.
  for (auto& [name, value] : *changes) {
    EXPECT_TRUE(outside(value)) << name << "=" << value;
    for (auto& entry : platform::split_path_list(value)) {
      if (name.ends_with("PATH")) {
        EXPECT_TRUE(fs::path(entry).is_absolute()) << name << "=" << value;
      }
    }
  }
  // A companion may be absent from the build tree, so only a found one is checked.
  for (auto* name : {"brelm-lanproxy", "mcp-proxy", "brelm-file-server"}) {
    auto hit = resolve_sidecar_binary(at, name, disk);
    if (hit) {
      EXPECT_TRUE(outside(*hit)) << *hit;
    }
  }

  // Relative entries of a search path, and a relative node named by the environment, are not
  // searched; the composed PATH drops them.
  const std::string relative = ".:resources/node/bin:bin:";
  // Both "." and the trailing empty entry would mean the working directory, where a planted ./node
  // exists; nothing is found because relative entries are skipped.
  EXPECT_EQ(platform::find_executable("node", relative), std::nullopt);
  LaunchContext ctx{Environment{{"PATH", relative},
                                {"BRELM_NODE_EXE", "resources/node/bin/node"},
                                {"BRELM_APP_RUNTIME_PATH", "resources/node/bin"},
                                {"HOME", (planted / "home").string()}},
                    nullptr, at.exe_dir};
  // Either resolver may find no node at all; only a result it does return is checked.
  if (auto node = resolve_launch_node_exe(ctx)) {
    EXPECT_TRUE(outside(*node)) << *node;
  }
  if (auto node = resolve_node_exe(ctx)) {
    EXPECT_TRUE(outside(*node)) << *node;
  }
  // Relative entries from both PATH and BRELM_APP_RUNTIME_PATH are dropped, leaving only absolute
  // ones such as /usr/bin.
  auto path = dependencies::runtime_path_entries(
      Environment{{"PATH", relative + "/usr/bin"}, {"BRELM_APP_RUNTIME_PATH", "resources/node/bin:."}});
  for (auto& entry : platform::split_path_list(path)) EXPECT_TRUE(fs::path(entry).is_absolute()) << path;
}

// The data folder a link to a folder on another disk (as the store accepts it): the sync checks
// the folder where the link leads, as the store does, and goes on.
TEST(EnvSync, ADataFolderThatIsALinkIsCheckedWhereItLeads) {
  namespace fs = std::filesystem;
  const test::TempDir tmp("brelm-env-sync-link");
  const fs::path dir = tmp.path();
  fs::create_directories(dir / "other-disk" / "data");
  // The real target is owner-only, and the sync must accept these permissions where the link
  // leads.
  fs::permissions(dir / "other-disk" / "data", fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directories(dir / "share");
  fs::create_directory_symlink(dir / "other-disk" / "data", dir / "share" / "com.brelm.agent-desktop-client");
  fs::create_directories(dir / "res" / "resources" / "node" / "bin");
  // env_sync reads the process environment, so XDG_DATA_HOME is set there; the link below it then
  // serves as the app's data folder.
  Environment::set_process_variable("XDG_DATA_HOME", (dir / "share").string());
  auto synced = env_sync(dependencies::RuntimeLocations{dir / "res", dir / "res", {}});
  EXPECT_TRUE(synced.has_value()) << synced.error();
  // The sync succeeds without replacing the link with a real folder.
  EXPECT_TRUE(fs::is_symlink(dir / "share" / "com.brelm.agent-desktop-client"));
}

}  // namespace
}  // namespace brelm::brelm_agent_core::services
