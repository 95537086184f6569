/*
 * Gives the launch code its file access in two forms: the real file system on POSIX calls, reached
 * through real_file_system(), and MemoryFileSystem, an in-memory table keyed by a normalised path
 * whose answers and error texts follow the real one's. Every MemoryFileSystem lookup goes through
 * key(), so callers may write '.', '..', repeated separators and, in Windows style, backslashes
 * and any letter case. Adding a path also marks each of its ancestors as a directory, so exists()
 * holds for them without separate calls.
 */
#include <agent_abstraction/launch_fs.hpp>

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
  // symlink_status does not follow a link, so a dangling link still counts as existing; any error,
  // including a missing path, gives false.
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

  std::expected<std::optional<std::string>, std::string> read_trusted_file(const std::string& path) const override {
    // Opened without following a link and checked on the open descriptor: what is checked is
    // what is read.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    // A missing file is not an error: it gives an empty optional, which the caller can tell apart
    // from a refusal.
    if (fd < 0) {
      if (errno == ENOENT) return std::optional<std::string>();
      if (errno == ELOOP) return std::unexpected(std::string("a symbolic link"));
      return std::unexpected(std::string(std::strerror(errno)));
    }
    struct stat st {};
    constexpr off_t kLimit = 64 * 1024;  // an address file is one short line
    std::string refusal;
    // The checks run in order and the first that fails names the refusal. A directory or a FIFO
    // (which O_NONBLOCK let open without waiting) fails S_ISREG. The owner must be the effective
    // user or root, and any group or other write bit refuses.
    if (::fstat(fd, &st) != 0) {
      refusal = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
      refusal = "not a regular file";
    } else if (st.st_uid != ::geteuid() && st.st_uid != 0) {
      refusal = "owned by user " + std::to_string(st.st_uid) + ", neither us nor root";
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      refusal = "writable by group or others";
    } else if (st.st_size > kLimit) {
      refusal = "larger than 64 KiB";
    }
    if (!refusal.empty()) {
      ::close(fd);
      return std::unexpected(std::move(refusal));
    }
    // The buffer is sized from fstat, so a file that shrinks is cut to the bytes read and one that
    // grows is read only to its old size; a size of zero gives an empty string.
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

// '/' always separates; '\' only in Windows style, where a POSIX-style table keeps it as an
// ordinary character.
bool is_sep(char c, MemoryFileSystem::Style style) {
  return c == '/' || (style == MemoryFileSystem::Style::Windows && c == '\\');
}

}  // namespace

const LaunchFileSystem& real_file_system() {
  // One instance for the process, built on the first call; C++ runs that initialisation once even
  // under concurrent first calls.
  static const RealFileSystem fs;
  return fs;
}

// Example in Windows style: "C:\Foo\.\bar\..\Baz" gives the parts "c:", "foo", "baz" and so
// "/c:/foo/baz". A '..' above the top is dropped, an empty path gives "/", and only ASCII capitals
// are folded.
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

// Walks back from the last '/': for "/a/b/c" it marks "/a/b" and then "/a" as directories and
// stops at the leading '/', so the root itself never gets an entry.
void MemoryFileSystem::add_parents(const std::string& normalized) {
  auto at = normalized.rfind('/');
  while (at != std::string::npos && at > 0) {
    auto parent = normalized.substr(0, at);
    entries_[parent].is_dir = true;
    at = parent.rfind('/');
  }
}

void MemoryFileSystem::add_file(const std::string& path, std::string content, bool is_trusted) {
  auto k = key(path);
  add_parents(k);
  // Replaces any entry already at the key, a directory included.
  entries_[k] = Entry{false, std::move(content), std::nullopt, is_trusted};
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

std::expected<std::optional<std::string>, std::string> MemoryFileSystem::read_trusted_file(
    const std::string& path) const {
  auto e = find(path);
  if (!e) return std::optional<std::string>();
  if (e->is_dir) return std::unexpected(std::string("not a regular file"));
  if (e->read_error) return std::unexpected(*e->read_error);
  // Reuses the real file system's refusal text for write bits, so callers see the same message in
  // both.
  if (!e->is_trusted) return std::unexpected(std::string("writable by group or others"));
  return std::optional<std::string>(e->content);
}

}  // namespace brelm::agent_abstraction
