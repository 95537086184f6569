// brelm-process-guard: leads the process group of one started program and ends every process the
// program started, wherever it went, when the program or the program that started the guard ends,
// even when the starter died by SIGKILL.
//
// The kernel's parent-death signal reaches direct children only: an agent started through a
// wrapper (`sh -c`, `npx`) leaves its own children running under init when its starter dies, and
// a child that moved to a group or session of its own (setsid, a daemon's double fork) escapes
// any signal to the group. The guard is the direct child instead, and a child subreaper: every
// descendant whose parent ends comes back to it rather than to init, so each one stays reachable
// through the parent chain that starts at the guard. It starts the program in its group, waits,
// and:
//   - when the program ends, ends every descendant and ends with the program's status (its exit
//     code or its signal), so the starter sees the program's end as before;
//   - in hand-over mode, a program that exits with status 0 has handed over to what it started:
//     the guard keeps those running and ends with status 0 once the last one is gone;
//   - when its starter is gone (parent-death signal, or a changed parent seen on a slow check),
//     or the starter asks (kGuardEndSignal), ends every descendant, then itself.
// SIGTERM sent to the group reaches the program directly; the guard passes it on to descendants
// outside its group and waits for the program's end, so a graceful stop keeps its grace.
//
// Usage (by the spawner only): brelm-process-guard MODE PARENT_PID REPORT_FD PROGRAM_PATH ARGV0 [ARGS...]
// A program that cannot be started is reported on REPORT_FD as the spawner's children report it;
// REPORT_FD is closed once the program runs.

#include <platform/detail/spawn_report.hpp>
#include <platform/detail/start_child.hpp>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <initializer_list>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using brelm::platform::detail::SpawnReport;
using brelm::platform::detail::SpawnStage;

void write_report(int fd, SpawnStage stage, int err) {
  SpawnReport r{static_cast<int>(stage), err};
  [[maybe_unused]] auto n = ::write(fd, &r, sizeof r);
}

long parse_number(const char* text) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0') return -1;
  return v;
}

struct ProcInfo {
  pid_t pid;
  pid_t ppid;
  pid_t pgrp;
  bool zombie;
};

// One line of /proc/PID/stat: "pid (comm) state ppid pgrp ...". The name may hold anything, so
// the fields are read after its last ')'.
bool read_stat(const char* pid_text, ProcInfo& out) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%s/stat", pid_text);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  char* close = std::strrchr(buf, ')');
  if (!close || close[1] != ' ') return false;
  char state = 0;
  long ppid = 0, pgrp = 0;
  if (std::sscanf(close + 2, "%c %ld %ld", &state, &ppid, &pgrp) != 3) return false;
  out.pid = static_cast<pid_t>(parse_number(pid_text));
  out.ppid = static_cast<pid_t>(ppid);
  out.pgrp = static_cast<pid_t>(pgrp);
  out.zombie = state == 'Z' || state == 'X';
  return out.pid > 0;
}

// Every process whose chain of parents leads to `root` (itself not included), from a look at
// every process on the machine.
std::vector<ProcInfo> descendants_by_scan(pid_t root) {
  std::vector<ProcInfo> all;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
      ProcInfo p{};
      if (read_stat(e->d_name, p)) all.push_back(p);
    }
    ::closedir(d);
  }
  std::vector<ProcInfo> found;
  std::vector<pid_t> frontier{root};
  while (!frontier.empty()) {
    const pid_t parent = frontier.back();
    frontier.pop_back();
    for (const auto& p : all) {
      if (p.ppid == parent && p.pid != root) {
        found.push_back(p);
        frontier.push_back(p.pid);
      }
    }
  }
  return found;
}

// Whether the kernel lists each thread's children ("/proc/PID/task/TID/children").
bool kernel_lists_children() {
  static const bool listed = [] {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task/%d/children", static_cast<int>(::getpid()),
                  static_cast<int>(::getpid()));
    return ::access(path, R_OK) == 0;
  }();
  return listed;
}

