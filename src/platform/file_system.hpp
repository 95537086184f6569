#pragma once
// The file system as planning code sees it: existence checks and small text files. Planning
// functions take it as an argument, so tests hand in an in-memory tree (with Windows path rules
// where the logic is Windows logic).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <platform/own_file.hpp>

namespace brelm::platform {

// Why a file was not read; `message` is the operating system's reason or the refusal.
struct FileReadError {
  enum class Kind {
    NotFound,        // the system's text ("No such file or directory")
    IsDirectory,     // the system's text ("Is a directory")
    Unreadable,      // the system's text, or "read error"
    SymbolicLink,    // "a symbolic link" (FileOrigin::Trusted), "是符号链接"
    NotRegularFile,  // "not a regular file" (FileOrigin::Trusted), "不是普通文件"
    ForeignOwner,    // "owned by user {uid}, neither us nor root" (FileOrigin::Trusted), "属于其他用户"
    OthersCanWrite,  // "writable by group or others" (FileOrigin::Trusted)
    TooLarge,        // "larger than N KiB" (FileOrigin::Trusted), "超过 N 字节"
  };
  Kind kind = Kind::Unreadable;
  std::string message;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // An entry of any kind exists at `path`.
  virtual bool exists(const std::string& path) const = 0;
  // A regular file (after following links) exists at `path`.
  virtual bool is_file(const std::string& path) const = 0;
  // The whole file as text, at most kMaxTextBytes: a manifest or a script. A link is followed
  // (npm's .bin entries are links), but only a regular file is opened, without waiting; the error
  // carries the operating system's reason or the refusal.
  static constexpr std::uint64_t kMaxTextBytes = 4 << 20;
  virtual std::expected<std::string, FileReadError> read_text(const std::string& path) const = 0;
  // At most the first `head_bytes` of a regular file of any size (a program's "#!" line).
  virtual std::expected<std::string, FileReadError> read_head(const std::string& path, std::size_t head_bytes) const {
    auto text = read_text(path);
    if (text && text->size() > head_bytes) text->resize(head_bytes);
    return text;
  }
  // The whole of a regular file of at most `max_bytes`, read as `origin` says (own_file.hpp).
  // Nothing: there is no file at `path`; an error: the file is there but refused (the reason), or
  // cannot be read.
  virtual std::expected<std::optional<std::string>, FileReadError> read_file(const std::string& path,
                                                                            std::uint64_t max_bytes,
                                                                            FileOrigin origin) const = 0;
  // A short file that only we or root could have written (FileOrigin::Trusted): an address file.
  static constexpr std::uint64_t kMaxTrustedBytes = 64 * 1024;
  std::expected<std::optional<std::string>, FileReadError> read_trusted_file(const std::string& path) const {
    return read_file(path, kMaxTrustedBytes, FileOrigin::Trusted);
  }
};

// The real file system of this machine.
const FileSystem& real_file_system();

// An in-memory tree. Windows style: '\' and '/' both separate, names compare ignoring ASCII
// case, and "." and ".." are resolved lexically, as Windows does before it looks at the disk.
class MemoryFileSystem final : public FileSystem {
 public:
  enum class Style { Posix, Windows };
  explicit MemoryFileSystem(Style style = Style::Posix) : style_(style) {}

  // Adds a file (and its parent folders). `is_trusted` says whether FileOrigin::Trusted takes it.
  void add_file(const std::string& path, std::string content, bool is_trusted = true);
  void add_dir(const std::string& path);
  // A file that exists but cannot be read: reading it fails as Unreadable with `error`.
  void add_unreadable(const std::string& path, std::string error);

  bool exists(const std::string& path) const override;
  bool is_file(const std::string& path) const override;
  std::expected<std::string, FileReadError> read_text(const std::string& path) const override;
  std::expected<std::optional<std::string>, FileReadError> read_file(const std::string& path, std::uint64_t max_bytes,
                                                                    FileOrigin origin) const override;

 private:
  struct Entry {
    bool is_dir = false;
    std::string content;
    std::optional<std::string> read_error;
    bool is_trusted = true;
  };
  std::string key(std::string_view path) const;
  void add_parents(const std::string& normalized);
  const Entry* find(const std::string& path) const;

  Style style_;
  std::map<std::string, Entry> entries_;
};

}  // namespace brelm::platform
