#pragma once
// A process as a test sees it in /proc: its state, parent and group, and whether it has ended.
//
// A zombie has ended: it runs nothing more and holds no memory, files or ports; only its parent's
// wait is still owed. So "ended" counts a zombie, and a test that waits for a process to end uses
// process_ended. process_reaped is the stricter rule for the one thing a zombie does say: that its
// parent has not collected it yet.
#include "proc_file.hpp"

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace brelm::test {

struct ProcessStat {
  char state = 0;  // 'R', 'S', 'D', ..., 'Z' (zombie), 'X' (dead)
  int ppid = 0;
  int pgrp = 0;
  bool ended() const { return state == 'Z' || state == 'X'; }
};

// The state, parent and group of `pid`; nothing once its entry is gone.
inline std::optional<ProcessStat> process_stat(int pid) {
  const std::string all = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  // The name in parentheses may hold anything, ')' included: the fields follow the last ')'.
  const auto close = all.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(all.substr(close + 1));
  ProcessStat s;
  if (!(rest >> s.state >> s.ppid >> s.pgrp)) return std::nullopt;
  return s;
}

// True once `pid` has ended: gone, or a zombie.
inline bool process_ended(int pid) {
  const auto s = process_stat(pid);
  return !s || s->ended();
}

// True once `pid` is gone from the table altogether: ended and collected by its parent. For a
// test whose point is that the program reaps its own child (a zombie left would last as long as
// the program); every other wait for an end uses process_ended.
inline bool process_reaped(int pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

// The processes in the table (ended ones included) whose stat satisfies `keep`.
template <class Keep>
std::vector<int> processes_where(Keep keep) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    if (auto s = process_stat(pid); s && keep(*s)) out.push_back(pid);
  }
  return out;
}

// The children of `pid` that still run.
inline std::vector<int> children_of(int pid) {
  return processes_where([pid](const ProcessStat& s) { return s.ppid == pid && !s.ended(); });
}

}  // namespace brelm::test
