/*
 * Parses the embedded agent configuration JSON into EmbeddedConfig over a strict text tree, so
 * that each error carries the offset where the offending value ends. A private Reader walks the
 * tree. read_record matches object keys against a table of Field entries whose lambdas fill a
 * local record, and that record is moved into the output only after every present field has been
 * read and every required key found. Externally tagged enums go through read_variant, and maps go
 * through read_record_map or read_string_map. parse_embedded_config parses the text first and then
 * reads the root as EmbeddedConfig.
 */
#include <agent_config/config.hpp>

#include <shared_types/strict_json.hpp>

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <functional>
#include <span>
#include <utility>

namespace brelm::agent_config {

std::string PackageManager::to_string() const {
  switch (kind_) {
    case Kind::Npm: return "npm";
    case Kind::Local: return "local";
    // Custom returns the manager name it was built with, which the parser takes from the "custom"
    // payload.
    case Kind::Custom: return name_;
  }
  // Reached only when `kind_` holds none of the listed enumerators; it falls back to "npm".
  return "npm";
}

std::string_view to_string(PromptSource s) {
  // Any value other than Custom prints as "embedded".
  return s == PromptSource::Custom ? "custom" : "embedded";
}

namespace {

namespace strict = shared_types::strict;
using Node = strict::Value;

// Errors carry where the value they are about ends in the text.
class Reader {
 public:
  // Only a reference is kept, so the tree must outlive the Reader and every error built from it.
  explicit Reader(const strict::TextTree& tree) : tree_(tree) {}

  auto str() const {
    // Wraps read_string as a two-argument callable, so read_optional can take it the same way it
    // takes the record readers.
    return [this](const Node& v, std::string& o) { return read_string(v, o); };
  }
  auto list() const {
    return [this](const Node& v, std::vector<std::string>& o) { return read_string_list(v, o); };
  }

  ConfigError at(std::string_view message, std::size_t offset) const {
    return ConfigError{tree_.at(message, offset)};
  }
  // Places the error at the end of node `n`, for example at the closing brace of an object.
  ConfigError at(std::string_view message, const Node& n) const { return at(message, tree_.end_of(n)); }

  ConfigError invalid_type(const Node& got, std::string_view expected) const {
    // The path is left empty because the offset, not a path, locates the error.
    return at(strict::invalid_type(got, expected, strict::Path()).message, got);
  }

  // A field of a record: called with its value when its key appears.
  struct Field {
    std::string_view name;
    bool required;
    std::function<std::optional<ConfigError>(const Node&)> read;
  };

  // Keys in document order; unknown keys skipped; a known key twice refused; required keys checked
  // in declaration order once the object has closed.
  std::optional<ConfigError> read_record(const Node& n, std::string_view expected,
                                         std::span<const Field> fields) const {
    if (n.kind() != Node::Kind::Object) return invalid_type(n, expected);
    std::vector<bool> seen(fields.size(), false);
    for (const auto& m : n.members()) {
      // A linear search over the table. Keys that match no field are skipped silently.
      for (std::size_t k = 0; k < fields.size(); ++k) {
        if (fields[k].name != m.key) continue;
        if (seen[k]) {
          // Placed at the end of the repeated key. {"command":"a","command":"b"} is refused at the
          // second "command".
          return at(strict::duplicate_field(m.key, strict::Path()).message, tree_.key_end_of(m));
        }
        seen[k] = true;
        // The first failing field ends the read, and later keys are not looked at.
        if (auto err = fields[k].read(m.value)) return err;
        break;
      }
    }
    for (std::size_t k = 0; k < fields.size(); ++k) {
      if (fields[k].required && !seen[k]) {
        // Reported at the end of the object. An agent without "installation" errors at its closing
        // brace.
        return at(strict::missing_field(fields[k].name, strict::Path()).message, n);
      }
    }
    return std::nullopt;
  }

