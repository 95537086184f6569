#include <platform/file_system.hpp>

#include <platform/folders.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace brelm::platform {

namespace {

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

  std::expected<std::string, std::string> read_text(const std::string& path) const override {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(std::string(std::strerror(errno)));
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return std::unexpected(std::string("read error"));
    return out.str();
  }

  std::optional<std::string> read_private_file(const std::string& path) const override {
    auto folder = std::filesystem::path(path).parent_path();
    if (folder.empty() || !platform::check_private_dir(folder)) return std::nullopt;
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    constexpr off_t kLimit = 64 * 1024;  // an address file is one short line
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || st.st_size > kLimit) {
      ::close(fd);
      return std::nullopt;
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
    return content;
  }
};

}  // namespace

const FileSystem& real_file_system() {
  static const RealFileSystem fs;
  return fs;
}

}  // namespace brelm::platform
