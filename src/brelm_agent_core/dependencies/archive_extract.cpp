#include <brelm_agent_core/dependencies/archive_extract.hpp>

#include <platform/paths.hpp>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelm::brelm_agent_core::dependencies {

namespace fs = std::filesystem;

namespace {

struct ReaderDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<archive, ReaderDeleter>;
using Writer = std::unique_ptr<archive, WriterDeleter>;

std::string error_text(archive* a, std::string_view fallback) {
  const char* s = archive_error_string(a);
  return s && *s ? std::string(s) : std::string(fallback);
}

// A write of the extraction that did not fully succeed (libarchive reports a short write, such as
// a full disk, as a warning): its text with the system's cause, led by 磁盘空间不足 for a full disk.
DependencyError write_failure(archive* a, std::string_view fallback, std::string_view name) {
  const int err = archive_errno(a);
  std::string text = error_text(a, fallback);
  if (!name.empty()) text += fmt::format(" ({})", name);
  if (err > 0) text += fmt::format(": {}", std::strerror(err));
  if (err == ENOSPC || err == EDQUOT) return DependencyError::io("磁盘空间不足：" + text);
  return DependencyError::io(std::move(text));
}

// The components of an entry name, or nothing when the name is unsafe: absolute, holding a ".."
// component or a NUL. Backslashes count as separators too, so Windows-made names are judged the
// way Windows would read them.
std::optional<std::vector<std::string>> safe_components(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return std::nullopt;
  if (name.size() >= 2 && name[1] == ':') return std::nullopt;  // "C:..." names a drive
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= name.size()) {
    auto end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    auto piece = name.substr(start, end - start);
    if (piece == "..") return std::nullopt;
    if (piece.find('\0') != std::string_view::npos) return std::nullopt;
    if (!piece.empty() && piece != ".") out.emplace_back(piece);
    start = end + 1;
  }
  return out;
}

// Whether a symbolic link at `link_dir` (components below the target) pointing at `target` stays
// inside the target once resolved lexically. Only this system resolves the link, and here "C:x"
// is a plain name.
bool link_stays_inside(const std::vector<std::string>& link_dir, std::string_view target) {
  return platform::lexical_depth_below(target, link_dir.size(), false).has_value();
}

std::string join(const std::vector<std::string>& parts, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (!out.empty()) out += '/';
    out += parts[i];
  }
  return out;
}

std::unexpected<DependencyError> refuse(std::string_view what, std::string_view name) {
  return std::unexpected(DependencyError::install(fmt::format("{}: {}", what, name)));
}

class Extraction {
 public:
  // `target` is the staging folder's real path (no link on the way to it).
  Extraction(fs::path target, const ExtractOptions& options) : target_(std::move(target)), options_(options) {}

  // The entry's path below the target (the top folder stripped), or nothing for the top folder
  // itself.
  std::expected<std::optional<std::vector<std::string>>, DependencyError> relative(std::string_view name) {
    auto parts = safe_components(name);
    if (!parts) return refuse("archive entry leaves the target folder", name);
    if (!options_.strip_top_folder) {
      if (parts->empty()) return std::optional<std::vector<std::string>>{};
      return std::optional(std::move(*parts));
    }
    if (parts->empty()) return std::optional<std::vector<std::string>>{};
    if (!top_) {
      top_ = parts->front();
    } else if (*top_ != parts->front()) {
      return refuse("archive has more than one top folder", name);
    }
    parts->erase(parts->begin());
    if (parts->empty()) return std::optional<std::vector<std::string>>{};
    return std::optional(std::move(*parts));
  }

  fs::path destination(const std::vector<std::string>& rel) const {
    return target_ / join(rel, 0, rel.size());
  }

  std::uint64_t& written() { return written_; }
  std::uint64_t& entries() { return entries_; }

 private:
  fs::path target_;
  ExtractOptions options_;
  std::optional<std::string> top_;
  std::uint64_t written_ = 0;
  std::uint64_t entries_ = 0;
};

// Every read and write must succeed whole: a warning is a failure too.
std::expected<void, DependencyError> copy_data(archive* in, archive* out, Extraction& ex,
                                               const ExtractOptions& options, std::string_view name) {
  for (;;) {
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int r = archive_read_data_block(in, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) return {};
    if (r != ARCHIVE_OK) {
      return std::unexpected(
          DependencyError::install(fmt::format("{} ({})", error_text(in, "damaged archive data"), name)));
    }
    ex.written() += size;
    if (ex.written() > options.max_total_bytes) {
      return refuse("archive unpacks to more than the allowed size", name);
    }
    if (archive_write_data_block(out, buf, size, offset) < ARCHIVE_OK) {
      return std::unexpected(write_failure(out, "write failed", name));
    }
  }
}

// The regular files of the finished tree hold every byte their entries declare: nothing written
// short, whatever the archive library said.
std::expected<void, DependencyError> check_sizes(
    const std::vector<std::pair<fs::path, std::uint64_t>>& files, const fs::path& root) {
  for (const auto& [path, size] : files) {
    std::error_code ec;
    const auto got = fs::file_size(path, ec);
    if (ec || got != size) {
      return refuse("archive entry is incomplete on disk",
                    fmt::format("{} ({} of {} bytes)", path.lexically_relative(root).string(), ec ? 0 : got, size));
    }
  }
  return {};
}

