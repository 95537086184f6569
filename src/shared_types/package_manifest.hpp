#pragma once
// A package's manifest (its package.json) as every part of the program reads it, and the one rule
// for which file of a package runs. Install scripts and package authors write these files, so the
// file is read within a bound and an entry that leads outside its package is never taken.

#include <platform/file_system.hpp>
#include <platform/own_file.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brelm::shared_types {

// A manifest larger than this is refused unread.
inline constexpr std::uint64_t kMaxPackageManifestBytes = 8 * 1024 * 1024;

// The members of a package.json the program uses; a member of another type counts as absent.
struct PackageManifest {
  std::optional<std::string> name;
  std::optional<std::string> version;
  std::optional<std::string> main;
  // "bin" as one text.
  std::optional<std::string> bin;
  // "bin" as an object: each command name in ascending byte order, with its text (none where the
  // value is not a text).
  std::vector<std::pair<std::string, std::optional<std::string>>> bin_commands;
  // The names in "dependencies" that "optionalDependencies" does not name too.
  std::vector<std::string> required_dependencies;
};

struct ManifestError {
  enum class Kind {
    Absent,      // no file
    Unreadable,  // the file is there but not read (refused, too large, an I/O error)
    NotJson,
    NotObject,   // JSON, but not an object
  };
  Kind kind = Kind::Unreadable;
  std::string message;  // the reason: the system's or the refusal's text, "invalid JSON", "not an object"
};

// The manifest in `text`.
std::expected<PackageManifest, ManifestError> parse_package_manifest(std::string_view text);

// The manifest "package.json" in `package_dir`, read as `origin` says (platform/own_file.hpp)
// within kMaxPackageManifestBytes.
std::expected<PackageManifest, ManifestError> read_package_manifest(const platform::FileSystem& fs,
                                                                    const std::string& package_dir,
                                                                    platform::FileOrigin origin);

// Whether the entry text, taken relative to the package folder, names something inside it: not
// absolute (no leading '/' or '\', no drive), and no ".." climbing above the folder ('/' and '\'
// both separate). Lexical: a link inside the package is not followed.
bool entry_stays_inside(std::string_view entry);

enum class EntryFallback {
  none,  // "bin" only
  main,  // "main" when "bin" gives no entry
};

// Why a package gives no entry.
struct EntryMiss {
  enum class Kind {
    None,     // no usable "bin" (nor "main" where it counts)
    Outside,  // the entry leads outside the package: refused
  };
  Kind kind = Kind::None;
  std::string entry;  // the refused text (Outside)
};

// The entry text of package `package_name` ("@scope/x" or "x"): "bin" as a text; of a "bin"
// object, the text of the command named like the package, else of the one named like its last
// part ("x" of "@scope/x"), else the first text in ascending order of the names; then "main" when
// `fallback` says so. An entry outside the package is refused.
std::expected<std::string, EntryMiss> package_entry(const PackageManifest& manifest, std::string_view package_name,
                                                    EntryFallback fallback = EntryFallback::none);

// The name of the command npm links for package `package_name` in its prefix's node_modules/.bin:
// for "bin" as a text, the package's last part; of a "bin" object, chosen as package_entry chooses,
// but among all its commands, a command whose value is no text too. Nothing when there is none, or
// when the name is no plain file name ("..", one holding '/').
std::optional<std::string> package_command(const PackageManifest& manifest, std::string_view package_name);

// The part of a package name after its last '/' ("x" of "@scope/x").
std::string_view package_short_name(std::string_view package_name);

}  // namespace brelm::shared_types
