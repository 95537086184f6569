#pragma once
// Files in the program's own folders (stores, the instance lock, logs, PID files, records): any
// of the user's processes can leave something else under such a name (npm install scripts run in
// the data folder). Each is opened without following a link put in its place and without waiting
// for a writer or reader (a FIFO there would hold the thread for good), and used only when it is
// a regular file of the user's own within a size bound. Anything else is refused at once, in
// words, and the caller sets it aside or reports it. A file opened for writing must also have no
// other name: a hard link from a user file elsewhere would let the write change that file.
//
// This is the one way the program reads and writes files: a file the user or another program
// keeps (an autostart entry in the user's dotfiles, npm's .bin links, a `--config` file) is read
// the same way, except that a link in its place is followed. Every file written is written whole
// to a fresh file beside it and renamed over it (replace_file), or made new (create_new_file).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <platform/own_fd.hpp>

#include <sys/types.h>

namespace brelm::platform {

// Why what stands under a name is not used.
struct OwnFileError {
  enum class Kind {
    SymbolicLink,   // "是符号链接"
    NotRegular,     // "不是普通文件": a FIFO, a socket, a device
    Directory,      // "是文件夹"
    OtherOwner,     // "属于其他用户"
    NoAccess,       // "没有读写权限": a file of ours whose mode shuts us out (chmod 000)
    HardLink,       // "有多个硬链接": opened for writing while another name leads to it
    TooLarge,       // "超过 N 字节"
    OthersCanWrite, // group or others may write it (FileOrigin::Trusted)
    System,         // the operating system's own text
  };
  Kind kind = Kind::System;
  std::string reason;
  // Something other than a usable file of ours stands there: a caller may move it aside.
  bool unfit() const { return kind != Kind::System; }
};

// Opens `file` with `flags` (O_RDONLY, O_RDWR, O_WRONLY | O_APPEND, each optionally | O_CREAT,
// made with `mode`) plus O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, then checks on the
// open descriptor that it is a regular file of the effective user's of at most `max_bytes`, and,
// when it may be written, that it has one link only; O_TRUNC empties it only after these checks.
// Reading a file with more links reads what the program's name holds, as a copy would. A file of ours
// that the open is refused for by its mode, or one of another user's, is unfit (NoAccess,
// OtherOwner) rather than a system error. An absent file without O_CREAT gives nullopt.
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

// Whose file a name holds, and so whether a link in its place is followed.
enum class FileOrigin {
  Own,   // the program's own: a link is refused, and only a file of the effective user's is read
  User,  // the user's or another program's: a final link is followed, and any owner's file is read
  // A file in a shared folder that only we or root could have written: a link is refused, and only
  // a file of ours or root's that group and others may not write is read (its refusals in English).
  Trusted,
  // A file whose path the caller has confined to a folder (a project's): any owner's file is read,
  // but a link put in its place is refused, as it could lead out (its refusals in English).
  Confined,
};

// The whole of a regular file of at most `max_bytes`, opened without waiting; nullopt when absent.
// For FileOrigin::User the final link is followed, but what it leads to is looked at before it is
// opened: a device or a FIFO at the end of a link is refused without being opened.
std::expected<std::optional<std::string>, OwnFileError> read_file(const std::filesystem::path& file,
                                                                  std::uint64_t max_bytes, FileOrigin origin);

// At most the first `head_bytes` of a regular file of any size (a program's "#!" line); nullopt
// when absent.
std::expected<std::optional<std::string>, OwnFileError> read_file_head(const std::filesystem::path& file,
                                                                       std::uint64_t head_bytes, FileOrigin origin);

// A new file at `file`, made by this call (O_CREAT | O_EXCL | O_NOFOLLOW): whatever already
// stands there (a file, a link, a FIFO) is left alone and the call fails.
std::expected<OwnFd, OwnFileError> create_new_file(const std::filesystem::path& file, mode_t mode = 0600);

// The access and modification times a file written whole or copied ends with.
enum class FileTimes {
  Now,   // those of the write, as any write leaves them
  // A copy has the source's; a file replaced has those of the one it replaces (when there was one),
  // and its folder keeps its own: npm judges its record of a tree by such times.
  Kept,
};

// Copies the regular file `from` into a new file `to`, made by this call as create_new_file makes
// one, and gives the copy `mode` and `times`. `from` is opened without following a final link or
// waiting, and anything but a regular file is refused (EINVAL). What failed is named with its errno;
// a copy cut short is left for the caller, who owns the place it copies into.
struct CopyFileError {
  std::filesystem::path file;  // `from` or `to`
  int error_number = 0;
};
std::expected<void, CopyFileError> copy_regular_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                                     mode_t mode, FileTimes times = FileTimes::Now);

// Writes all of `data` to `fd`; the operating system's reason when it cannot.
std::expected<void, std::string> write_all(int fd, std::string_view data);

// Writes `content` to a fresh file beside `target` ("<name>.tmp-XXXXXX", made by mkostemp, so
// never a file or link someone put there), syncs it, sets the mode, and renames it over `target`,
// then syncs the folder. A link at `target` is replaced, never written through; no other name is
// touched, and the fresh file goes when anything fails.
struct ReplaceFileOptions {
  mode_t mode = 0600;
  FileTimes times = FileTimes::Now;
  // Only where nothing stands at `target`: whatever does (a link included) is left as it is, and
  // the call fails with EEXIST.
  bool only_new = false;
  // Off for a file in a folder that is thrown away whole when the program dies (an installation's
  // stage): nothing waits for the disk.
  bool sync = true;
};
struct ReplaceFileError {
  std::string reason;    // "<file or folder>: <the operating system's text>"
  int error_number = 0;  // errno of the step that failed (ENOSPC on a full disk)
  bool at_folder = false;  // the fresh file could not be made: `reason` names the folder
};
std::expected<void, ReplaceFileError> replace_file(const std::filesystem::path& target, std::string_view content,
                                                   const ReplaceFileOptions& options);
inline std::expected<void, ReplaceFileError> replace_file(const std::filesystem::path& target, std::string_view content,
                                                          mode_t mode = 0600) {
  return replace_file(target, content, ReplaceFileOptions{.mode = mode});
}

// Moves what stands at `file` (whatever it is; a link itself, never what it leads to) to
// "<file>.unreadable-<UTC time>Z" in the same folder, and says where.
std::expected<std::filesystem::path, std::string> set_aside(const std::filesystem::path& file);

}  // namespace brelm::platform
