#pragma once
// The npm registry that package installs use, and the cache of package tarballs that `npm pack`
// downloads.
#include <platform/environment.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brelm::brelm_agent_core::dependencies {

// The public npm mirror used when nothing else is configured.
inline constexpr std::string_view kBuiltinNpmRegistry = "https://registry.npmmirror.com/";
// The one registry the global npm tools (npm, opencode, Claude Code) install and update from. The
// registry settings below name where the operator's in-app packages are, which need not hold
// these public ones, so no setting changes it.
inline constexpr std::string_view kGlobalToolsNpmRegistry = "https://registry.npmmirror.com/";
inline constexpr std::string_view kNpmRegistryVar = "BRELM_NPM_REGISTRY";

// Reads one text value of the settings store: absent when the key is not there, or an error text
// (for instance when the stored value is not text).
using StoreStringReader =
    std::function<std::expected<std::optional<std::string>, std::string>(std::string_view key)>;

// The settings store's keys of the registry, in the order they are asked.
inline constexpr std::string_view kSetupNpmRegistryKey = "setup.npm_registry";
inline constexpr std::string_view kDependencyNpmRegistryKey = "dependency.npm_registry";

// BRELM_NPM_REGISTRY, then the store keys kSetupNpmRegistryKey and kDependencyNpmRegistryKey,
// then the built-in mirror; blank values are passed over, the chosen one is trimmed. Never fails.
std::string resolve_npm_registry(const platform::Environment& env, const StoreStringReader& store);

// "@scope/tool", "1.2.3" -> "scope-tool-1.2.3.tgz", the name `npm pack` writes.
std::string tarball_file_name(std::string_view package, std::string_view version);

// <local_cache_base>/npm-tarballs, created when missing. `local_cache_base` is the program's
// local cache folder (platform::local_cache_dir).
std::expected<std::filesystem::path, std::string> npm_tarball_cache_dir(
    const std::filesystem::path& local_cache_base);

// The cached tarball of exactly `package` with the highest version ("tool" never matches
// "tool-extra-1.0.0.tgz"; file times play no part). None for an empty cache.
std::expected<std::optional<std::filesystem::path>, std::string> find_cached_tarball(
    const std::filesystem::path& local_cache_base, std::string_view package);

}  // namespace brelm::brelm_agent_core::dependencies
