/*
 * Picks the node executable for each kind of caller. Each NodeUse has one row in kOrders that
 * lists sources in priority order, and find_node walks that row with a Search. The Search turns
 * each source into a candidate path and accepts it only when the path is absolute and present in
 * the given file system. A row's flags switch the Search to Windows naming or file-only checks, or
 * stop the walk once a set runtime path variable has been consulted. Nothing is cached, so every
 * call reads the environment and file system afresh.
 */
#include <agent_abstraction/launch/node_choice.hpp>

#include <agent_abstraction/launch/runtime_vars.hpp>
#include <agent_abstraction/launch/windows_launch.hpp>
#include <platform/exec_lookup.hpp>
#include <platform/folders.hpp>
#include <platform/paths.hpp>

#include <algorithm>
#include <array>
#include <vector>

namespace brelm::agent_abstraction {

namespace fs = std::filesystem;

namespace {

using enum NodeSource;

// Each array is one row's priority order: an earlier source wins even when a later one would also
// find a node.
constexpr std::array kScriptLaunch{node_exe_var, app_resources, local_runtime, search_path};
constexpr std::array kPackageLookup{node_exe_var, local_runtime, search_path};
constexpr std::array kProxyNodeFolder{runtime_dirs, local_runtime, search_path};
constexpr std::array kMcpServerEntry{runtime_node_bin, node_exe_var};
constexpr std::array kFileServerSidecar{node_exe_var, runtime_dirs, search_path};
constexpr std::array kWindowsAgent{node_path_var, node_exe_var, runtime_dirs, app_runtime};

// Every NodeUse value has exactly one row here, which node_order relies on when it dereferences
// its find_if result.
const std::array kOrders{
    NodeOrder{.use = NodeUse::script_launch, .sources = kScriptLaunch},
    NodeOrder{.use = NodeUse::package_lookup, .sources = kPackageLookup},
    NodeOrder{.use = NodeUse::proxy_node_folder, .sources = kProxyNodeFolder},
    NodeOrder{.use = NodeUse::mcp_server_entry,
              .sources = kMcpServerEntry,
              .runtime_path_decides = true, .file_only = true},
    NodeOrder{.use = NodeUse::file_server_sidecar, .sources = kFileServerSidecar},
    NodeOrder{.use = NodeUse::windows_agent, .sources = kWindowsAgent, .windows = true},
};

class Search {
 public:
  // Holds references to the row and the search inputs, so a Search must not outlive them.
  // find_node builds and uses one within a single call.
  Search(const NodeOrder& order, const NodeSearch& where) : order_(order), where_(where) {}

  std::optional<std::string> in(NodeSource source) const {
    switch (source) {
      case node_path_var: return from_var(kNodePathVar);
      case node_exe_var: return from_var(kNodeExeVar);
      case runtime_dirs: return first_below(runtime_folders(), {node_name()});
      // In each folder, node/bin/node is tried before node, and both are tried before the next
      // folder.
      case runtime_node_bin: return first_below(runtime_folders(), {join(join("node", "bin"), node_name()), node_name()});
      case app_resources: return resources();
      case app_runtime: return app_runtime_node();
      case local_runtime: return present(join(platform::home_dir(where_.env).string(), join(join(".local", "bin"), node_name())));
      case search_path: return on_search_path();
    }
    return std::nullopt;
  }

  bool runtime_path_set() const { return unicode_var(where_.env, kRuntimePathVar).has_value(); }

 private:
  std::string node_name() const { return order_.windows ? "node.exe" : "node"; }

  std::string join(const std::string& base, const std::string& rel) const {
    return order_.windows ? winpath::join(base, rel) : (fs::path(base) / rel).string();
  }

  bool absolute(const std::string& path) const {
    return order_.windows ? winpath::is_absolute(path) : fs::path(path).is_absolute();
  }

  // Relative candidates are rejected before the file system is touched. file_only rows need a
  // regular file; other rows accept any existing entry.
  std::optional<std::string> present(const std::string& path) const {
    if (!absolute(path)) return std::nullopt;
    const bool there = order_.file_only ? where_.fs.is_file(path) : where_.fs.exists(path);
    return there ? std::optional(path) : std::nullopt;
  }

  std::optional<std::string> from_var(std::string_view name) const {
    auto value = unicode_var(where_.env, name);
    return value ? present(*value) : std::nullopt;
  }

  std::vector<std::string> runtime_folders() const {
    // Off Windows, the shared runtime_path_dirs parsing is used. On Windows the raw variable is
    // split on ';' with trimming.
    if (!order_.windows) return runtime_path_dirs(where_.env);
    auto raw = unicode_var(where_.env, kRuntimePathVar);
    return raw ? platform::split_path_list(*raw, {.separator = ';', .trim = true}) : std::vector<std::string>{};
  }

  std::optional<std::string> first_below(const std::vector<std::string>& folders,
                                         std::initializer_list<std::string> names) const {
    for (auto& folder : folders) {
      for (auto& name : names) {
        if (auto hit = present(join(folder, name))) return hit;
      }
    }
    return std::nullopt;
  }

  std::optional<std::string> resources() const {
    if (where_.exe_dir.empty()) return std::nullopt;
    const auto& exe = where_.exe_dir;
    // At a root, whose parent is itself, the same folder ends up being tried twice.
    const auto parent = exe.has_parent_path() && exe.parent_path() != exe ? exe.parent_path() : exe;
    const auto rel = join(join(join("resources", "node"), "bin"), node_name());
    for (auto& dir : {exe, parent}) {
      if (auto hit = present(join(dir.string(), rel))) return hit;
    }
    return std::nullopt;
  }

  std::optional<std::string> app_runtime_node() const {
    // On Windows the app folder may be unknown, and then this source finds nothing.
    auto app = order_.windows ? windows_app_dir(where_.env)
                              : std::optional(platform::app_data_dir(where_.env).string());
    if (!app) return std::nullopt;
    return present(join(join(join(join(*app, "runtime"), "node"), "bin"), node_name()));
  }

  std::optional<std::string> on_search_path() const {
    // On Windows the lookup goes through find_windows_executable with the given file system.
    // Elsewhere PATH is searched with the platform lookup, which does not use `fs`.
    if (order_.windows) return find_windows_executable(node_name(), where_.env, where_.fs);
    auto found = platform::find_executable(node_name(), where_.env.get("PATH").value_or(""));
    return found ? std::optional(found->string()) : std::nullopt;
  }

  const NodeOrder& order_;
  const NodeSearch& where_;
};

}  // namespace

const NodeOrder& node_order(NodeUse use) {
  return *std::find_if(kOrders.begin(), kOrders.end(), [use](const NodeOrder& o) { return o.use == use; });
}

std::optional<NodeHit> find_node(NodeUse use, const NodeSearch& where) {
  const auto& order = node_order(use);
  const Search search(order, where);
  // The first source with a hit wins, and it is reported alongside the path.
  for (auto source : order.sources) {
    if (auto path = search.in(source)) return NodeHit{*path, source};
    // In a row with runtime_path_decides, a set runtime variable ends the search once a
    // runtime-folder source misses. For mcp_server_entry this means node_exe_var is then never
    // consulted.
    const bool runtime_folders = source == runtime_dirs || source == runtime_node_bin;
    if (runtime_folders && order.runtime_path_decides && search.runtime_path_set()) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace brelm::agent_abstraction
