/*
 * Implements the in-memory file tree. Every path goes through key(), which turns separators, ASCII
 * case in Windows style, "." and ".." into a "/a/b" map key. The add methods store an entry and
 * mark each ancestor as a directory. The query methods look entries up through find() and map the
 * entry's flags onto FileReadError kinds. read_file reports a missing path as an empty optional,
 * not as an error.
 */
#include <platform/file_system.hpp>

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace brelm::platform {

namespace {

bool is_sep(char c, MemoryFileSystem::Style style) {
  return c == '/' || (style == MemoryFileSystem::Style::Windows && c == '\\');
}

}  // namespace

std::string MemoryFileSystem::key(std::string_view path) const {
  std::vector<std::string> parts;
  std::string current;
  auto flush = [&] {
    if (current.empty() || current == ".") {
    } else if (current == "..") {
      // A ".." at the top is dropped instead of failing, so "/../a" gives "/a".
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
      // Only ASCII capitals are lowered, so in Windows style "C:\Dir\A.txt" becomes
      // "/c:/dir/a.txt".
      current += style_ == Style::Windows && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  flush();
  std::string out;
  for (auto& p : parts) out += "/" + p;
  // An empty path, or one made only of separators and "." parts, maps to the root "/".
  return out.empty() ? "/" : out;
}

void MemoryFileSystem::add_parents(const std::string& normalized) {
  auto at = normalized.rfind('/');
  // The at > 0 test stops before the root. For "/a/b/c" this marks "/a/b", then "/a", and never
  // creates the "/" entry itself.
  while (at != std::string::npos && at > 0) {
    auto parent = normalized.substr(0, at);
    entries_[parent].is_dir = true;
    at = parent.rfind('/');
  }
}

void MemoryFileSystem::add_file(const std::string& path, std::string content, bool is_trusted) {
  auto k = key(path);
  add_parents(k);
  // Replaces any earlier entry at this key, even a directory, with a fresh file entry.
  entries_[k] = Entry{false, std::move(content), std::nullopt, is_trusted};
}

void MemoryFileSystem::add_dir(const std::string& path) {
  auto k = key(path);
  add_parents(k);
  // operator[] keeps an existing entry's content and flags and only sets is_dir.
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

std::expected<std::string, FileReadError> MemoryFileSystem::read_text(const std::string& path) const {
  using Kind = FileReadError::Kind;
  auto e = find(path);
  if (!e) return std::unexpected(FileReadError{Kind::NotFound, "No such file or directory"});
  if (e->is_dir) return std::unexpected(FileReadError{Kind::IsDirectory, "Is a directory"});
  if (e->read_error) return std::unexpected(FileReadError{Kind::Unreadable, *e->read_error});
  return e->content;
}

std::expected<std::optional<std::string>, FileReadError> MemoryFileSystem::read_file(const std::string& path,
                                                                                   std::uint64_t max_bytes,
                                                                                   FileOrigin origin) const {
  using Kind = FileReadError::Kind;
  auto e = find(path);
  // Absence is not an error here, unlike in read_text.
  if (!e) return std::optional<std::string>();
  const bool trusted = origin == FileOrigin::Trusted;
  if (e->is_dir) {
    // Under FileOrigin::Trusted a directory is refused as not a regular file; otherwise it is
    // reported as a directory.
    return std::unexpected(trusted ? FileReadError{Kind::NotRegularFile, "not a regular file"}
                                   : FileReadError{Kind::IsDirectory, "Is a directory"});
  }
  if (e->read_error) return std::unexpected(FileReadError{Kind::Unreadable, *e->read_error});
  if (trusted && !e->is_trusted) return std::unexpected(FileReadError{Kind::OthersCanWrite, "writable by group or others"});
  // A file of exactly max_bytes is accepted. The trust and unreadable checks come before the size
  // check, so they win.
  if (e->content.size() > max_bytes) return std::unexpected(FileReadError{Kind::TooLarge, "超过 " + std::to_string(max_bytes) + " 字节"});
  return std::optional<std::string>(e->content);
}

}  // namespace brelm::platform