  // A plain value through the shared reader, its error placed where the value ends.
  template <class T, class F>
  std::optional<ConfigError> read_plain(const Node& n, T& out, F read) const {
    auto r = read(n, strict::Path());
    if (!r) return at(r.error().message, n);
    // `out` is written only on success; on error it keeps its previous value.
    out = std::move(*r);
    return std::nullopt;
  }
  std::optional<ConfigError> read_string(const Node& n, std::string& out) const {
    return read_plain(n, out, strict::read_string);
  }
  std::optional<ConfigError> read_bool(const Node& n, bool& out) const {
    return read_plain(n, out, strict::read_bool);
  }
  std::optional<ConfigError> read_string_list(const Node& n, std::vector<std::string>& out) const {
    // The first non-string element stops the read with an error placed at that element, and `out`
    // stays untouched.
    if (n.kind() != Node::Kind::Array) return invalid_type(n, "a sequence");
    std::vector<std::string> list;
    list.reserve(n.items().size());
    for (const auto& item : n.items()) {
      std::string s;
      if (auto err = read_string(item, s)) return err;
      list.push_back(std::move(s));
    }
    out = std::move(list);
    return std::nullopt;
  }
  // Of repeated keys the later value wins.
  std::optional<ConfigError> read_string_map(const Node& n, StringMap& out) const {
    if (n.kind() != Node::Kind::Object) return invalid_type(n, "a map");
    StringMap map;
    for (const auto& m : n.members()) {
      std::string s;
      if (auto err = read_string(m.value, s)) return err;
      // {"A":"1","A":"2"} reads as A = "2".
      map.insert_or_assign(m.key, std::move(s));
    }
    out = std::move(map);
    return std::nullopt;
  }

  // null reads as absent.
  template <class T, class F>
  std::optional<ConfigError> read_optional(const Node& n, std::optional<T>& out, F&& read) const {
    // An explicit null resets the field to absent, for example "version": null.
    if (n.is_null()) {
      out.reset();
      return std::nullopt;
    }
    T value{};
    if (auto err = read(n, value)) return err;
    out = std::move(value);
    return std::nullopt;
  }

  // An externally tagged enum: "name", or {"name": payload}. Returns the variant name and the
  // payload node (nullptr for the bare string form).
  std::optional<ConfigError> read_variant(const Node& n, std::span<const std::string_view> variants,
                                          std::string_view expected, std::string& name,
                                          const Node*& payload) const {
    std::size_t name_end = 0;
    if (n.kind() == Node::Kind::String) {
      name = n.as_string();
      payload = nullptr;
      name_end = tree_.end_of(n);
    } else if (n.kind() == Node::Kind::Object) {
      // {"npm":null,"local":null} is refused with "invalid length 2".
      if (n.members().size() != 1) {
        return at("invalid length " + std::to_string(n.members().size()) +
                      ", expected map with a single key",
                  n);
      }
      name = n.members().front().key;
      payload = &n.members().front().value;
      // The name's position is the end of the key, so an unknown-variant error points at the key
      // rather than the payload.
      name_end = tree_.key_end_of(n.members().front());
    } else {
      return invalid_type(n, expected);
    }
    for (auto v : variants) {
      if (v == name) return std::nullopt;
    }
    // For example "yarn" as a bare string or as a key is refused as an unknown variant at the end
    // of that name.
    return at(strict::unknown_variant(name, variants, strict::Path()).message, name_end);
  }

  std::optional<ConfigError> read_unit_payload(const Node* payload) const {
    // {"npm": null} is accepted like "npm", but {"npm": 1} is refused.
    if (payload && !payload->is_null()) return invalid_type(*payload, "unit variant");
    return std::nullopt;
  }

  std::optional<ConfigError> read_package_manager(const Node& n, PackageManager& out) const {
    static constexpr std::array<std::string_view, 3> kVariants{"npm", "local", "custom"};
    std::string name;
    const Node* payload = nullptr;
    if (auto err = read_variant(n, kVariants, "enum PackageManager", name, payload)) return err;
    if (name == "custom") {
      // custom needs the manager's name; the bare string has none.
      if (!payload) return at("invalid type: unit variant, expected newtype variant", n);
      std::string custom;
      if (auto err = read_string(*payload, custom)) return err;
      out = PackageManager::custom(std::move(custom));
      return std::nullopt;
    }
    if (auto err = read_unit_payload(payload)) return err;
    // The name has already been checked against kVariants, so anything other than "npm" here is
    // "local".
    out = name == "npm" ? PackageManager::npm() : PackageManager::local();
    return std::nullopt;
  }

