#pragma once
// Runs a piece of a test as an ordinary user, where root (as CI runs) would read any file: the
// test's own user when that is not root; otherwise a thread of its own that gives up root for
// nobody (65534) first. Only that thread's credentials change (the system calls themselves: the C
// library's wrappers would change every thread's), so the rest of the test process stays root,
// and nothing is forked: a fork of a process with threads may make nothing but system calls
// before an exec. A thread the piece starts is nobody's too; work it hands to a thread that was
// there before runs as root, and the process's environment is every thread's.
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace brelm::test {

inline constexpr uid_t kNobody = 65534;

// The piece's answer; nothing when the thread could not become nobody or the piece threw.
inline std::optional<std::string> as_ordinary_user(const std::function<std::string()>& piece) {
  if (::geteuid() != 0) return piece();
  std::optional<std::string> answer;
  std::thread nobody([&] {
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, kNobody, kNobody, kNobody) != 0 ||
        ::syscall(SYS_setresuid, kNobody, kNobody, kNobody) != 0) {
      return;
    }
    try {
      answer = piece();
    } catch (...) {
      answer.reset();
    }
  });
  nobody.join();
  return answer;
}

}  // namespace brelm::test