// Each link judged by its own text can still climb out through another link ("c -> ../.." and
// "x -> c/../../.."): resolve every link of the finished tree and refuse any that ends outside.
std::expected<void, DependencyError> check_links_resolve_inside(const fs::path& target) {
  std::error_code ec;
  const fs::path root = fs::canonical(target, ec);
  if (ec) return std::unexpected(DependencyError::io(fmt::format("{}: {}", target.string(), ec.message())));
  fs::recursive_directory_iterator it(root, ec), end;
  if (ec) return std::unexpected(DependencyError::io(fmt::format("{}: {}", root.string(), ec.message())));
  for (; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(DependencyError::io(fmt::format("{}: {}", root.string(), ec.message())));
    if (!it->is_symlink(ec)) continue;
    const fs::path resolved = fs::weakly_canonical(it->path(), ec);
    const auto rel = ec ? fs::path("..") : resolved.lexically_relative(root);
    if (ec || rel.empty() || *rel.begin() == "..") {
      return refuse("archive link points out of the target folder", it->path().lexically_relative(root).string());
    }
  }
  return {};
}

}  // namespace

std::expected<void, DependencyError> extract_node_archive(const fs::path& archive_path,
                                                          const fs::path& target,
                                                          const ExtractOptions& options) {
  Reader in(archive_read_new());
  Writer out(archive_write_disk_new());
  if (!in || !out) return std::unexpected(DependencyError::io("out of memory"));
  archive_read_support_filter_all(in.get());
  archive_read_support_format_all(in.get());
  // Entries get absolute names under the target's real path (checked by us first), so only the
  // absolute-path guard is left off; ".." and writes through existing links stay refused by
  // libarchive as well. libarchive checks every folder of an absolute name from the root: a
  // link on the way (a linked ~/.local, a home reached through a link) would be removed under
  // ARCHIVE_EXTRACT_UNLINK, so that flag stays off and the name holds no link to meet.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS);

  std::error_code ec;
  if (!fs::is_regular_file(archive_path, ec)) {
    return std::unexpected(DependencyError::io(
        fmt::format("{}: {}", archive_path.string(), ec ? ec.message() : "not a regular file")));
  }
  if (archive_read_open_filename(in.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return std::unexpected(DependencyError::install(error_text(in.get(), "cannot read archive")));
  }

  fs::path real_target = fs::absolute(target, ec);
  if (!ec) real_target = fs::weakly_canonical(real_target, ec);
  if (ec) return std::unexpected(DependencyError::io(fmt::format("{}: {}", target.string(), ec.message())));
  Extraction ex(real_target, options);
  std::vector<std::pair<fs::path, std::uint64_t>> files;  // each regular file and its declared size
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) {
      // An empty file is no archive at all (an archive without members is fine).
      if (archive_format(in.get()) == ARCHIVE_FORMAT_EMPTY) {
        return std::unexpected(DependencyError::install("the file is empty, not an archive"));
      }
      break;
    }
    if (r != ARCHIVE_OK) {
      return std::unexpected(DependencyError::install(error_text(in.get(), "damaged archive")));
    }
    if (++ex.entries() > options.max_entries) return refuse("archive has too many entries", "");
    const char* raw = archive_entry_pathname(entry);
    const std::string name = raw ? raw : "";
    auto rel = ex.relative(name);
    if (!rel) return std::unexpected(rel.error());
    if (!*rel) {
      archive_read_data_skip(in.get());
      continue;
    }
    const auto& parts = **rel;

    const mode_t type = archive_entry_filetype(entry);
    if (const char* hard = archive_entry_hardlink(entry)) {
      auto hard_rel = ex.relative(hard);
      if (!hard_rel) return std::unexpected(hard_rel.error());
      if (!*hard_rel) return refuse("archive link points out of the target folder", name);
      archive_entry_set_hardlink(entry, ex.destination(**hard_rel).c_str());
    } else if (type == AE_IFLNK) {
      const char* to = archive_entry_symlink(entry);
      const std::vector<std::string> dir(parts.begin(), parts.end() - 1);
      if (!to || !link_stays_inside(dir, to)) {
        return refuse("archive link points out of the target folder", name);
      }
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return refuse("archive entry is not a file, folder or link", name);
    }
    // No set-id or sticky bits, nothing writable by others.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    archive_entry_set_pathname(entry, ex.destination(parts).c_str());

    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
      return std::unexpected(write_failure(out.get(), "cannot create entry", name));
    }
    if (type == AE_IFREG && !archive_entry_hardlink(entry) && archive_entry_size_is_set(entry)) {
      files.emplace_back(ex.destination(parts), static_cast<std::uint64_t>(std::max<la_int64_t>(0, archive_entry_size(entry))));
    }
    if (archive_entry_size(entry) > 0 || type == AE_IFREG) {
      if (auto copied = copy_data(in.get(), out.get(), ex, options, name); !copied) return copied;
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      return std::unexpected(write_failure(out.get(), "cannot finish entry", name));
    }
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    return std::unexpected(write_failure(out.get(), "cannot finish extraction", ""));
  }
  if (auto whole = check_sizes(files, real_target); !whole) return whole;
  return check_links_resolve_inside(real_target);
}

}  // namespace brelm::brelm_agent_core::dependencies
