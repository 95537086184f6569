#pragma once
// Snapshots of the process environment: capture() takes one, and the code below the entry point
// reads the snapshot it is handed, never getenv (nor, worse, setenv once threads run). What the
// program itself sets for the children it starts (the search path, the runtime's folders, the
// agent's and the tools' paths) goes into the process overlay, which every later capture() sees;
// only the start of the program and a (re)start of the services write it, before the children
// that need it start (CONTRIBUTING.md lists the writers; the build.house_rules test keeps the list).
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelm::platform {

// Separator of directory lists such as PATH.
inline constexpr char kPathListSeparator = ':';

class Environment {
 public:
  Environment() = default;
  explicit Environment(std::map<std::string, std::string> vars);
  Environment(std::initializer_list<std::pair<const std::string, std::string>> vars)
      : vars_(vars) {}

  // The current process environment. Entries without '=' are skipped; a repeated name keeps its
  // first value, as getenv would return it. Values set with set_process_variable win.
  static Environment capture();

  // Sets a variable for every later capture() (and so for every child started afterwards),
  // without touching the C environment: setenv is unsafe once threads run.
  static void set_process_variable(std::string name, std::string value);

  std::optional<std::string> get(std::string_view name) const;
  // Present and not empty.
  std::optional<std::string> get_non_empty(std::string_view name) const;
  bool contains(std::string_view name) const;
  void set(std::string name, std::string value);
  void unset(std::string_view name);

  const std::map<std::string, std::string>& vars() const { return vars_; }

  friend bool operator==(const Environment&, const Environment&) = default;

 private:
  std::map<std::string, std::string> vars_;
};

// How split_path_list cuts a list: at `separator` (';' for a Windows list); with `trim`, each piece
// trimmed of white space first; with `dedupe`, a piece equal to one already kept is dropped.
struct PathListSplit {
  char separator = kPathListSeparator;
  bool trim = false;
  bool dedupe = false;
};
// Splits a directory list; empty entries are dropped, order is kept.
std::vector<std::string> split_path_list(std::string_view list, PathListSplit how = {});
// Joins directories with kPathListSeparator.
std::string join_path_list(const std::vector<std::string>& dirs);

}  // namespace brelm::platform