// Adds the children of every thread of `pid` to `out` (none when it is gone).
void add_children(pid_t pid, std::vector<pid_t>& out) {
  char path[sizeof(dirent::d_name) + 32];
  std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
  DIR* tasks = ::opendir(path);
  if (!tasks) return;
  std::vector<char> text;
  while (dirent* e = ::readdir(tasks)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    std::snprintf(path, sizeof path, "/proc/%d/task/%s/children", static_cast<int>(pid), e->d_name);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    text.clear();
    char buf[512];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.insert(text.end(), buf, buf + n);
    }
    ::close(fd);
    text.push_back('\0');
    for (const char* at = text.data();;) {
      char* end = nullptr;
      const long child = std::strtol(at, &end, 10);
      if (end == at) break;
      if (child > 0) out.push_back(static_cast<pid_t>(child));
      at = end;
    }
  }
  ::closedir(tasks);
}

// Every process whose chain of parents leads to `root` (itself not included). Walks down from
// `root` through the kernel's lists of children: a few reads per descendant instead of one per
// process on the machine. One that forks meanwhile, or whose parent ends meanwhile, may be
// missed: it comes back to the guard, and the caller's next round finds it.
std::vector<ProcInfo> descendants(pid_t root) {
  if (!kernel_lists_children()) return descendants_by_scan(root);
  std::vector<pid_t> pids;
  add_children(root, pids);
  std::vector<ProcInfo> found;
  for (std::size_t i = 0; i < pids.size(); ++i) {
    char text[24];
    std::snprintf(text, sizeof text, "%d", static_cast<int>(pids[i]));
    ProcInfo p{};
    if (!read_stat(text, p)) continue;  // ended and reaped meanwhile
    found.push_back(p);
    add_children(pids[i], pids);
  }
  return found;
}

struct Program {
  pid_t pid = 0;
  bool ended = false;
  int status = 0;
};

// Reaps every child that has ended (the program, and descendants that came back to us). False
// when no child is left at all: then no descendant is left either, since each one's chain of
// parents reaches the guard through a child of the guard.
bool reap(Program& program) {
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(-1, &st, WNOHANG);
    if (r > 0) {
      if (r == program.pid) {
        program.ended = true;
        program.status = st;
      }
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    return !(r < 0 && errno == ECHILD);
  }
}

void wait_for_child_signal(long nanoseconds) {
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  timespec pause{0, nanoseconds};
  siginfo_t info{};
  ::sigtimedwait(&chld, &info, &pause);
}

// Kills what is left of the guard's group but not the guard: the guard first moves to a group
// of a short-lived helper, then signals its old group as a whole, which no member can escape by
// forking.
void kill_rest_of_group() {
  const pid_t group = ::getpgrp();
  if (group != ::getpid()) return;  // done before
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

// Ends every descendant: the group first, then, round after round, every process whose parent
// chain leads here, until no child is left. A descendant that forks while this runs only adds a
// process that the next round finds (its parent dies, so it comes back to us); one stuck in the
// kernel is given up on after a bound.
void end_tree(Program& program) {
  if (!reap(program)) return;  // nothing is left to end
  kill_rest_of_group();
  const pid_t self = ::getpid();
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    for (const auto& p : descendants(self)) {
      if (!p.zombie) ::kill(p.pid, SIGKILL);
    }
    if (!reap(program)) return;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec > 10) return;
    wait_for_child_signal(20'000'000);
  }
}

