#pragma once
// Starting a child that only sets itself up and execs, for the spawner and the process guard.
// Header only: the guard is a program of its own and links nothing of ours.
//
// A fork copies the parent's page tables and makes every page it touches afterwards fault once
// to be copied; in a large multi-threaded parent (the runner, the desktop program) that is most
// of what a start costs, and more so in a virtual machine. The child here shares the parent's
// memory until its exec, as posix_spawn's does: the calling thread waits meanwhile, so the child
// may only make system calls on its own stack and end in execve or _exit. Sanitizer runtimes do
// not expect a second flow of control on their memory: sanitizer builds fork.

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstddef>

namespace brelm::platform::detail {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kChildSharesMemory = false;
#else
inline constexpr bool kChildSharesMemory = true;
#endif

// The child's own stack while it shares our memory. One per thread that starts children: the
// thread waits until its child has exec'd or exited, so one stack serves every start.
struct ChildStack {
  alignas(16) std::byte bytes[64 * 1024];
  void* top() { return bytes + sizeof bytes; }
};

// Runs `fn(arg)` in a new child process and returns its pid (-1 with errno on failure). `fn` must
// not return: it ends in execve or _exit.
inline pid_t start_child(int (*fn)(void*), void* arg, ChildStack& stack) {
  if constexpr (kChildSharesMemory) {
    return ::clone(fn, stack.top(), CLONE_VM | CLONE_VFORK | SIGCHLD, arg);
  } else {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(fn(arg));
    return pid;
  }
}

}  // namespace brelm::platform::detail
