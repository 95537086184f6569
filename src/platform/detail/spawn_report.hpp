#pragma once
// What passes between the spawner, a started child and the process guard (linux/guard): the
// report a child that could not start writes back before it exits, and the guard's arguments.
// Plain data only: the guard is a program of its own and links nothing of ours.

#include <csignal>

namespace brelm::platform::detail {

// Where a child failed before its program ran.
enum class SpawnStage : int { kSignals = 1, kGroup, kDeathSignal, kStdio, kCwd, kExec, kGuard };

// Written to the report pipe by a child that could not start; the pipe closes unwritten once the
// program runs.
struct SpawnReport {
  int stage;
  int err;
};

// The guard's parent-death signal: it tells the guard that the program that started it is gone.
inline constexpr int kGuardDeathSignal = SIGUSR2;

// The descriptor on which the guard receives the report pipe.
inline constexpr int kGuardReportFd = 3;

// The guard's command line: GUARD PARENT_PID REPORT_FD PROGRAM_PATH ARGV0 [ARGS...]
inline constexpr int kGuardFixedArgs = 4;  // GUARD PARENT_PID REPORT_FD PROGRAM_PATH

}  // namespace brelm::platform::detail