// SIGTERM for the descendants the group signal did not reach.
void pass_on_term() {
  const pid_t group = ::getpgrp();
  for (const auto& p : descendants(::getpid())) {
    if (!p.zombie && p.pgrp != group) ::kill(p.pid, SIGTERM);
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

[[noreturn]] void end_all_and_die(Program& program) {
  end_tree(program);
  ::kill(::getpid(), SIGKILL);
  ::_exit(137);
}

struct ProgramStart {
  pid_t guard;
  int report_fd;
  const char* path;
  char** argv;
};

// Runs in the program's process before its exec, on the guard's memory: system calls only.
int start_program(void* arg) {
  const auto& start = *static_cast<const ProgramStart*>(arg);
  // The program dies with the guard too, should the guard itself be killed alone.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != start.guard) ::_exit(127);
  sigset_t none;
  sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) {
    write_report(start.report_fd, SpawnStage::kSignals, errno);
    ::_exit(127);
  }
  ::execve(start.path, start.argv, environ);
  write_report(start.report_fd, SpawnStage::kExec, errno);
  ::_exit(127);
}

}  // namespace

int main(int argc, char** argv) {
  namespace detail = brelm::platform::detail;
  // Everything the guard waits for is taken with sigtimedwait; nothing runs in a handler.
  sigset_t waited;
  sigemptyset(&waited);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT, detail::kGuardDeathSignal, detail::kGuardEndSignal}) {
    sigaddset(&waited, sig);
  }
  ::sigprocmask(SIG_BLOCK, &waited, nullptr);

  if (argc < detail::kGuardFixedArgs + 1) return 127;
  const bool hand_over = std::strcmp(argv[1], detail::kGuardModeHandOver) == 0;
  if (!hand_over && std::strcmp(argv[1], detail::kGuardModeWait) != 0) return 127;
  const long parent = parse_number(argv[2]);
  const long report_number = parse_number(argv[3]);
  if (parent <= 0 || report_number < 0) return 127;
  const int report = static_cast<int>(report_number);
  const char* path = argv[4];
  char** program_argv = argv + 5;
  // Started by a starter that is already gone: start nothing.
  if (::getppid() != static_cast<pid_t>(parent)) return 127;
  ::fcntl(report, F_SETFD, FD_CLOEXEC);  // the program must not hold it open
  // Orphaned descendants come back to the guard, not to init: none can slip out of reach.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    write_report(report, SpawnStage::kGuard, errno);
    return 127;
  }

  int inner[2];
  if (::pipe2(inner, O_CLOEXEC) != 0) {
    write_report(report, SpawnStage::kExec, errno);
    return 127;
  }
  ProgramStart start{::getpid(), inner[1], path, program_argv};
  static detail::ChildStack stack;
  Program program;
  program.pid = detail::start_child(start_program, &start, stack);
  if (program.pid < 0) {
    write_report(report, SpawnStage::kExec, errno);
    return 127;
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
    while (::waitpid(program.pid, &st, 0) < 0 && errno == EINTR) {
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

  // In hand-over mode an exit with status 0 hands over to what the program started.
  const auto hands_over = [&] {
    return hand_over && program.ended && WIFEXITED(program.status) && WEXITSTATUS(program.status) == 0;
  };
  bool handed_over = false;
  for (;;) {
    const bool children_left = reap(program);
    if (program.ended && !handed_over) {
      if (hands_over()) {
        handed_over = true;
      } else {
        end_tree(program);
        end_like(program.status);
      }
    }
    if (handed_over && !children_left) ::_exit(0);
    if (::getppid() != static_cast<pid_t>(parent)) end_all_and_die(program);
    // The parent-death signal wakes us at once; the one-second look at our parent is a backstop.
    timespec second{1, 0};
    siginfo_t info{};
    const int sig = ::sigtimedwait(&waited, &info, &second);
    if (sig == detail::kGuardDeathSignal) end_all_and_die(program);
    if (sig == detail::kGuardEndSignal) {
      end_tree(program);
      // The program was killed with the rest, unless it had ended before. One that had handed
      // over (perhaps only reaped just now, the end signal having come first) counts as killed
      // with its daemons.
      if (program.ended && !hands_over()) end_like(program.status);
      end_like(SIGKILL);
    }
    if (sig == SIGTERM) pass_on_term();
  }
}
