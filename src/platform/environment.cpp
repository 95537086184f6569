/*
 * Builds environment snapshots from a process-wide overlay and the C environ array, and splits and
 * joins directory lists. set_process_variable writes the overlay under its own mutex. capture()
 * copies the overlay before it reads environ, so an overlay value wins: emplace never replaces a
 * name already present. An Environment object itself has no lock.
 */
#include <platform/environment.hpp>

#include <platform/text.hpp>

#include <algorithm>

#include <mutex>

#include <unistd.h>

#include <string.h>

extern char** environ;

namespace brelm::platform {

Environment::Environment(std::map<std::string, std::string> vars) : vars_(std::move(vars)) {}

namespace {

struct ProcessOverlay {
  std::mutex mu;
  std::map<std::string, std::string> vars;
};

ProcessOverlay& process_overlay() {
  // It is never freed, so a capture() or set_process_variable during static destruction still
  // finds it.
  static auto* overlay = new ProcessOverlay();  // lives until the process ends
  return *overlay;
}

}  // namespace

void Environment::set_process_variable(std::string name, std::string value) {
  auto& overlay = process_overlay();
  std::lock_guard lock(overlay.mu);
  overlay.vars.insert_or_assign(std::move(name), std::move(value));
}

Environment Environment::capture() {
  std::map<std::string, std::string> vars;
  {
    auto& overlay = process_overlay();
    std::lock_guard lock(overlay.mu);
    vars = overlay.vars;
  }
  // emplace keeps the first value a name gets, so an overlay entry beats environ, and an earlier
  // environ entry beats a later duplicate.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    // An entry such as "=x" has an empty name and is skipped, as is one with no '='.
    if (eq == std::string_view::npos || eq == 0) continue;
    vars.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return Environment(std::move(vars));
}

std::optional<std::string> Environment::get(std::string_view name) const {
  auto it = vars_.find(std::string(name));
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Environment::get_non_empty(std::string_view name) const {
  auto v = get(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

bool Environment::contains(std::string_view name) const {
  return vars_.contains(std::string(name));
}

void Environment::set(std::string name, std::string value) {
  vars_.insert_or_assign(std::move(name), std::move(value));
}

void Environment::unset(std::string_view name) { vars_.erase(std::string(name)); }

std::vector<std::string> split_path_list(std::string_view list, PathListSplit how) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The loop runs once past the last separator so that the trailing piece is seen: "a::b:" gives
  // "a", "", "b", "", and dropping the empty ones leaves {"a","b"}. An empty list yields one empty
  // piece and so nothing.
  while (start <= list.size()) {
    auto end = list.find(how.separator, start);
    if (end == std::string_view::npos) end = list.size();
    auto piece = list.substr(start, end - start);
    if (how.trim) piece = trim(piece);
    // Dedupe compares pieces after trimming, with a linear search of those already kept.
    if (!piece.empty() && (!how.dedupe || std::find(out.begin(), out.end(), piece) == out.end())) {
      out.emplace_back(piece);
    }
    start = end + 1;
  }
  return out;
}

std::string join_path_list(const std::vector<std::string>& dirs) {
  std::string out;
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    if (i) out += kPathListSeparator;
    out += dirs[i];
  }
  return out;
}

}  // namespace brelm::platform
