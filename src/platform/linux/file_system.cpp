/*
 * Backs the FileSystem interface with the real disk: reads go through platform::read_file and
 * read_file_head, and their OwnFileError results are translated into FileReadError kinds. A read
 * that finds no file yields an empty optional, which text_of turns into NotFound for callers that
 * want text, while read_file passes the optional on unchanged. real_file_system hands out one
 * shared instance.
 */
#include <platform/file_system.hpp>
#include <platform/own_file.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace brelm::platform {

namespace {

// Own-file kinds with no counterpart (no access, hard link, system failure) all fall back to
// Unreadable; the reason text is moved over as it is.
FileReadError read_error_of(OwnFileError error) {
  using Kind = FileReadError::Kind;
  Kind kind = Kind::Unreadable;
  switch (error.kind) {
    case OwnFileError::Kind::SymbolicLink: kind = Kind::SymbolicLink; break;
    case OwnFileError::Kind::NotRegular: kind = Kind::NotRegularFile; break;
    case OwnFileError::Kind::Directory: kind = Kind::IsDirectory; break;
    case OwnFileError::Kind::OtherOwner: kind = Kind::ForeignOwner; break;
    case OwnFileError::Kind::NoAccess: kind = Kind::Unreadable; break;
    case OwnFileError::Kind::HardLink: kind = Kind::Unreadable; break;  // never for a read
    case OwnFileError::Kind::TooLarge: kind = Kind::TooLarge; break;
    case OwnFileError::Kind::OthersCanWrite: kind = Kind::OthersCanWrite; break;
    case OwnFileError::Kind::System: kind = Kind::Unreadable; break;
  }
  return FileReadError{kind, std::move(error.reason)};
}

// Three outcomes: the text when the file was read, NotFound with the ENOENT message when the read
// worked but found no file, and otherwise the translated error.
std::expected<std::string, FileReadError> text_of(std::expected<std::optional<std::string>, OwnFileError> read) {
  if (read && *read) return std::move(**read);
  if (read) return std::unexpected(FileReadError{FileReadError::Kind::NotFound, std::strerror(ENOENT)});
  return std::unexpected(read_error_of(std::move(read.error())));
}

class RealFileSystem final : public FileSystem {
 public:
  // symlink_status does not follow a link, so a dangling symbolic link still counts as existing;
  // an error reading the status counts as absent.
  bool exists(const std::string& path) const override {
    std::error_code ec;
    auto st = std::filesystem::symlink_status(path, ec);
    return !ec && st.type() != std::filesystem::file_type::not_found;
  }

  // Unlike exists, this follows a link, so a link to a regular file counts; an error gives false.
  bool is_file(const std::string& path) const override {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
  }

  std::expected<std::string, FileReadError> read_text(const std::string& path) const override {
    return text_of(platform::read_file(path, kMaxTextBytes, FileOrigin::User));
  }

  std::expected<std::string, FileReadError> read_head(const std::string& path, std::size_t head_bytes) const override {
    return text_of(read_file_head(path, head_bytes, FileOrigin::User));
  }

  std::expected<std::optional<std::string>, FileReadError> read_file(const std::string& path, std::uint64_t max_bytes,
                                                                      FileOrigin origin) const override {
    auto read = platform::read_file(path, max_bytes, origin);
    if (!read) return std::unexpected(read_error_of(std::move(read.error())));
    return std::move(*read);
  }
};

}  // namespace

// A function-local static: built on the first call, with initialization the language makes
// thread-safe, and kept until the program ends.
const FileSystem& real_file_system() {
  static const RealFileSystem fs;
  return fs;
}

}  // namespace brelm::platform
