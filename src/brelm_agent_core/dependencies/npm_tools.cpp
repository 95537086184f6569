#include <brelm_agent_core/dependencies/npm_tools.hpp>

#include <platform/file_system.hpp>

#include <brelm_agent_core/dependencies/npm_run.hpp>
#include <brelm_agent_core/dependencies/version.hpp>
#include <shared_types/debug_form.hpp>
#include <shared_types/masking.hpp>
#include <shared_types/package_manifest.hpp>

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <iterator>

namespace brelm::brelm_agent_core::dependencies {

namespace asio = boost::asio;

namespace {

// A failed npm run of a tool, its (masked) error led by the kind of failure in Chinese.
ToolInstallError failure_of(const std::string& masked_stderr) {
  return ToolInstallError::install_failed(explain_npm_failure(masked_stderr));
}

// Where `npm list -g --long --json` says the package lies, and the folder of the global
// commands: "<prefix>/bin" beside the "<prefix>/lib" npm reports as the tree's own path (the
// layout of a global tree here); nothing for a layout of another kind.
struct ListedPlace {
  std::filesystem::path package_dir;
  std::optional<std::filesystem::path> bin_dir;
};
// The package's entry among the "dependencies" of `npm list -g --json`; null when not listed.
const nlohmann::json* listed_entry(const nlohmann::json& doc, std::string_view name) {
  if (!doc.is_object()) return nullptr;
  auto deps = doc.find("dependencies");
  if (deps == doc.end() || !deps->is_object()) return nullptr;
  auto entry = deps->find(std::string(name));
  return entry == deps->end() ? nullptr : &*entry;
}

std::optional<ListedPlace> listed_place(std::string_view name, std::string_view json) {
  const auto doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  const auto* entry = listed_entry(doc, name);
  if (!entry || !entry->is_object()) return std::nullopt;
  auto path = entry->find("path");
  if (path == entry->end() || !path->is_string()) return std::nullopt;
  ListedPlace place{std::filesystem::path(path->get<std::string>()), std::nullopt};
  if (auto top = doc.find("path"); top != doc.end() && top->is_string()) {
    const std::filesystem::path lib(top->get<std::string>());
    if (lib.filename() == "lib") place.bin_dir = lib.parent_path() / "bin";
  }
  return place;
}

}  // namespace

std::vector<std::string> missing_bin_entries(const std::filesystem::path& package_dir,
                                             const std::optional<std::filesystem::path>& bin_dir) {
  namespace fs = std::filesystem;
  // Opened as every file of our folders is: an install script may leave anything there.
  auto manifest = shared_types::read_package_manifest(platform::real_file_system(), package_dir.string(),
                                                      platform::FileOrigin::Own);
  std::vector<std::pair<std::string, std::string>> declared;
  if (manifest && manifest->bin) {
    declared.emplace_back(shared_types::package_short_name(manifest->name.value_or("")), *manifest->bin);
  } else if (manifest) {
    for (const auto& [cmd, rel] : manifest->bin_commands) {
      if (rel) declared.emplace_back(shared_types::package_short_name(cmd), *rel);
    }
  }
  std::vector<std::string> missing;
  for (const auto& [cmd, rel] : declared) {
    std::error_code ec;
    // An entry outside the package is none of its files.
    const bool file = shared_types::entry_stays_inside(rel) && fs::is_regular_file(package_dir / rel, ec);
    const bool link = !bin_dir || cmd.empty() || fs::exists(*bin_dir / cmd, ec);  // follows the link
    if (!file || !link) missing.push_back(cmd);
  }
  return missing;
}

std::optional<NpmToolStatus> parse_npm_list_json(std::string_view name, std::string_view text) {
  const auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  const auto* entry = listed_entry(doc, name);
  if (!entry) return std::nullopt;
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

asio::awaitable<std::expected<platform::CommandOutput, ToolInstallError>> NpmToolManager::run(
    std::vector<std::string> args, std::chrono::milliseconds limit, std::optional<std::string> package) const {
  const std::string what = "npm " + args.front();
  auto spec = runner().spec(std::move(args), limit);
  std::expected<platform::CommandOutput, agent_config::NpmRunError> out;
  if (package) {
    out = co_await agent_config::run_npm_global(std::move(spec), std::move(*package));
  } else {
    out = co_await agent_config::run_npm(std::move(spec));
  }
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
  std::vector<std::string> args{"list", "-g", name, "--depth=0", "--json", "--long"};
  auto out = co_await run(std::move(args), options_.query_time_limit);
  if (!out) co_return std::unexpected(out.error());
  // npm exits non-zero for a package it does not list; the JSON answer says so either way.
  const std::string answer = out->stdout_text();
  auto status = parse_npm_list_json(name, answer);
  if (!status) co_return NpmToolStatus{name, std::nullopt, false};
  // npm lists a package by its package.json: an installation killed half-way is listed too.
  if (auto place = listed_place(name, answer)) {
    if (auto missing = missing_bin_entries(place->package_dir, place->bin_dir); !missing.empty()) {
      SPDLOG_WARN("Tool {} is incomplete, its commands are missing: {}", name, fmt::join(missing, ", "));
      co_return NpmToolStatus{name, std::nullopt, false};
    }
  }
  SPDLOG_INFO("Tool {} is installed: {}", name,
               status->version);
  co_return std::move(*status);
}

asio::awaitable<std::expected<NpmToolStatus, ToolInstallError>> NpmToolManager::install_npm_tool(
    std::string name) const {
  if (!is_valid_npm_package_name(name)) co_return std::unexpected(ToolInstallError::not_found(name));
  SPDLOG_INFO("Installing npm tool: {} (registry: {})", name, shared_types::mask_url_credentials(options_.registry));
  auto args = runner().with_registry(agent_config::global_npm_args("install", name));
  auto out = co_await run(std::move(args), options_.install_time_limit, name);
  if (!out) co_return std::unexpected(out.error());
  if (!out->success()) {
    auto err = shared_types::mask_text(out->stderr_shown());
    SPDLOG_WARN("Failed to install {}: {}", name, err);
    co_return std::unexpected(failure_of(err));
  }
  // npm exits 0 after files it could not write (a full disk): the package is short of them.
  if (auto unpack = agent_config::npm_unpack_failure(out->stderr_bytes); !unpack.empty()) {
    SPDLOG_WARN("Failed to install {}: {}", name, unpack);
    co_return std::unexpected(failure_of(unpack));
  }
  SPDLOG_INFO("Successfully installed: {}", name);
  co_return co_await npm_tool_version(std::move(name));
}

asio::awaitable<std::expected<void, ToolInstallError>> NpmToolManager::uninstall_npm_tool(
    std::string name) const {
  if (!is_valid_npm_package_name(name)) co_return std::unexpected(ToolInstallError::not_found(name));
  SPDLOG_INFO("Uninstalling npm tool: {}", name);
  auto out = co_await run(agent_config::global_npm_args("uninstall", name), options_.install_time_limit, name);
  if (!out) co_return std::unexpected(out.error());
  if (!out->success()) co_return std::unexpected(failure_of(shared_types::mask_text(out->stderr_shown())));
  co_return std::expected<void, ToolInstallError>{};
}

}  // namespace brelm::brelm_agent_core::dependencies
