#pragma once
// Turning a service command into a direct launch: a JavaScript entry (a script given directly, an
// npm bin link, or a package's "bin") runs as `node <entry>` on our own node; a native program
// runs as it is. Nothing is ever started through a shell, and no failure stops the planning: the
// worst outcome is the command as given.
#include <platform/environment.hpp>
#include <platform/file_system.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelm::brelm_agent_core::services {

// The target keeps its first name: log-level directives may name it.
inline constexpr std::string_view kLaunchLogTarget = "brelm_agent_core::service::windows_launch";

struct LaunchPlan {
  std::string program;
  std::vector<std::string> args;
  friend bool operator==(const LaunchPlan&, const LaunchPlan&) = default;
};

// Where the planner looks; every call reads it afresh.
struct LaunchContext {
  platform::Environment env;
  const platform::FileSystem* fs = nullptr;  // null: the real disk
  std::filesystem::path exe_dir;             // the running program's folder; empty when unknown
};

// npm packages tried for a base name: mcp-proxy -> mcp-stdio-proxy, mcp-proxy;
// brelm-file-server -> brelm-file-server, subapp-deployer; any other -> itself.
std::vector<std::string> known_launch_packages(std::string_view base_name);

// The package folders searched by name, in order: the program-private prefix, the user's npm
// prefix, then the bundled resources/node/node_modules beside the executable and its parent
// (those two only when they exist).
std::vector<std::filesystem::path> node_modules_roots(const LaunchContext& ctx);

// The folders whose packages (<root>/<package>/...) the launch of `base_name` can start a script
// from: every folder node_modules_roots and resolve_npm_package search, whether it exists now or
// not; the bundled runtime's lib/node_modules beside the executable and its parent (where the
// npm links of resources/node/bin lead); and the node_modules folder of the script that an npm
// link named `base_name` on PATH leads to. The leftover check accepts exactly these.
std::vector<std::filesystem::path> launch_package_roots(std::string_view base_name, const LaunchContext& ctx);

// The node to run scripts with: BRELM_NODE_EXE when it exists, the bundled
// resources/node/bin/node beside the executable (or its parent), ~/.local/bin/node, then `node`
// on PATH (searched in-process).
std::optional<std::string> resolve_launch_node_exe(const LaunchContext& ctx);
// The folder holding node for the MCP proxy's search path: the first BRELM_APP_RUNTIME_PATH
// entry with node in it, else the folder of ~/.local/bin/node or of node on PATH.
std::optional<std::string> resolve_node_exe(const LaunchContext& ctx);

// Whose files those of the package folder are, whoever reads them: the program's own in the private
// prefix (`app_data_dir`'s node_modules), as the installer reads them there (a link put in place of
// a package.json is refused); the user's anywhere else (a final link is followed).
platform::FileOrigin package_origin(const std::filesystem::path& package_dir, const std::filesystem::path& app_data_dir);

// The "bin" entry of the package in `package_dir` (shared_types::package_entry, without "main"),
// its manifest read as package_origin says.
std::optional<std::string> read_bin_entry(const std::filesystem::path& package_dir, std::string_view package_name,
                                          const LaunchContext& ctx);
// The first package of `packages` under `node_modules_dir` whose "bin" entry exists.
std::optional<std::string> find_sibling_package_entry(const std::filesystem::path& node_modules_dir,
                                                      const std::vector<std::string>& packages,
                                                      const LaunchContext& ctx);
// The same over node_modules_roots, roots outer, packages inner.
std::optional<std::string> resolve_package_entry(const std::vector<std::string>& packages, const LaunchContext& ctx);

// The node that runs packages found by name: BRELM_NODE_EXE (absolute, existing),
// ~/.local/bin/node, then node on PATH; "node not found" otherwise.
std::expected<std::string, std::string> find_node_executable(const LaunchContext& ctx);

struct NpmPackageEntry {
  std::string node;
  std::string entry;
  friend bool operator==(const NpmPackageEntry&, const NpmPackageEntry&) = default;
};
// A package found by name in the user's ~/.local/lib/node_modules, ~/.local/bin/node_modules, the
// program-private prefix, then the user's npm prefix: the first folder that exists decides, and
// its package.json must name an existing entry ("bin" text, the first "bin" member, then "main").
// The error says why; node is find_node_executable's.
std::expected<NpmPackageEntry, std::string> resolve_npm_package(std::string_view package, const LaunchContext& ctx);

// How much of a program is read to find its "#!" line: the kernel itself reads no more than 256
// bytes of it; the rest of the file (a program of any size) is never read.
inline constexpr std::size_t kShebangHeadBytes = 4096;

// The JavaScript entry an npm bin link (or a node-shebang script) stands for: the link's target
// when it ends in .js, .mjs or .cjs, or the file itself when its first line runs node.
std::optional<std::string> npm_bin_entry(const std::filesystem::path& bin, const LaunchContext& ctx);

// A service command as this machine starts it: a JavaScript entry as `node <entry>` on our own
// node, anything else as given.
LaunchPlan plan_direct_launch(const std::string& program, const std::vector<std::string>& args, const LaunchContext& ctx);

}  // namespace brelm::brelm_agent_core::services
