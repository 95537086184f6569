#include <brelm_agent_core/dependencies/npm_tools.hpp>

#include <brelm_agent_core/dependencies/npm_run.hpp>
#include <brelm_agent_core/dependencies/version.hpp>
#include <shared_types/debug_form.hpp>
#include <shared_types/masking.hpp>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <spdlog/spdlog.h>

namespace brelm::brelm_agent_core::dependencies {

namespace asio = boost::asio;

namespace {

// A failed npm run of a tool, its (masked) error led by the kind of failure in Chinese.
ToolInstallError failure_of(const std::string& masked_stderr) {
  return ToolInstallError::install_failed(explain_npm_failure(masked_stderr));
}

}  // namespace

std::optional<NpmToolStatus> parse_npm_list_json(std::string_view name, std::string_view json) {
  auto doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  auto deps = doc.find("dependencies");
  if (deps == doc.end() || !deps->is_object()) return std::nullopt;
  auto entry = deps->find(std::string(name));
  if (entry == deps->end()) return std::nullopt;
  NpmToolStatus status{std::string(name), std::nullopt, true};
  if (entry->is_object()) {
    if (auto v = entry->find("version"); v != entry->end() && v->is_string()) {
      status.version = v->get<std::string>();
    }
  }
  return status;
}

bool is_valid_npm_package_name(std::string_view name) {
  if (name.empty() || name.size() > 214) return false;
  auto part_ok = [](std::string_view p) {
    if (p.empty() || p.front() == '.' || p.front() == '_' || p.front() == '-') return false;
    return std::all_of(p.begin(), p.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
             c == '.' || c == '_' || c == '~';
    });
  };
  if (name.front() == '@') {
    auto slash = name.find('/');
    if (slash == std::string_view::npos) return false;
    return part_ok(name.substr(1, slash - 1)) && part_ok(name.substr(slash + 1));
  }
  return part_ok(name);
}

NpmRunner NpmToolManager::runner() const {
  return NpmRunner::on_path(options_.env, options_.node_path, options_.registry);
}

std::string NpmToolManager::npm_command() const { return runner().program; }

asio::awaitable<std::expected<platform::CommandOutput, ToolInstallError>> NpmToolManager::run(
    std::vector<std::string> args, std::chrono::milliseconds limit) const {
  const std::string what = "npm " + args.front();
  auto out = co_await runner().run(std::move(args), limit);
  if (!out) {
    if (out.error().timed_out()) {
      co_return std::unexpected(ToolInstallError::command_failed(npm_timeout_message(what, limit, out.error())));
    }
    co_return std::unexpected(ToolInstallError::command_failed(out.error().detail));
  }
  co_return std::move(*out);
}

asio::awaitable<std::expected<NpmToolStatus, ToolInstallError>> NpmToolManager::npm_tool_version(
    std::string name) const {
  if (!is_valid_npm_package_name(name)) co_return std::unexpected(ToolInstallError::not_found(name));
  std::vector<std::string> args{"list", "-g", name, "--depth=0", "--json"};
  auto out = co_await run(std::move(args), options_.query_time_limit);
  if (!out) co_return std::unexpected(out.error());
  // npm exits non-zero for a package it does not list; the JSON answer says so either way.
  auto status = parse_npm_list_json(name, out->stdout_text());
  if (!status) co_return NpmToolStatus{name, std::nullopt, false};
  SPDLOG_INFO("Tool {} is installed: {}", name,
               status->version);
  co_return std::move(*status);
}

asio::awaitable<std::expected<NpmToolStatus, ToolInstallError>> NpmToolManager::install_npm_tool(
    std::string name) const {
  if (!is_valid_npm_package_name(name)) co_return std::unexpected(ToolInstallError::not_found(name));
  SPDLOG_INFO("Installing npm tool: {} (registry: {})", name, shared_types::mask_url_credentials(options_.registry));
  auto args = runner().with_registry(std::vector<std::string>{"install", "-g", name});
  auto out = co_await run(std::move(args), options_.install_time_limit);
  if (!out) co_return std::unexpected(out.error());
  if (!out->success()) {
    auto err = shared_types::mask_text(out->stderr_shown());
    SPDLOG_WARN("Failed to install {}: {}", name, err);
    co_return std::unexpected(failure_of(err));
  }
  SPDLOG_INFO("Successfully installed: {}", name);
  co_return co_await npm_tool_version(std::move(name));
}

asio::awaitable<std::expected<NpmToolStatus, ToolInstallError>> NpmToolManager::update_npm_tool(
    std::string name) const {
  if (!is_valid_npm_package_name(name)) co_return std::unexpected(ToolInstallError::not_found(name));
  SPDLOG_INFO("Updating npm tool: {} (registry: {})", name, shared_types::mask_url_credentials(options_.registry));
  auto args = runner().with_registry(std::vector<std::string>{"update", "-g", name});
  auto out = co_await run(std::move(args), options_.install_time_limit);
  if (!out) co_return std::unexpected(out.error());
  if (!out->success()) co_return std::unexpected(failure_of(shared_types::mask_text(out->stderr_shown())));
  co_return co_await npm_tool_version(std::move(name));
}

asio::awaitable<std::expected<void, ToolInstallError>> NpmToolManager::uninstall_npm_tool(
    std::string name) const {
  if (!is_valid_npm_package_name(name)) co_return std::unexpected(ToolInstallError::not_found(name));
  SPDLOG_INFO("Uninstalling npm tool: {}", name);
  std::vector<std::string> args{"uninstall", "-g", name};
  auto out = co_await run(std::move(args), options_.install_time_limit);
  if (!out) co_return std::unexpected(out.error());
  if (!out->success()) co_return std::unexpected(failure_of(shared_types::mask_text(out->stderr_shown())));
  co_return std::expected<void, ToolInstallError>{};
}

}  // namespace brelm::brelm_agent_core::dependencies
