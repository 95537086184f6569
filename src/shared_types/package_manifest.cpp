/*
 * Reads a package.json into a PackageManifest and picks from it the file a package runs and the
 * name its command is linked under. read_package_manifest reads the file through the platform file
 * system within kMaxPackageManifestBytes and hands the text to parse_package_manifest, which keeps
 * only members of the expected JSON type. package_entry and package_command both choose among the
 * "bin" object's commands through bin_command_for, so the two agree on which command wins.
 * package_entry also refuses any entry that entry_stays_inside rejects.
 */
#include <shared_types/package_manifest.hpp>

#include <platform/paths.hpp>

#include <nlohmann/json.hpp>

namespace brelm::shared_types {

namespace {

// A member that is missing or is not a JSON string gives nullopt, so {"name": 5} leaves name empty
// instead of failing the parse.
std::optional<std::string> text_member(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::expected<PackageManifest, ManifestError> parse_package_manifest(std::string_view text) {
  // Parsing without exceptions turns bad input into a discarded value, checked next, instead of a
  // throw.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return std::unexpected(ManifestError{ManifestError::Kind::NotJson, "invalid JSON"});
  if (!doc.is_object()) return std::unexpected(ManifestError{ManifestError::Kind::NotObject, "not an object"});
  PackageManifest m;
  m.name = text_member(doc, "name");
  m.version = text_member(doc, "version");
  m.main = text_member(doc, "main");
  // A "bin" of any other type (number, array, null) leaves both bin and bin_commands empty.
  if (auto bin = doc.find("bin"); bin != doc.end()) {
    if (bin->is_string()) {
      m.bin = bin->get<std::string>();
    } else if (bin->is_object()) {
      for (const auto& [command, value] : bin->items()) {  // nlohmann keeps members sorted by name
        // A command whose value is not a string keeps its name with no text, so package_command
        // can still name it while package_entry passes over it.
        m.bin_commands.emplace_back(command, value.is_string() ? std::optional(value.get<std::string>()) : std::nullopt);
      }
    }
  }
  if (auto deps = doc.find("dependencies"); deps != doc.end() && deps->is_object()) {
    // Looked up once, outside the loop. A dependency named in both objects is optional and left
    // out: dependencies {"a","b"} with optionalDependencies {"b"} gives ["a"].
    const auto optional = doc.find("optionalDependencies");
    for (const auto& [dep, spec] : deps->items()) {
      if (optional != doc.end() && optional->is_object() && optional->contains(dep)) continue;
      m.required_dependencies.push_back(dep);
    }
  }
  return m;
}

std::expected<PackageManifest, ManifestError> read_package_manifest(const platform::FileSystem& fs,
                                                                    const std::string& package_dir,
                                                                    platform::FileOrigin origin) {
  const std::string file = package_dir + "/package.json";
  // The result has two layers: the outer expected fails when the file is there but is not read,
  // and the inner value is empty when there is no file.
  auto text = fs.read_file(file, kMaxPackageManifestBytes, origin);
  if (!text) return std::unexpected(ManifestError{ManifestError::Kind::Unreadable, std::move(text.error().message)});
  if (!*text) return std::unexpected(ManifestError{ManifestError::Kind::Absent, "No such file or directory"});
  return parse_package_manifest(**text);
}

bool entry_stays_inside(std::string_view entry) {
  // A package is run on Windows too: a drive counts as absolute. The package folder itself is no
  // entry.
  const auto depth = platform::lexical_depth_below(entry, 0, true);
  // Both an empty depth and a depth of zero, the package folder itself, count as not inside.
  return depth && *depth > 0;
}

std::string_view package_short_name(std::string_view package_name) {
  // Without a '/', the whole name is the short name; "@scope/x" gives "x".
  const auto slash = package_name.rfind('/');
  return slash == std::string_view::npos ? package_name : package_name.substr(slash + 1);
}

namespace {

// The "bin" object's command for package `package_name`: the one named like the package, else like
// its last part, else the first; only among commands with a text where `texts_only`.
const std::pair<std::string, std::optional<std::string>>* bin_command_for(const PackageManifest& manifest,
                                                                          std::string_view package_name,
                                                                          bool texts_only) {
  const auto counts = [&](const auto& command) { return !texts_only || command.second.has_value(); };
  // The exact package name is tried first, then its short name. For an unscoped name both passes
  // look for the same text.
  for (const std::string_view wanted : {package_name, package_short_name(package_name)}) {
    for (const auto& command : manifest.bin_commands) {
      if (command.first == wanted && counts(command)) return &command;
    }
  }
  // Otherwise the first command that counts, which has the lowest name because bin_commands is in
  // ascending order.
  for (const auto& command : manifest.bin_commands) {
    if (counts(command)) return &command;
  }
  return nullptr;
}

}  // namespace

std::expected<std::string, EntryMiss> package_entry(const PackageManifest& manifest, std::string_view package_name,
                                                    EntryFallback fallback) {
  // A text "bin" wins outright. The object is consulted only when bin is absent, and there only
  // commands with a text count.
  std::optional<std::string> entry = manifest.bin;
  if (!entry) {
    if (const auto* command = bin_command_for(manifest, package_name, true)) entry = command->second;
  }
  if (!entry && fallback == EntryFallback::main) entry = manifest.main;
  if (!entry) return std::unexpected(EntryMiss{});
  // The refused text travels in the miss so a caller can report it.
  if (!entry_stays_inside(*entry)) return std::unexpected(EntryMiss{EntryMiss::Kind::Outside, std::move(*entry)});
  return std::move(*entry);
}

std::optional<std::string> package_command(const PackageManifest& manifest, std::string_view package_name) {
  std::optional<std::string> name;
  if (manifest.bin) {
    // A text "bin" is linked under the package's short name, so "@scope/x" is linked as "x".
    name = std::string(package_short_name(package_name));
  } else if (const auto* command = bin_command_for(manifest, package_name, false)) {
    name = command->first;
  }
  // This keeps the link name a single entry inside node_modules/.bin, one that can neither climb
  // out of it nor name the folder itself.
  if (!name || name->find('/') != std::string::npos || *name == ".." || *name == ".") return std::nullopt;
  return name;
}

}  // namespace brelm::shared_types