  std::optional<ConfigError> read_prompt_source(const Node& n, PromptSource& out) const {
    static constexpr std::array<std::string_view, 2> kVariants{"embedded", "custom"};
    std::string name;
    const Node* payload = nullptr;
    if (auto err = read_variant(n, kVariants, "enum PromptSource", name, payload)) return err;
    if (auto err = read_unit_payload(payload)) return err;
    out = name == "custom" ? PromptSource::Custom : PromptSource::Embedded;
    return std::nullopt;
  }

  std::optional<ConfigError> read_installation(const Node& n, InstallationConfig& out) const {
    InstallationConfig c;
    // Only package_manager is required; the other members keep InstallationConfig's defaults when
    // absent. auto_update refuses null, unlike the optional strings.
    const Field fields[] = {
        {"package_manager", true, [&](const Node& v) { return read_package_manager(v, c.package_manager); }},
        {"package_name", false, [&](const Node& v) { return read_optional(v, c.package_name, str()); }},
        {"version", false, [&](const Node& v) { return read_optional(v, c.version, str()); }},
        {"source", false, [&](const Node& v) { return read_optional(v, c.source, str()); }},
        {"validate_command", false, [&](const Node& v) { return read_optional(v, c.validate_command, list()); }},
        {"auto_update", false, [&](const Node& v) { return read_bool(v, c.auto_update); }},
    };
    if (auto err = read_record(n, "struct InstallationConfig", fields)) return err;
    out = std::move(c);
    return std::nullopt;
  }

  std::optional<ConfigError> read_system_prompt(const Node& n, SystemPromptConfig& out) const {
    SystemPromptConfig c;
    // All keys are optional, and absent ones keep SystemPromptConfig's own defaults.
    const Field fields[] = {
        {"source", false, [&](const Node& v) { return read_prompt_source(v, c.source); }},
        {"template", false, [&](const Node& v) { return read_string(v, c.template_); }},
        {"enabled", false, [&](const Node& v) { return read_bool(v, c.enabled); }},
    };
    if (auto err = read_record(n, "struct SystemPromptConfig", fields)) return err;
    out = std::move(c);
    return std::nullopt;
  }

  std::optional<ConfigError> read_user_prompt(const Node& n, UserPromptConfig& out) const {
    UserPromptConfig c;
    // "template" is required here, while "enabled" is optional.
    const Field fields[] = {
        {"template", true, [&](const Node& v) { return read_string(v, c.template_); }},
        {"enabled", false, [&](const Node& v) { return read_bool(v, c.enabled); }},
    };
    if (auto err = read_record(n, "struct UserPromptConfig", fields)) return err;
    out = std::move(c);
    return std::nullopt;
  }

  std::optional<ConfigError> read_model_provider(
      const Node& n, std::optional<shared_types::ModelProviderConfig>& out) const {
    // The shared reader decides how null and the provider's fields are handled; only its error is
    // moved to the end of the node.
    auto r = shared_types::read_optional_model_provider_config(n, strict::Path());
    if (!r) return at(r.error().message, n);
    out = std::move(*r);
    return std::nullopt;
  }

