#pragma once
// Whether the machine is ready for the services: their ports free, the working folders writable,
// Node.js, uv and the MCP proxy present. Each check gives one record; none is repaired here.
#include <platform/environment.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brelm::brelm_agent_core::preflight {

enum class PreflightStatus { Pass, Warn, Fail };
enum class PreflightCategory { Dependency, Network, Directory, Permission };

struct PreflightCheck {
  std::string id;
  std::string name;
  PreflightCategory category = PreflightCategory::Dependency;
  PreflightStatus status = PreflightStatus::Pass;
  std::string message;
  std::optional<std::string> fix_hint;
  bool auto_fixable = false;
};

struct PreflightResult {
  bool passed = true;  // no check failed (warnings do not count)
  std::vector<PreflightCheck> checks;
};

struct FixResult {
  std::string id;
  bool success = false;
  std::string message;
};

struct PortToCheck {
  std::string label;
  std::uint16_t port = 0;
};
struct DirToCheck {
  std::string label;
  std::filesystem::path path;
};

struct PreflightConfig {
  std::vector<PortToCheck> ports;
  std::vector<DirToCheck> dirs;
  bool check_dependencies = true;
};

// Ports, then folders (a missing one is created), then the three programs, in that order.
// `env` gives the home folder and the search path of the program lookup.
PreflightResult run_preflight(const PreflightConfig& config, const platform::Environment& env);

PreflightCheck check_port(const PortToCheck& port);
PreflightCheck check_dir(const DirToCheck& dir);
std::vector<PreflightCheck> check_dependencies(const platform::Environment& env);

// What each identifier needs of the user; nothing is changed.
std::vector<FixResult> fix_checks(const std::vector<std::string>& ids);

// The records keep their keys in the order the page reads them.
nlohmann::ordered_json to_json(const PreflightCheck& c);
nlohmann::ordered_json to_json(const PreflightResult& r);
nlohmann::ordered_json to_json(const FixResult& f);

}  // namespace brelm::brelm_agent_core::preflight
