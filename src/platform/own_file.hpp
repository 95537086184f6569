#pragma once
// Files in the program's own folders (stores, the instance lock, logs, PID files, records): any
// of the user's processes can leave something else under such a name (npm install scripts run in
// the data folder). Each is opened without following a link put in its place and without waiting
// for a writer or reader (a FIFO there would hold the thread for good), and used only when it is
// a regular file of the user's own within a size bound. Anything else is refused at once, in
// words, and the caller sets it aside or reports it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <sys/types.h>

namespace brelm::platform {

// Why what stands under a name is not used.
struct OwnFileError {
  enum class Kind {
    SymbolicLink,   // "是符号链接"
    NotRegular,     // "不是普通文件": a FIFO, a socket, a device
    Directory,      // "是文件夹"
    OtherOwner,     // "属于其他用户"
    TooLarge,       // "超过 N 字节"
    System,         // the operating system's own text
  };
  Kind kind = Kind::System;
  std::string reason;
  // Something other than a usable file of ours stands there: a caller may move it aside.
  bool unfit() const { return kind != Kind::System; }
};

// An open descriptor, closed when it goes.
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
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Opens `file` with `flags` (O_RDONLY, O_RDWR, O_WRONLY | O_APPEND, each optionally | O_CREAT,
// made with `mode`) plus O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, then checks on the
// open descriptor that it is a regular file of the effective user's of at most `max_bytes`. An
// absent file without O_CREAT gives nullopt.
std::expected<std::optional<OwnFd>, OwnFileError> open_own_file(const std::filesystem::path& file, int flags,
                                                                std::uint64_t max_bytes, mode_t mode = 0600);

// The whole of such a file, opened read-only; nullopt when absent. A file that grows past the
// bound while read is refused as too large.
std::expected<std::optional<std::string>, OwnFileError> read_own_file(const std::filesystem::path& file,
                                                                      std::uint64_t max_bytes);

// The last `tail_bytes` of such a file (all of it when smaller), without a bound on the file's
// own size; nullopt when absent. `whole` says whether the text begins at the file's start.
struct FileTail {
  std::string text;
  bool whole = true;
};
std::expected<std::optional<FileTail>, OwnFileError> read_own_file_tail(const std::filesystem::path& file,
                                                                        std::uint64_t tail_bytes);

// Moves what stands at `file` (whatever it is; a link itself, never what it leads to) to
// "<file>.unreadable-<UTC time>Z" in the same folder, and says where.
std::expected<std::filesystem::path, std::string> set_aside(const std::filesystem::path& file);

}  // namespace brelm::platform
