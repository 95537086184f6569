#pragma once
// The file system as planning code sees it: existence checks and small text files. Planning
// functions take it as an argument, so tests hand in an in-memory tree (with Windows path rules
// where the logic is Windows logic).

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace brelm::platform {

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // An entry of any kind exists at `path`.
  virtual bool exists(const std::string& path) const = 0;
  // A regular file (after following links) exists at `path`.
  virtual bool is_file(const std::string& path) const = 0;
  // The whole file as text; the error is the operating system's reason.
  virtual std::expected<std::string, std::string> read_text(const std::string& path) const = 0;
  // The file only when nobody else could have written it: a regular file, not a link, owned by
  // us and not writable by group or others, in a folder that passes the same checks.
  virtual std::optional<std::string> read_private_file(const std::string& path) const = 0;
};

// The real file system of this machine.
const FileSystem& real_file_system();

// An in-memory tree. Windows style: '\' and '/' both separate, names compare ignoring ASCII
// case, and "." and ".." are resolved lexically, as Windows does before it looks at the disk.
class MemoryFileSystem final : public FileSystem {
 public:
  enum class Style { Posix, Windows };
  explicit MemoryFileSystem(Style style = Style::Posix) : style_(style) {}

  // Adds a file (and its parent folders). `is_private` says whether read_private_file may read it.
  void add_file(const std::string& path, std::string content, bool is_private = true);
  void add_dir(const std::string& path);
  // A file that exists but cannot be read.
  void add_unreadable(const std::string& path, std::string error);

  bool exists(const std::string& path) const override;
  bool is_file(const std::string& path) const override;
  std::expected<std::string, std::string> read_text(const std::string& path) const override;
  std::optional<std::string> read_private_file(const std::string& path) const override;

 private:
  struct Entry {
    bool is_dir = false;
    std::string content;
    std::optional<std::string> read_error;
    bool is_private = true;
  };
  std::string key(std::string_view path) const;
  void add_parents(const std::string& normalized);
  const Entry* find(const std::string& path) const;

  Style style_;
  std::map<std::string, Entry> entries_;
};

}  // namespace brelm::agent_abstraction
