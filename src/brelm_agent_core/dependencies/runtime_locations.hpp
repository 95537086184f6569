#pragma once
// Where the program's own runtimes are: the packaged Node.js and uv beside the program, or the
// ones the dependency manager downloaded, and the search path that puts them first.
#include <platform/environment.hpp>
#include <platform/file_system.hpp>

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelm::brelm_agent_core::dependencies {

// Where the program and its bundled resources are. Empty members are unknown. Runtimes and
// companion programs are taken from these folders only, never from the working directory: a
// folder the program happens to be started in must not supply programs it runs.
struct RuntimeLocations {
  std::filesystem::path resource_dir;  // the installed resource folder (holds "resources", "binaries")
  std::filesystem::path exe_dir;       // the running program's folder
  // The Node.js the dependency manager downloads (~/.local, node at bin/node): the runtime when
  // no packaged one exists.
  std::filesystem::path private_node_dir;
};

// The running program's folder (through /proc/self/exe), which is also its resource folder.
RuntimeLocations installed_locations();

// <resource dir>/resources; "获取资源目录失败: {}" when the resource folder is unknown.
std::expected<std::filesystem::path, std::string> runtime_resources_dir(const RuntimeLocations& at);
// <resources>/node, whether or not it exists; when no packaged runtime exists, the downloaded one
// in `private_node_dir` if it is there.
std::expected<std::filesystem::path, std::string> node_runtime_dir(const RuntimeLocations& at,
                                                                   const platform::FileSystem& fs);

// Where uv is, looked for in this order: the packaged copy (<resources>/uv/bin/uv), the folders
// uv's own installer puts it in (~/.local/bin, then ~/.cargo/bin: on Debian ~/.local/bin joins
// PATH only at the next login when it did not exist at login), then the absolute entries of the
// PATH the program inherited.
struct UvLookup {
  std::optional<std::filesystem::path> executable;  // none when no place holds uv
  // The folder put on the search path for uv: the packaged or home folder uv was found in, else
  // the packaged folder (a uv found on the inherited PATH is reached through it already).
  std::filesystem::path runtime_dir;
  std::vector<std::string> places;  // the places looked in, in order, as the user reads them
};
std::expected<UvLookup, std::string> find_uv(const RuntimeLocations& at, const platform::Environment& env,
                                             const platform::FileSystem& fs);
// "未找到 uv，已查找: " and the places looked in.
std::string uv_not_found_text(const UvLookup& lookup);

// "<node runtime>/bin:<uv runtime dir>".
std::expected<std::string, std::string> runtime_dirs(const RuntimeLocations& at, const platform::Environment& env,
                                                     const platform::FileSystem& fs);
// <node runtime>/bin/<name>.
std::expected<std::string, std::string> runtime_tool_path(const RuntimeLocations& at, std::string_view name,
                                                          const platform::FileSystem& fs);
// runtime_dirs, ':', then env's PATH (empty when unset, so the text then ends in ':').
std::expected<std::string, std::string> path_with_runtime_dirs(const RuntimeLocations& at,
                                                               const platform::Environment& env,
                                                               const platform::FileSystem& fs);

// What a tool prints for "-V", then "--version", read by dependencies::first_version_word; none
// when both runs fail.
boost::asio::awaitable<std::optional<std::string>> probe_version(std::string exe, platform::Environment env);

}  // namespace brelm::brelm_agent_core::dependencies
