#pragma once
// Which node runs a script. Every part of the program that starts a script with node asks here;
// the places a node may stand are searched in the order its use needs, one row of a table each.

#include <platform/environment.hpp>
#include <platform/file_system.hpp>

#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace brelm::agent_abstraction {

// A place a node may stand. A path taken from a variable counts only when it is absolute: a
// relative one would name a program under whatever the working directory is.
enum class NodeSource {
  node_path_var,     // BRELM_NODE_PATH, the agent's own override
  node_exe_var,      // BRELM_NODE_EXE, the node env_sync found beside the program
  runtime_dirs,      // <folder>/node in each folder of BRELM_APP_RUNTIME_PATH
  runtime_node_bin,  // <folder>/node/bin/node, then <folder>/node, in each runtime folder
  app_resources,     // <exe dir>/resources/node/bin/node, then the same under the exe dir's parent
  app_runtime,       // <app data>/runtime/node/bin/node
  local_runtime,     // <home>/.local/bin/node
  search_path,       // node on PATH
};

// Who asks.
enum class NodeUse {
  script_launch,        // a service's script, in the launch plan
  package_lookup,       // an npm package found by name
  proxy_node_folder,    // the folder of the node the MCP proxy's configuration names
  mcp_server_entry,     // an MCP server's package entry, in the proxy's configuration
  file_server_sidecar,  // the file server's server.js
  windows_agent,        // an agent's npm command on a Windows machine
};

struct NodeOrder {
  NodeUse use;
  std::span<const NodeSource> sources;
  // A set BRELM_APP_RUNTIME_PATH decides alone: the sources after the runtime folders are not
  // asked, even when no folder holds a node.
  bool runtime_path_decides = false;
  // Only a regular file counts, not any entry of that name.
  bool file_only = false;
  // Windows rules: "node.exe", ';'-separated lists, '\' joins, %APPDATA%'s program folder.
  bool windows = false;
};

// The row of `use`.
const NodeOrder& node_order(NodeUse use);

struct NodeSearch {
  const platform::Environment& env;
  const platform::FileSystem& fs;
  std::filesystem::path exe_dir;  // the running program's folder; empty when unknown
};

struct NodeHit {
  std::string path;
  NodeSource source;
};

// The first node of `use`'s row that stands where its source says.
std::optional<NodeHit> find_node(NodeUse use, const NodeSearch& where);

}  // namespace brelm::agent_abstraction
