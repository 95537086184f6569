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

// Sent by the spawner to ask the guard to end the program and every descendant now; the guard
// then ends the way the program did (by SIGKILL).
inline constexpr int kGuardEndSignal = SIGUSR1;

// The guard's modes. "wait": the program's end ends everything it left behind. "hand-over": a
// program that exits with status 0 has handed over to what it started (a daemon): the guard keeps
// those alive, and ends with status 0 once none is left; they still end with the starter, or when
// the spawner asks.
inline constexpr const char* kGuardModeWait = "wait";
inline constexpr const char* kGuardModeHandOver = "hand-over";

// The descriptor on which the guard receives the report pipe.
inline constexpr int kGuardReportFd = 3;

// The guard's command line: GUARD MODE PARENT_PID REPORT_FD PROGRAM_PATH ARGV0 [ARGS...]
inline constexpr int kGuardFixedArgs = 5;  // GUARD MODE PARENT_PID REPORT_FD PROGRAM_PATH

}  // namespace brelm::platform::detail
