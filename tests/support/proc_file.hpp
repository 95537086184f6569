#pragma once
// Whole-file reads of /proc entries for tests. A process may end while its entry is read, and
// then read(2) fails with ESRCH; libstdc++'s file buffer throws on that through an
// istreambuf_iterator, so the tests read with plain read(2) and take whatever came.

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace brelm::test {

// The entry's bytes; empty when it cannot be opened, what was read when it goes away midway.
inline std::string read_proc_file(const std::filesystem::path& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(fd);
  return out;
}

// Any file's bytes, read the same way; empty when it cannot be opened.
inline std::string read_whole_file(const std::filesystem::path& path) { return read_proc_file(path); }

}  // namespace brelm::test
