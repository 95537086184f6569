#pragma once
// Before every start of the MCP proxy: each server of its configuration that runs through npx gets
// its package installed into the program's private npm prefix and is rewritten to run that
// package directly, on the program's own node when the package's entry can be found.
#include <desktop_client/commands/context.hpp>

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelm::desktop_client::commands {

// What an npx invocation names: the package as written and the arguments after it.
struct NpxPackage {
  std::string spec;                // e.g. "chrome-devtools-mcp@latest"
  std::string name;                // e.g. "chrome-devtools-mcp"
  std::vector<std::string> rest;   // arguments after the package
};

// Whether `command` starts npx (any case, with or without a folder and .cmd/.exe).
bool is_npx_command(std::string_view command);
// The package of npx's arguments; none when they name none.
std::optional<NpxPackage> npx_package(const std::vector<std::string>& args);

// The rewritten configuration text; the input unchanged when no server was rewritten. Never fails:
// every problem is logged and leaves its server (or the whole text) as it was.
boost::asio::awaitable<std::string> prepare_mcp_proxy_config(McpSlice ctx, std::string config_json);

}  // namespace brelm::desktop_client::commands
