#pragma once
// Finding the outside programs to start: a companion executable shipped beside the program, or
// an npm package installed into the program's private prefix. Nothing is looked for in the
// working directory.
#include <brelm_agent_core/services/env_sync.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelm::brelm_agent_core::services {

// The second name a companion executable may carry: its build target.
inline constexpr std::string_view kTargetSuffix = "-x86_64-unknown-linux-gnu";

struct BinaryCandidate {
  std::filesystem::path path;
  std::string label;  // where it comes from, for the log line
};

// The first candidate that exists, logged as "[BinPath] {file} 找到({label}): {path}".
std::optional<BinaryCandidate> first_existing_candidate(const std::vector<BinaryCandidate>& candidates,
                                                        std::string_view file_name,
                                                        const platform::FileSystem& fs);

// <resource dir>/binaries, <resource dir>, <exe dir>, <exe dir>/binaries, then the source tree's
// binaries folder (development runs). "未找到 {} 可执行文件" when none holds `file_name`.
std::expected<std::string, std::string> resolve_sidecar_binary(const dependencies::RuntimeLocations& at,
                                                               std::string_view file_name,
                                                               const platform::FileSystem& fs =
                                                                   platform::real_file_system());

// <app data>/node_modules/.bin/<bin_name>; "未找到 {} 可执行文件，{}" (name, hint) otherwise.
std::expected<std::string, std::string> app_npm_bin_path(const std::filesystem::path& app_data_dir,
                                                         std::string_view bin_name, std::string_view hint,
                                                         const platform::FileSystem& fs =
                                                             platform::real_file_system());

std::expected<std::string, std::string> lanproxy_binary_path(const dependencies::RuntimeLocations& at,
                                                             const platform::FileSystem& fs =
                                                                 platform::real_file_system());
std::expected<std::string, std::string> mcp_proxy_binary_path(const dependencies::RuntimeLocations& at,
                                                              const std::filesystem::path& app_data_dir,
                                                              const platform::FileSystem& fs =
                                                                  platform::real_file_system());
// The companions, then the private package's "bin" entry, then its .bin link.
std::expected<std::string, std::string> file_server_binary_path(const dependencies::RuntimeLocations& at,
                                                                const std::filesystem::path& app_data_dir,
                                                                const platform::FileSystem& fs =
                                                                    platform::real_file_system());

// "mcp-stdio-proxy" for "mcp-proxy"; any other name unchanged.
std::string npm_package_for_bin(std::string_view name);
// A real executable or package script for the package (never an npm .bin link); none otherwise.
std::optional<std::string> native_binary_path(const dependencies::RuntimeLocations& at,
                                              const std::filesystem::path& app_data_dir,
                                              std::string_view package,
                                              const platform::FileSystem& fs = platform::real_file_system());

}  // namespace brelm::brelm_agent_core::services
