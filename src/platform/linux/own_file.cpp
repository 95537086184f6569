#include <platform/own_file.hpp>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brelm::platform {

namespace fs = std::filesystem;

namespace {

using Kind = OwnFileError::Kind;

OwnFileError system_error(int err) { return OwnFileError{Kind::System, std::strerror(err)}; }

OwnFileError too_large(std::uint64_t max_bytes) {
  return OwnFileError{Kind::TooLarge, fmt::format("超过 {} 字节", max_bytes)};
}

// Reads from the current offset to the end, at most `limit` bytes; more is an error.
std::expected<std::string, OwnFileError> read_rest(int fd, std::uint64_t limit, std::uint64_t expected_size) {
  std::string text;
  text.reserve(static_cast<std::size_t>(std::min(expected_size, limit)));
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > limit) return std::unexpected(too_large(limit));  // grew while being read
  }
  return text;
}

// Gives the open file the access and modification times of `st`; false with errno set when not.
bool set_times(int fd, const struct stat& st) {
  const std::array<timespec, 2> times{st.st_atim, st.st_mtim};
  return ::futimens(fd, times.data()) == 0;
}

}  // namespace

std::expected<std::optional<OwnFd>, OwnFileError> open_own_file(const fs::path& file, int flags,
                                                                std::uint64_t max_bytes, mode_t mode) {
  // O_TRUNC only after the checks below: truncating at the open would empty a file that another
  // name (a hard link from a user file) leads to before its link count is seen.
  const bool truncate = (flags & O_TRUNC) != 0;
  const bool writes = (flags & O_ACCMODE) != O_RDONLY || truncate;
  // O_NONBLOCK: opening a FIFO never waits for its other end; a regular file ignores it.
  OwnFd fd(::open(file.c_str(), (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ENOENT && (flags & O_CREAT) == 0) return std::optional<OwnFd>();
    if (err == ELOOP) return std::unexpected(OwnFileError{Kind::SymbolicLink, "是符号链接"});
    // A FIFO opened for writing with no reader, a socket, a device without a driver.
    if (err == ENXIO || err == EOPNOTSUPP) return std::unexpected(OwnFileError{Kind::NotRegular, "不是普通文件"});
    if (err == EISDIR) return std::unexpected(OwnFileError{Kind::Directory, "是文件夹"});
    if (err == EACCES) {
      // Refused by the file's own mode (a chmod 000, a file a sudo run left) rather than by the
      // folder: what stands there is unfit, and a caller may move it aside.
      struct stat st {};
      if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        if (st.st_uid != ::geteuid()) return std::unexpected(OwnFileError{Kind::OtherOwner, "属于其他用户"});
        return std::unexpected(OwnFileError{Kind::NoAccess, fmt::format("没有读写权限（权限 {:03o}）", st.st_mode & 0777)});
      }
    }
    return std::unexpected(system_error(err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(system_error(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(OwnFileError{Kind::Directory, "是文件夹"});
  if (!S_ISREG(st.st_mode)) return std::unexpected(OwnFileError{Kind::NotRegular, "不是普通文件"});
  if (st.st_uid != ::geteuid()) return std::unexpected(OwnFileError{Kind::OtherOwner, "属于其他用户"});
  if (writes && st.st_nlink > 1) return std::unexpected(OwnFileError{Kind::HardLink, "有多个硬链接"});
  if (truncate) {
    if (::ftruncate(fd.get(), 0) != 0) return std::unexpected(system_error(errno));
  } else if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return std::unexpected(too_large(max_bytes));
  }
  return std::optional<OwnFd>(std::move(fd));
}

std::expected<std::optional<FileTail>, OwnFileError> read_own_file_tail(const fs::path& file,
                                                                        std::uint64_t tail_bytes) {
  auto fd = open_own_file(file, O_RDONLY, UINT64_MAX);
  if (!fd) return std::unexpected(std::move(fd.error()));
  if (!*fd) return std::optional<FileTail>();
  const int raw = (*fd)->get();
  struct stat st {};
  if (::fstat(raw, &st) != 0) return std::unexpected(system_error(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t start = size > tail_bytes ? size - tail_bytes : 0;
  if (::lseek(raw, static_cast<off_t>(start), SEEK_SET) < 0) return std::unexpected(system_error(errno));
  std::string text;
  text.resize(static_cast<std::size_t>(size - start));
  std::size_t got = 0;
  // Lines appended meanwhile are left for the next read: only what was there at the start counts.
  while (got < text.size()) {
    const ssize_t n = ::read(raw, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(system_error(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return std::optional<FileTail>(FileTail{std::move(text), start == 0});
}

namespace {

OwnFileError fd_kind_error(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return OwnFileError{Kind::Directory, "是文件夹"};
  return OwnFileError{Kind::NotRegular, "不是普通文件"};
}

// A file of the user's or another program's: the final link is followed, but what it leads to is
// looked at (an O_PATH descriptor opens nothing) before it is opened, so a link to a device or a
// FIFO is refused without touching it. Checked again on the opened descriptor: the same file.
std::expected<std::optional<OwnFd>, OwnFileError> open_user_file(const fs::path& file, std::uint64_t max_bytes) {
  OwnFd path_fd(::open(file.c_str(), O_PATH | O_CLOEXEC));
  if (path_fd.get() < 0) {
    const int err = errno;
    if (err == ENOENT) return std::optional<OwnFd>();
    if (err == ELOOP) return std::unexpected(OwnFileError{Kind::SymbolicLink, "是符号链接"});
    return std::unexpected(system_error(err));
  }
  struct stat seen {};
  if (::fstat(path_fd.get(), &seen) != 0) return std::unexpected(system_error(errno));
  if (!S_ISREG(seen.st_mode)) return std::unexpected(fd_kind_error(seen));
  if (static_cast<std::uint64_t>(seen.st_size) > max_bytes) return std::unexpected(too_large(max_bytes));
  OwnFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ENOENT) return std::optional<OwnFd>();
    return std::unexpected(system_error(err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(system_error(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(fd_kind_error(st));
  if (st.st_dev != seen.st_dev || st.st_ino != seen.st_ino) {
    return std::unexpected(OwnFileError{Kind::System, "打开时被替换"});
  }
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return std::unexpected(too_large(max_bytes));
  return std::optional<OwnFd>(std::move(fd));
}

// A file that only we or root could have written, checked on the open descriptor: what is
// checked is what is read.
std::expected<std::optional<OwnFd>, OwnFileError> open_trusted_file(const fs::path& file, std::uint64_t max_bytes) {
  OwnFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ENOENT) return std::optional<OwnFd>();
    if (err == ELOOP) return std::unexpected(OwnFileError{Kind::SymbolicLink, "a symbolic link"});
    return std::unexpected(system_error(err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(system_error(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(OwnFileError{Kind::NotRegular, "not a regular file"});
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return std::unexpected(OwnFileError{Kind::OtherOwner, fmt::format("owned by user {}, neither us nor root", st.st_uid)});
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::unexpected(OwnFileError{Kind::OthersCanWrite, "writable by group or others"});
  }
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return std::unexpected(OwnFileError{Kind::TooLarge, fmt::format("larger than {} KiB", max_bytes / 1024)});
  }
  return std::optional<OwnFd>(std::move(fd));
}

// Any owner's regular file, opened without following a final link or waiting: a device is opened
// (without waiting) only to be refused.
std::expected<std::optional<OwnFd>, OwnFileError> open_confined_file(const fs::path& file, std::uint64_t max_bytes) {
  OwnFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ENOENT) return std::optional<OwnFd>();
    if (err == ELOOP) return std::unexpected(OwnFileError{Kind::SymbolicLink, "a symbolic link"});
    // A socket cannot be opened at all (ENXIO): it is no regular file either, whatever open said.
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return std::unexpected(OwnFileError{Kind::NotRegular, "not a regular file"});
    }
    return std::unexpected(system_error(err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(system_error(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(OwnFileError{Kind::NotRegular, "not a regular file"});
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return std::unexpected(OwnFileError{Kind::TooLarge, fmt::format("larger than {} bytes", max_bytes)});
  }
  return std::optional<OwnFd>(std::move(fd));
}

std::expected<std::optional<OwnFd>, OwnFileError> open_for_read(const fs::path& file, std::uint64_t max_bytes,
                                                                 FileOrigin origin) {
  switch (origin) {
    case FileOrigin::Own: return open_own_file(file, O_RDONLY, max_bytes);
    case FileOrigin::User: return open_user_file(file, max_bytes);
    case FileOrigin::Trusted: return open_trusted_file(file, max_bytes);
    case FileOrigin::Confined: return open_confined_file(file, max_bytes);
  }
  return std::unexpected(system_error(EINVAL));
}

}  // namespace

std::expected<std::optional<std::string>, OwnFileError> read_file(const fs::path& file, std::uint64_t max_bytes,
                                                                  FileOrigin origin) {
  auto fd = open_for_read(file, max_bytes, origin);
  if (!fd) return std::unexpected(std::move(fd.error()));
  if (!*fd) return std::optional<std::string>();
  struct stat st {};
  const std::uint64_t size = ::fstat((*fd)->get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  auto text = read_rest((*fd)->get(), max_bytes, size);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

std::expected<std::optional<std::string>, OwnFileError> read_own_file(const fs::path& file, std::uint64_t max_bytes) {
  return read_file(file, max_bytes, FileOrigin::Own);
}

std::expected<std::optional<std::string>, OwnFileError> read_file_head(const fs::path& file, std::uint64_t head_bytes,
                                                                       FileOrigin origin) {
  auto fd = open_for_read(file, UINT64_MAX, origin);
  if (!fd) return std::unexpected(std::move(fd.error()));
  if (!*fd) return std::optional<std::string>();
  std::string text(static_cast<std::size_t>(std::min<std::uint64_t>(head_bytes, 1 << 20)), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read((*fd)->get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(system_error(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return std::optional<std::string>(std::move(text));
}

std::expected<OwnFd, OwnFileError> create_new_file(const fs::path& file, mode_t mode) {
  OwnFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
  if (fd.get() < 0) {
    const int err = errno;
    // O_EXCL: a link there, even a dangling one, is EEXIST; never followed.
    if (err == EISDIR) return std::unexpected(OwnFileError{Kind::Directory, "是文件夹"});
    return std::unexpected(system_error(err));
  }
  return fd;
}

std::expected<void, CopyFileError> copy_regular_file(const fs::path& from, const fs::path& to, mode_t mode,
                                                     FileTimes times) {
  const auto failed = [](const fs::path& file, int err) { return std::unexpected(CopyFileError{file, err}); };
  OwnFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (in.get() < 0 || ::fstat(in.get(), &st) != 0) return failed(from, errno);
  if (!S_ISREG(st.st_mode)) return failed(from, EINVAL);
  OwnFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
  if (out.get() < 0) return failed(to, errno);
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(from, errno);
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      const ssize_t put = ::write(out.get(), buf + at, static_cast<std::size_t>(n - at));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return failed(to, put < 0 ? errno : EIO);
      at += put;
    }
  }
  if (::fchmod(out.get(), mode & 07777) != 0) return failed(to, errno);
  // The times seen before the read: reading may move the source's access time.
  if (times == FileTimes::Kept && !set_times(out.get(), st)) return failed(to, errno);
  // A write the disk could not take may show only at the close (a full NFS or FUSE mount).
  if (::close(out.release()) != 0) return failed(to, errno);
  return {};
}

std::expected<void, std::string> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
    if (n == 0) return std::unexpected(std::string(std::strerror(EIO)));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, ReplaceFileError> replace_file(const fs::path& target, std::string_view content,
                                                   const ReplaceFileOptions& options) {
  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  // The times to keep, seen before anything is made in the folder.
  const bool keep = options.times == FileTimes::Kept;
  struct stat was {}, folder {};
  const bool had = keep && ::lstat(target.c_str(), &was) == 0;
  const bool had_folder = keep && ::lstat(dir.c_str(), &folder) == 0;
  std::string tmpl = (dir / (target.filename().string() + ".tmp-XXXXXX")).string();
  // mkostemp opens with O_CREAT | O_EXCL: a name already taken (a planted link) is passed over.
  OwnFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    return std::unexpected(ReplaceFileError{fmt::format("{}: {}", dir.string(), std::strerror(err)), err, true});
  }
  auto fail = [&](int err, std::string_view why) {
    ::unlink(tmpl.c_str());
    return std::unexpected(ReplaceFileError{fmt::format("{}: {}", target.string(), why), err});
  };
  auto fail_errno = [&] {
    const int err = errno;
    return fail(err, std::strerror(err));
  };
  errno = 0;
  if (auto wrote = write_all(fd.get(), content); !wrote) {
    const int err = errno != 0 ? errno : EIO;  // a write of nothing leaves errno alone
    return fail(err, wrote.error());
  }
  if (::fchmod(fd.get(), options.mode) != 0) return fail_errno();
  if (had && !set_times(fd.get(), was)) return fail_errno();
  if (options.sync && ::fsync(fd.get()) != 0) return fail_errno();
  if (::close(fd.release()) != 0) return fail_errno();
  if (!options.only_new) {
    if (::rename(tmpl.c_str(), target.c_str()) != 0) return fail_errno();
  } else if (::renameat2(AT_FDCWD, tmpl.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    // A file system without the flag (NFS, some FUSE mounts): a link is made only where nothing is.
    if (errno != EINVAL || ::link(tmpl.c_str(), target.c_str()) != 0) return fail_errno();
    ::unlink(tmpl.c_str());
  }
  // The rename itself must reach the disk too.
  if (options.sync) {
    if (OwnFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dfd.get() >= 0) ::fsync(dfd.get());
  }
  // Last: the rename changed the folder's times.
  if (had_folder) {
    const std::array<timespec, 2> kept{folder.st_atim, folder.st_mtim};
    if (::utimensat(AT_FDCWD, dir.c_str(), kept.data(), AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      return std::unexpected(ReplaceFileError{fmt::format("{}: {}", dir.string(), std::strerror(err)), err});
    }
  }
  return {};
}

std::expected<fs::path, std::string> set_aside(const fs::path& file) {
  const std::string stamp = fmt::format(".unreadable-{:%Y%m%dT%H%M%S}Z", fmt::gmtime(std::time(nullptr)));
  // Never over an earlier set-aside file of the same second: that one may hold the sign-in key.
  for (int n = 0; n < 100; ++n) {
    auto aside = file;
    aside += n == 0 ? stamp : fmt::format("{}-{}", stamp, n);
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno != EEXIST) return std::unexpected(std::string(std::strerror(errno)));
  }
  return std::unexpected(std::string(std::strerror(EEXIST)));
}

}  // namespace brelm::platform
