// brelm-process-guard: leads the process group of one started program and ends the whole group
// when the program that started it is gone, even when that one died by SIGKILL.
//
// The kernel's parent-death signal reaches direct children only: an agent started through a
// wrapper (`sh -c`, `npx`) leaves its own children running under init when its starter dies.
// The guard is the direct child instead. It starts the program in its group, waits, and:
//   - when the program ends, kills what is left of the group (as the starter would) and ends with
//     the program's status (its exit code or its signal), so the starter sees the program's end
//     as before;
//   - when its starter is gone (parent-death signal, or a changed parent seen on a slow check),
//     kills its whole group with SIGKILL, itself included.
// SIGTERM sent to the group reaches the program directly; the guard ignores it and waits for the
// program's end, so a graceful stop keeps its grace.
//
// Usage (by the spawner only): brelm-process-guard PARENT_PID REPORT_FD PROGRAM_PATH ARGV0 [ARGS...]
// A program that cannot be started is reported on REPORT_FD as the spawner's children report it;
// REPORT_FD is closed once the program runs.

#include <platform/detail/spawn_report.hpp>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <initializer_list>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using brelm::platform::detail::SpawnReport;
using brelm::platform::detail::SpawnStage;

void write_report(int fd, SpawnStage stage, int err) {
  SpawnReport r{static_cast<int>(stage), err};
  [[maybe_unused]] auto n = ::write(fd, &r, sizeof r);
}

[[noreturn]] void kill_group() {
  ::kill(-::getpgrp(), SIGKILL);
  ::_exit(137);  // not reached: the guard is in its group
}

// Kills what is left of the guard's group (the program's own children) but not the guard: the
// guard first moves to a group of a short-lived helper, then signals its old group as a whole,
// which no member can escape by forking. The starter kills the rest of the group when the guard
// ends anyway; doing it here first leaves nothing behind when the starter dies in between (its
// pipes close before it is gone, so the program may end of that before the guard can tell).
void kill_rest_of_group() {
  const pid_t group = ::getpgrp();
  const pid_t helper = ::fork();
  if (helper < 0) return;
  if (helper == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::setpgid(0, 0);
    for (;;) ::pause();
  }
  ::setpgid(helper, helper);  // from both sides, so the group exists before we join it
  if (::setpgid(0, helper) == 0) ::kill(-group, SIGKILL);
  ::kill(helper, SIGKILL);
  int st;
  while (::waitpid(helper, &st, 0) < 0 && errno == EINTR) {
  }
}

// Ends the guard the way the program ended.
[[noreturn]] void end_like(int status) {
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  const int sig = WTERMSIG(status);
  rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);  // the program already dumped its core, if any
  ::signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::kill(::getpid(), sig);
  ::_exit(128 + sig);  // a signal whose default is to be ignored
}

long parse_number(const char* text) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0') return -1;
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  // Everything the guard waits for is taken with sigtimedwait; nothing runs in a handler.
  sigset_t waited;
  sigemptyset(&waited);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT, brelm::platform::detail::kGuardDeathSignal}) {
    sigaddset(&waited, sig);
  }
  ::sigprocmask(SIG_BLOCK, &waited, nullptr);

  if (argc < brelm::platform::detail::kGuardFixedArgs + 1) return 127;
  const long parent = parse_number(argv[1]);
  const long report_number = parse_number(argv[2]);
  if (parent <= 0 || report_number < 0) return 127;
  const int report = static_cast<int>(report_number);
  const char* path = argv[3];
  char** program_argv = argv + 4;
  // Started by a starter that is already gone: start nothing.
  if (::getppid() != static_cast<pid_t>(parent)) return 127;
  ::fcntl(report, F_SETFD, FD_CLOEXEC);  // the program must not hold it open

  int inner[2];
  if (::pipe2(inner, O_CLOEXEC) != 0) {
    write_report(report, SpawnStage::kExec, errno);
    return 127;
  }
  const pid_t guard = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    write_report(report, SpawnStage::kExec, errno);
    return 127;
  }
  if (child == 0) {
    // The program dies with the guard too, should the guard itself be killed alone.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != guard) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) {
      write_report(inner[1], SpawnStage::kSignals, errno);
      ::_exit(127);
    }
    ::execve(path, program_argv, environ);
    write_report(inner[1], SpawnStage::kExec, errno);
    ::_exit(127);
  }
  ::close(inner[1]);
  SpawnReport failed{};
  ssize_t n;
  do {
    n = ::read(inner[0], &failed, sizeof failed);
  } while (n < 0 && errno == EINTR);
  ::close(inner[0]);
  if (n > 0) {
    write_report(report, static_cast<SpawnStage>(failed.stage), failed.err);
    int st;
    while (::waitpid(child, &st, 0) < 0 && errno == EINTR) {
    }
    return 127;
  }
  ::close(report);  // the program runs: the spawner's wait ends

  // The guard holds none of the program's streams: their ends are the program's alone.
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    if (null > 2) ::close(null);
  }

  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(child, &st, WNOHANG);
    if (r == child) {
      kill_rest_of_group();
      end_like(st);
    }
    if (r < 0 && errno == ECHILD) ::_exit(127);  // cannot happen: the program is our child
    if (::getppid() != static_cast<pid_t>(parent)) kill_group();
    // The parent-death signal wakes us at once; the one-second look at our parent is a backstop.
    timespec second{1, 0};
    siginfo_t info{};
    ::sigtimedwait(&waited, &info, &second);
  }
}
