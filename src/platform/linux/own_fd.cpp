#include <platform/own_fd.hpp>

#include <unistd.h>

namespace brelm::platform {

OwnFd& OwnFd::operator=(OwnFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

OwnFd::~OwnFd() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace brelm::platform
