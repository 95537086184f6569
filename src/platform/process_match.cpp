/*
 * Decides whether a process-table entry runs a named program. It matches by executable name or by
 * argv[0]'s final component. For a node, bun, deno or python interpreter, it also matches by the
 * script it was given.
 */
#include <platform/process_table.hpp>
#include <platform/text.hpp>

#include <array>

namespace brelm::platform {

bool is_script_interpreter(std::string_view exe) {
  if (exe == "node" || exe == "nodejs" || exe == "bun" || exe == "deno") return true;
  // python, python3, python3.11 ...
  if (exe.starts_with("python")) {
    // The first six characters are "python". The rest must be only digits and dots, so
    // "python3.11" matches and "pythonw" does not.
    auto rest = exe.substr(6);
    for (char c : rest) {
      if ((c < '0' || c > '9') && c != '.') return false;
    }
    return true;
  }
  return false;
}

std::optional<std::string_view> interpreted_script(const ProcessEntry& entry) {
  bool interpreted = is_script_interpreter(entry.exe_name) ||
                     (!entry.argv.empty() && is_script_interpreter(final_component(entry.argv[0])));
  if (!interpreted) return std::nullopt;
  // Starts after argv[0] and returns the first argument not starting with '-'.
  for (std::size_t i = 1; i < entry.argv.size(); ++i) {
    std::string_view arg = entry.argv[i];
    if (arg.starts_with('-')) continue;  // interpreter options come before the script
    return arg;  // only the script itself counts, not the arguments it is given
  }
  return std::nullopt;
}

bool runs_program(const ProcessEntry& entry, std::string_view name) {
  if (name.empty()) return false;
  if (entry.exe_name == name) return true;
  if (!entry.argv.empty() && final_component(entry.argv[0]) == name) return true;

  auto arg = interpreted_script(entry);
  if (!arg) return false;
  auto script = final_component(*arg);
  if (script == name) return true;
  for (std::string_view ext : std::array<std::string_view, 4>{".js", ".mjs", ".cjs", ".py"}) {
    // The script may carry one of these extensions. For example, name "server" matches
    // "server.js": 9 == 6 + 3, with the right start and end.
    if (script.size() == name.size() + ext.size() && script.starts_with(name) && script.ends_with(ext)) return true;
  }
  return false;
}

}  // namespace brelm::platform
