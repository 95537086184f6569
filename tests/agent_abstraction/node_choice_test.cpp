/*
 * Table test of find_node. Each case fills an in-memory file system with files and folders, sets
 * an environment, and looks up node for one NodeUse. The exe folder is /app/bin on POSIX and empty
 * for the Windows case. The cases fix which place wins when several hold a node, and show that
 * relative paths are passed over. They also show that a folder named node is not a program, and
 * that a set runtime path alone decides the MCP server entry.
 */
#include <agent_abstraction/launch/node_choice.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace brelm::agent_abstraction {
namespace {

using platform::Environment;
using platform::MemoryFileSystem;

// Each use's row, case by case: which place wins when several hold a node, which are passed over.
// PATH is left out, so the search path holds nothing.
TEST(NodeChoice, EachUseSearchesItsRowInOrder) {
  // The data folder under APPDATA. The last case expects node in its runtime\node\bin folder.
  const std::string app_win = R"(C:\Users\u\AppData\Roaming\com.brelm.agent-desktop-client)";
  struct Case {
    const char* name;
    NodeUse use;
    Environment env;
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    std::optional<std::string> node;
    // Defaults to node_exe_var, so cases won by BRELM_NODE_EXE leave it out. Cases expecting no
    // node never check it.
    NodeSource source = NodeSource::node_exe_var;
  } cases[] = {
      {"launch: BRELM_NODE_EXE before the bundled one", NodeUse::script_launch,
       Environment{{"BRELM_NODE_EXE", "/n/node"}, {"HOME", "/home/u"}},
       {"/n/node", "/app/bin/resources/node/bin/node", "/home/u/.local/bin/node"}, {}, "/n/node"},
      {"launch: a relative BRELM_NODE_EXE is passed over", NodeUse::script_launch,
       Environment{{"BRELM_NODE_EXE", "n/node"}, {"HOME", "/home/u"}},
       {"/n/node", "n/node", "/app/bin/resources/node/bin/node"}, {}, "/app/bin/resources/node/bin/node",
       NodeSource::app_resources},
      {"launch: the bundled one beside the exe folder", NodeUse::script_launch, Environment{{"HOME", "/home/u"}},
       {"/app/resources/node/bin/node", "/home/u/.local/bin/node"}, {}, "/app/resources/node/bin/node",
       NodeSource::app_resources},
      {"launch: the local runtime last", NodeUse::script_launch,
       Environment{{"BRELM_NODE_EXE", "/missing/node"}, {"HOME", "/home/u"}}, {"/home/u/.local/bin/node"}, {},
       "/home/u/.local/bin/node", NodeSource::local_runtime},
      {"package lookup: no bundled node", NodeUse::package_lookup, Environment{{"HOME", "/home/u"}},
       {"/app/bin/resources/node/bin/node", "/home/u/.local/bin/node"}, {}, "/home/u/.local/bin/node",
       NodeSource::local_runtime},
      {"proxy folder: the first runtime folder with a node, not BRELM_NODE_EXE", NodeUse::proxy_node_folder,
       Environment{{"BRELM_APP_RUNTIME_PATH", " rt0 : /rt1 :: /rt2 "}, {"BRELM_NODE_EXE", "/n/node"}},
       {"rt0/node", "/rt2/node", "/n/node"}, {}, "/rt2/node", NodeSource::runtime_dirs},
      {"server entry: the runtime's node/bin first", NodeUse::mcp_server_entry,
       Environment{{"BRELM_APP_RUNTIME_PATH", "/rt"}, {"BRELM_NODE_EXE", "/n/node"}},
       {"/rt/node/bin/node", "/n/node"}, {}, "/rt/node/bin/node", NodeSource::runtime_node_bin},
      {"server entry: a folder named node is no program", NodeUse::mcp_server_entry,
       Environment{{"BRELM_APP_RUNTIME_PATH", "/rt:/rt2"}}, {"/rt2/node"}, {"/rt/node"}, "/rt2/node",
       NodeSource::runtime_node_bin},
      {"server entry: a set runtime path decides alone", NodeUse::mcp_server_entry,
       Environment{{"BRELM_APP_RUNTIME_PATH", "/rt"}, {"BRELM_NODE_EXE", "/n/node"}}, {"/n/node"}, {}, std::nullopt},
      {"server entry: BRELM_NODE_EXE without a runtime path", NodeUse::mcp_server_entry,
       Environment{{"BRELM_NODE_EXE", "/n/node"}}, {"/n/node"}, {}, "/n/node"},
      {"server entry: a missing BRELM_NODE_EXE is not named", NodeUse::mcp_server_entry,
       Environment{{"BRELM_NODE_EXE", "/n/node"}}, {}, {}, std::nullopt},
      {"server entry: relative runtime folders are passed over", NodeUse::mcp_server_entry,
       Environment{{"BRELM_APP_RUNTIME_PATH", "rt:/rt2"}}, {"rt/node", "/rt2/node"}, {}, "/rt2/node",
       NodeSource::runtime_node_bin},
      {"file server: BRELM_NODE_EXE, then the runtime folders", NodeUse::file_server_sidecar,
       Environment{{"BRELM_NODE_EXE", "n/node"}, {"BRELM_APP_RUNTIME_PATH", "/rt"}}, {"n/node", "/rt/node"}, {},
       "/rt/node", NodeSource::runtime_dirs},
      {"windows agent: BRELM_NODE_PATH first", NodeUse::windows_agent,
       Environment{{"BRELM_NODE_PATH", R"(D:\n\node.exe)"}, {"BRELM_NODE_EXE", R"(E:\node.exe)"}},
       {R"(D:\n\node.exe)", R"(E:\node.exe)"}, {}, R"(D:\n\node.exe)", NodeSource::node_path_var},
      {"windows agent: relative paths passed over, then the program's runtime", NodeUse::windows_agent,
       Environment{{"BRELM_NODE_PATH", R"(n\node.exe)"}, {"BRELM_APP_RUNTIME_PATH", R"(rt;\rt2)"},
                   {"APPDATA", R"(C:\Users\u\AppData\Roaming)"}},
       {R"(n\node.exe)", R"(rt\node.exe)", R"(\rt2\node.exe)", app_win + R"(\runtime\node\bin\node.exe)"}, {},
       app_win + R"(\runtime\node\bin\node.exe)", NodeSource::app_runtime},
  };
  for (auto& c : cases) {
    // Only the Windows case uses Windows path rules and an empty exe folder. All other cases
    // search from /app/bin, so the bundled node is looked for at /app/bin/resources/node/bin/node
    // or one level up at /app/resources/node/bin/node.
    const bool windows = c.use == NodeUse::windows_agent;
    MemoryFileSystem disk(windows ? MemoryFileSystem::Style::Windows : MemoryFileSystem::Style::Posix);
    for (auto& f : c.files) disk.add_file(f, "");
    for (auto& d : c.dirs) disk.add_dir(d);
    // In the proxy-folder case, " rt0 : /rt1 :: /rt2 " is split on ':' with blanks trimmed and
    // empty entries dropped. Relative rt0 is passed over and /rt1 holds no node, so /rt2/node
    // wins.
    auto hit = find_node(c.use, {c.env, disk, windows ? "" : "/app/bin"});
    // The path is compared first; the source is checked only when a node was found.
    ASSERT_EQ(hit ? std::optional(hit->path) : std::nullopt, c.node) << c.name;
    if (hit) {
      EXPECT_EQ(hit->source, c.source) << c.name;
    }
  }
}

}  // namespace
}  // namespace brelm::agent_abstraction
