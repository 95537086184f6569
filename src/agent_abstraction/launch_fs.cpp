#include <agent_abstraction/launch_fs.hpp>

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

namespace brelm::agent_abstraction {

namespace {

class RealFileSystem final : public LaunchFileSystem {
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

bool is_sep(char c, MemoryFileSystem::Style style) {
  return c == '/' || (style == MemoryFileSystem::Style::Windows && c == '\\');
}

}  // namespace

const LaunchFileSystem& real_file_system() {
  static const RealFileSystem fs;
  return fs;
}

std::string MemoryFileSystem::key(std::string_view path) const {
  std::vector<std::string> parts;
  std::string current;
  auto flush = [&] {
    if (current.empty() || current == ".") {
    } else if (current == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(current);
    }
    current.clear();
  };
  for (char c : path) {
    if (is_sep(c, style_)) {
      flush();
    } else {
      current += style_ == Style::Windows && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  flush();
  std::string out;
  for (auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

void MemoryFileSystem::add_parents(const std::string& normalized) {
  auto at = normalized.rfind('/');
  while (at != std::string::npos && at > 0) {
    auto parent = normalized.substr(0, at);
    entries_[parent].is_dir = true;
    at = parent.rfind('/');
  }
}

void MemoryFileSystem::add_file(const std::string& path, std::string content, bool is_private) {
  auto k = key(path);
  add_parents(k);
  entries_[k] = Entry{false, std::move(content), std::nullopt, is_private};
}

void MemoryFileSystem::add_dir(const std::string& path) {
  auto k = key(path);
  add_parents(k);
  entries_[k].is_dir = true;
}

void MemoryFileSystem::add_unreadable(const std::string& path, std::string error) {
  auto k = key(path);
  add_parents(k);
  entries_[k] = Entry{false, {}, std::move(error), false};
}

const MemoryFileSystem::Entry* MemoryFileSystem::find(const std::string& path) const {
  auto it = entries_.find(key(path));
  return it == entries_.end() ? nullptr : &it->second;
}

bool MemoryFileSystem::exists(const std::string& path) const { return find(path) != nullptr; }

bool MemoryFileSystem::is_file(const std::string& path) const {
  auto e = find(path);
  return e && !e->is_dir;
}

std::expected<std::string, std::string> MemoryFileSystem::read_text(const std::string& path) const {
  auto e = find(path);
  if (!e) return std::unexpected(std::string("No such file or directory"));
  if (e->is_dir) return std::unexpected(std::string("Is a directory"));
  if (e->read_error) return std::unexpected(*e->read_error);
  return e->content;
}

std::optional<std::string> MemoryFileSystem::read_private_file(const std::string& path) const {
  auto e = find(path);
  if (!e || e->is_dir || e->read_error || !e->is_private) return std::nullopt;
  return e->content;
}

}  // namespace brelm::agent_abstraction
