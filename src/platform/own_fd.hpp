#pragma once
// An open descriptor with one owner, closed when it goes: every descriptor the program opens
// outside Asio's own objects is held in one of these.
#include <filesystem>

#include <sys/types.h>

namespace brelm::platform {

class OwnFd {
 public:
  OwnFd() = default;
  explicit OwnFd(int fd) : fd_(fd) {}
  OwnFd(OwnFd&& o) noexcept : fd_(o.release()) {}
  OwnFd& operator=(OwnFd&& o) noexcept;
  OwnFd(const OwnFd&) = delete;
  OwnFd& operator=(const OwnFd&) = delete;
  ~OwnFd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Hands the descriptor to a new owner (an Asio object, a child's standard stream).
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor now (nothing when there is none).
  void reset() { *this = OwnFd(); }

 private:
  int fd_ = -1;
};

// Opens `path` with `flags` | O_CLOEXEC, made with `mode` when `flags` may create it: a folder to
// lock or sync, a lock file, a file written as it streams in. Files read or written whole go
// through own_file.hpp instead. An empty owner, with errno set, when it cannot be opened.
OwnFd open_fd(const std::filesystem::path& path, int flags, mode_t mode = 0);

}  // namespace brelm::platform
