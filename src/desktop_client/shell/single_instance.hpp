#pragma once
// One running program per data folder. The first start holds a lock file where its data lives and
// listens on a Unix socket in its private runtime folder, whose path it writes into the lock file;
// a later start finds the lock taken, asks the first to show its window through that socket and
// ends.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace brelm::desktop_client::shell {

class SingleInstance {
 public:
  SingleInstance(SingleInstance&&) noexcept;
  SingleInstance& operator=(SingleInstance&&) = delete;
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  ~SingleInstance();

  // The lock in `lock_dir`, the socket in `socket_dir`; both must be private to the user (they are
  // created 0700 when missing). Errors are texts.
  static std::expected<SingleInstance, std::string> acquire(const std::filesystem::path& lock_dir,
                                                            const std::filesystem::path& socket_dir);
  static std::expected<SingleInstance, std::string> acquire(const std::filesystem::path& dir) {
    return acquire(dir, dir);
  }

  // True for the first instance; false when another instance holds the lock.
  bool primary() const { return listen_fd_ >= 0; }
  // The listening socket, for a readiness watch of the event loop (primary only).
  int listen_fd() const { return listen_fd_; }
  // Primary: accepts waiting connections without blocking and returns their messages.
  std::vector<std::string> take_messages();
  // Secondary: hands `message` ("show") to the first instance and waits for its answer.
  std::expected<void, std::string> notify(const std::string& message) const;

 private:
  SingleInstance(std::filesystem::path socket, int lock_fd, int listen_fd)
      : socket_(std::move(socket)), lock_fd_(lock_fd), listen_fd_(listen_fd) {}
  // The socket named in the lock file by its holder (secondary).
  std::filesystem::path holder_socket() const;
  std::filesystem::path socket_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
};

}  // namespace brelm::desktop_client::shell
