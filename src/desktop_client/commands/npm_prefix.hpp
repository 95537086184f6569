#pragma once
// The page's side of the program's private npm prefix: the records as the page reads them, the
// progress events, and the prefix (brelm_agent_core/dependencies/npm_prefix.hpp) placed where the
// context says.
#include <brelm_agent_core/dependencies/npm_prefix.hpp>
#include <desktop_client/commands/context.hpp>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brelm::desktop_client::commands {

// {success, version, binPath, error} and {installed, version, binPath, bundled}; nulls written.
nlohmann::json to_json(const brelm_agent_core::dependencies::InstallResult& r);
nlohmann::json to_json(const brelm_agent_core::dependencies::NpmPackageResult& r);

// Steps of an installation as the page hears of them: the event "dependency_install_progress"
// with {packageName, stage, message}. Stages of an npm install: "waiting" (only while another
// install holds the prefix), "resolve", "pack", "install", "fallback", then "done" or "failed"
// (every way it can end short of success). The Node.js download adds "download" with
// {received, total} in bytes (total null when the server names no length).
inline constexpr std::string_view kInstallProgressEvent = "dependency_install_progress";
// Sends the steps of `package` through `events` (nothing when it is null).
brelm_agent_core::dependencies::NpmProgress progress_events(shell::EventSink* events, std::string package);

// The settings store's text values as the registry choice reads them (none without a store). The
// reader refers to `store`, which must outlive it.
brelm_agent_core::dependencies::StoreStringReader store_strings(const StoreSource& store);

// The prefix as the context places it: the application data folder, the context's runtime,
// settings store, env_sync and npm time limits.
brelm_agent_core::dependencies::PrivateNpmPrefix private_npm_prefix(const PackageSlice& ctx);

// The operations of dependencies::PrivateNpmPrefix on the context's prefix.
std::expected<bool, std::string> ensure_local_package_json(const PackageSlice& ctx);
boost::asio::awaitable<std::expected<brelm_agent_core::dependencies::NpmPackageResult, std::string>> check_local_package(PackageSlice ctx,
                                                                                       std::string package);
boost::asio::awaitable<std::expected<brelm_agent_core::dependencies::InstallResult, std::string>> install_local_package(
    PackageSlice ctx, std::string package, brelm_agent_core::dependencies::NpmProgress progress = {});
boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> latest_package_version(
    PackageSlice ctx, std::string package);
boost::asio::awaitable<std::expected<brelm_agent_core::dependencies::NpmRun, std::string>> run_npm_command(PackageSlice ctx,
                                                                          std::string npm_path,
                                                                          std::vector<std::string> args,
                                                                          std::string path_value, std::string label,
                                                                          std::chrono::seconds limit);

// The private packages as the MCP configuration preparation uses them.
std::shared_ptr<LocalPackages> private_prefix_packages(std::shared_ptr<const CommandContext> ctx);

}  // namespace brelm::desktop_client::commands
