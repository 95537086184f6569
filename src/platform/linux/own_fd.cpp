/*
 * Owns a descriptor, closing the held one on move-assignment or destruction; open_fd always adds
 * O_CLOEXEC.
 */
#include <platform/own_fd.hpp>

#include <fcntl.h>
#include <unistd.h>

namespace brelm::platform {

OwnFd& OwnFd::operator=(OwnFd&& o) noexcept {
  if (this != &o) {
    // Negative means empty: nothing to close.
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

OwnFd::~OwnFd() {
  if (fd_ >= 0) ::close(fd_);
}

OwnFd open_fd(const std::filesystem::path& path, int flags, mode_t mode) {
  return OwnFd(::open(path.c_str(), flags | O_CLOEXEC, mode));
}

}  // namespace brelm::platform
