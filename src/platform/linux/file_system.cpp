#include <platform/file_system.hpp>
#include <platform/own_file.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace brelm::platform {

namespace {

std::expected<std::string, FileReadError> text_of(std::expected<std::optional<std::string>, OwnFileError> read) {
  using Kind = FileReadError::Kind;
  if (read && *read) return std::move(**read);
  if (read) return std::unexpected(FileReadError{Kind::NotFound, std::strerror(ENOENT)});
  Kind kind = Kind::Unreadable;
  switch (read.error().kind) {
    case OwnFileError::Kind::SymbolicLink: kind = Kind::SymbolicLink; break;
    case OwnFileError::Kind::NotRegular: kind = Kind::NotRegularFile; break;
    case OwnFileError::Kind::Directory: kind = Kind::IsDirectory; break;
    case OwnFileError::Kind::OtherOwner: kind = Kind::ForeignOwner; break;
    case OwnFileError::Kind::NoAccess: kind = Kind::Unreadable; break;
    case OwnFileError::Kind::HardLink: kind = Kind::Unreadable; break;  // never for a read
    case OwnFileError::Kind::TooLarge: kind = Kind::TooLarge; break;
    case OwnFileError::Kind::System: kind = Kind::Unreadable; break;
  }
  return std::unexpected(FileReadError{kind, std::move(read.error().reason)});
}

class RealFileSystem final : public FileSystem {
 public:
  bool exists(const std::string& path) const override {
    std::error_code ec;
    auto st = std::filesystem::symlink_status(path, ec);
    return !ec && st.type() != std::filesystem::file_type::not_found;
  }

  bool is_file(const std::string& path) const override {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
  }

  std::expected<std::string, FileReadError> read_text(const std::string& path) const override {
    return text_of(read_file(path, kMaxTextBytes, FileOrigin::User));
  }

  std::expected<std::string, FileReadError> read_head(const std::string& path, std::size_t head_bytes) const override {
    return text_of(read_file_head(path, head_bytes, FileOrigin::User));
  }

  std::expected<std::optional<std::string>, FileReadError> read_trusted_file(const std::string& path) const override {
    using Kind = FileReadError::Kind;
    // Opened without following a link and checked on the open descriptor: what is checked is
    // what is read.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
      if (errno == ENOENT) return std::optional<std::string>();
      if (errno == ELOOP) return std::unexpected(FileReadError{Kind::SymbolicLink, "a symbolic link"});
      return std::unexpected(FileReadError{Kind::Unreadable, std::strerror(errno)});
    }
    struct stat st {};
    constexpr off_t kLimit = 64 * 1024;  // an address file is one short line
    std::optional<FileReadError> refusal;
    if (::fstat(fd, &st) != 0) {
      refusal = FileReadError{Kind::Unreadable, std::strerror(errno)};
    } else if (!S_ISREG(st.st_mode)) {
      refusal = FileReadError{Kind::NotRegularFile, "not a regular file"};
    } else if (st.st_uid != ::geteuid() && st.st_uid != 0) {
      refusal = FileReadError{Kind::ForeignOwner,
                              "owned by user " + std::to_string(st.st_uid) + ", neither us nor root"};
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      refusal = FileReadError{Kind::OthersCanWrite, "writable by group or others"};
    } else if (st.st_size > kLimit) {
      refusal = FileReadError{Kind::TooLarge, "larger than 64 KiB"};
    }
    if (refusal) {
      ::close(fd);
      return std::unexpected(std::move(*refusal));
    }
    std::string content(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < content.size()) {
      auto n = ::read(fd, content.data() + got, content.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    content.resize(got);
    return std::optional<std::string>(std::move(content));
  }
};

}  // namespace

const FileSystem& real_file_system() {
  static const RealFileSystem fs;
  return fs;
}

}  // namespace brelm::platform
