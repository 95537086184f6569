#include <shared_types/package_manifest.hpp>

#include <nlohmann/json.hpp>

namespace brelm::shared_types {

namespace {

std::optional<std::string> text_member(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::expected<PackageManifest, ManifestError> parse_package_manifest(std::string_view text) {
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return std::unexpected(ManifestError{ManifestError::Kind::NotJson, "invalid JSON"});
  if (!doc.is_object()) return std::unexpected(ManifestError{ManifestError::Kind::NotObject, "not an object"});
  PackageManifest m;
  m.name = text_member(doc, "name");
  m.version = text_member(doc, "version");
  m.main = text_member(doc, "main");
  if (auto bin = doc.find("bin"); bin != doc.end()) {
    if (bin->is_string()) {
      m.bin = bin->get<std::string>();
    } else if (bin->is_object()) {
      for (const auto& [command, value] : bin->items()) {  // nlohmann keeps members sorted by name
        m.bin_commands.emplace_back(command, value.is_string() ? std::optional(value.get<std::string>()) : std::nullopt);
      }
    }
  }
  if (auto deps = doc.find("dependencies"); deps != doc.end() && deps->is_object()) {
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
  auto text = fs.read_file(file, kMaxPackageManifestBytes, origin);
  if (!text) return std::unexpected(ManifestError{ManifestError::Kind::Unreadable, std::move(text.error().message)});
  if (!*text) return std::unexpected(ManifestError{ManifestError::Kind::Absent, "No such file or directory"});
  return parse_package_manifest(**text);
}

bool entry_stays_inside(std::string_view entry) {
  if (entry.empty() || entry.front() == '/' || entry.front() == '\\') return false;
  if (entry.size() >= 2 && entry[1] == ':') return false;  // a drive ("C:x.js" too)
  int depth = 0;
  std::size_t at = 0;
  while (at <= entry.size()) {
    const auto end = std::min(entry.find_first_of("/\\", at), entry.size());
    const auto part = entry.substr(at, end - at);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    at = end + 1;
  }
  return depth > 0;  // the package folder itself is no entry
}

std::string_view package_short_name(std::string_view package_name) {
  const auto slash = package_name.rfind('/');
  return slash == std::string_view::npos ? package_name : package_name.substr(slash + 1);
}

std::expected<std::string, EntryMiss> package_entry(const PackageManifest& manifest, std::string_view package_name,
                                                    EntryFallback fallback) {
  std::optional<std::string> entry = manifest.bin;
  if (!entry && !manifest.bin_commands.empty()) {
    auto text_of = [&](std::string_view command) -> std::optional<std::string> {
      for (const auto& [name, value] : manifest.bin_commands) {
        if (name == command) return value;
      }
      return std::nullopt;
    };
    entry = text_of(package_name);
    if (!entry) entry = text_of(package_short_name(package_name));
    for (auto it = manifest.bin_commands.begin(); !entry && it != manifest.bin_commands.end(); ++it) entry = it->second;
  }
  if (!entry && fallback == EntryFallback::main) entry = manifest.main;
  if (!entry) return std::unexpected(EntryMiss{});
  if (!entry_stays_inside(*entry)) return std::unexpected(EntryMiss{EntryMiss::Kind::Outside, std::move(*entry)});
  return std::move(*entry);
}

}  // namespace brelm::shared_types