  std::optional<ConfigError> read_agent(const Node& n, AgentConfig& out) const {
    AgentConfig c;
    // agent_id, command and installation are required. "args" and "env" refuse null, while
    // system_prompt and user_prompt accept null as absent.
    const Field fields[] = {
        {"agent_id", true, [&](const Node& v) { return read_string(v, c.agent_id); }},
        {"command", true, [&](const Node& v) { return read_string(v, c.command); }},
        {"args", false, [&](const Node& v) { return read_string_list(v, c.args); }},
        {"env", false, [&](const Node& v) { return read_string_map(v, c.env); }},
        {"installation", true, [&](const Node& v) { return read_installation(v, c.installation); }},
        {"system_prompt", false, [&](const Node& v) {
           return read_optional(v, c.system_prompt, [&](const Node& x, SystemPromptConfig& o) {
             return read_system_prompt(x, o);
           });
         }},
        {"user_prompt", false, [&](const Node& v) {
           return read_optional(v, c.user_prompt, [&](const Node& x, UserPromptConfig& o) {
             return read_user_prompt(x, o);
           });
         }},
        {"model_provider", false, [&](const Node& v) { return read_model_provider(v, c.model_provider); }},
        {"enabled", false, [&](const Node& v) { return read_bool(v, c.enabled); }},
        {"metadata", false, [&](const Node& v) { return read_string_map(v, c.metadata); }},
    };
    if (auto err = read_record(n, "struct AgentConfig", fields)) return err;
    out = std::move(c);
    return std::nullopt;
  }

  std::optional<ConfigError> read_context_server(const Node& n, ContextServerConfig& out) const {
    ContextServerConfig c;
    // source and enabled are required. command, args and env may be absent or null.
    const Field fields[] = {
        {"source", true, [&](const Node& v) { return read_string(v, c.source); }},
        {"enabled", true, [&](const Node& v) { return read_bool(v, c.enabled); }},
        {"command", false, [&](const Node& v) { return read_optional(v, c.command, str()); }},
        {"args", false, [&](const Node& v) { return read_optional(v, c.args, list()); }},
        {"env", false, [&](const Node& v) {
           return read_optional(v, c.env, [&](const Node& x, StringMap& o) { return read_string_map(x, o); });
         }},
    };
    if (auto err = read_record(n, "struct ContextServerConfig", fields)) return err;
    out = std::move(c);
    return std::nullopt;
  }

  template <class T, class F>
  std::optional<ConfigError> read_record_map(const Node& n, std::map<std::string, T>& out,
                                             F&& read) const {
    if (n.kind() != Node::Kind::Object) return invalid_type(n, "a map");
    std::map<std::string, T> map;
    for (const auto& m : n.members()) {
      // Each value is read into a fresh T; of repeated keys the later value wins, and the first
      // bad value stops the whole map.
      T value{};
      if (auto err = read(m.value, value)) return err;
      map.insert_or_assign(m.key, std::move(value));
    }
    out = std::move(map);
    return std::nullopt;
  }

  std::optional<ConfigError> read_embedded(const Node& n, EmbeddedConfig& out) const {
    EmbeddedConfig c;
    const Field fields[] = {
        {"agent_servers", true, [&](const Node& v) {
           return read_record_map(v, c.agent_servers,
                                  [&](const Node& x, AgentConfig& o) { return read_agent(x, o); });
         }},
        {"context_servers", false, [&](const Node& v) {
           return read_record_map(v, c.context_servers, [&](const Node& x, ContextServerConfig& o) {
             return read_context_server(x, o);
           });
         }},
    };
    if (auto err = read_record(n, "struct EmbeddedConfig", fields)) return err;
    out = std::move(c);
    return std::nullopt;
  }

 private:
  const strict::TextTree& tree_;
};

}  // namespace

std::expected<EmbeddedConfig, ConfigError> parse_embedded_config(std::string_view json_text) {
  strict::TextTree tree;
  if (auto err = tree.parse(json_text)) {
    // The reader's own words; a nesting past the limit is placed where the parser stopped.
    if (err->message.starts_with("recursion limit exceeded")) {
      return std::unexpected(ConfigError{tree.at("recursion limit exceeded", tree.parsed())});
    }
    return std::unexpected(ConfigError{std::move(err->message)});
  }
  Reader reader(tree);
  EmbeddedConfig config;
  // A root that is not an object is refused as an invalid type for "struct EmbeddedConfig", placed
  // at the root's end.
  if (auto err = reader.read_embedded(tree.root(), config)) return std::unexpected(std::move(*err));
  return config;
}

}  // namespace brelm::agent_config
