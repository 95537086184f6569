#include <agent_config/config.hpp>

#include <shared_types/strict_json.hpp>

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <span>
#include <utility>

namespace brelm::agent_config {

std::string PackageManager::to_string() const {
  switch (kind_) {
    case Kind::Npm: return "npm";
    case Kind::Local: return "local";
    case Kind::Custom: return name_;
  }
  return "npm";
}

std::string_view to_string(PromptSource s) {
  return s == PromptSource::Custom ? "custom" : "embedded";
}

namespace {

namespace strict = shared_types::strict;

// A parsed JSON value that keeps repeated keys and where each value and key ended in the text,
// so that errors can name a line and column.
struct Node {
  enum class Kind { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string s;
  std::vector<Node> items;
  struct Member;
  std::vector<Member> members;
  std::size_t end = 0;  // byte offset just past the value
};

struct Node::Member {
  std::string key;
  std::size_t key_end = 0;
  Node value;
};

// Counts the bytes the parser has consumed, so the SAX callbacks know where they are.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* p, const char* base, std::size_t* consumed)
      : p_(p), base_(base), consumed_(consumed) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    if (consumed_) *consumed_ = static_cast<std::size_t>(p_ - base_);
    return *this;
  }
  CountingIterator operator++(int) {
    auto old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) { return a.p_ == b.p_; }

 private:
  const char* p_ = nullptr;
  const char* base_ = nullptr;
  std::size_t* consumed_ = nullptr;
};

constexpr std::size_t kMaxDepth = 128;

class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit TreeBuilder(const std::size_t* consumed) : consumed_(consumed) {}

  bool null() override { return add(Node{}); }
  bool boolean(bool v) override {
    Node n;
    n.kind = Node::Kind::Bool;
    n.b = v;
    return add(std::move(n));
  }
  bool number_integer(number_integer_t v) override {
    Node n;
    n.kind = Node::Kind::Signed;
    n.i = v;
    return add(std::move(n));
  }
  bool number_unsigned(number_unsigned_t v) override {
    Node n;
    n.kind = Node::Kind::Unsigned;
    n.u = v;
    return add(std::move(n));
  }
  bool number_float(number_float_t v, const string_t&) override {
    Node n;
    n.kind = Node::Kind::Float;
    n.f = v;
    return add(std::move(n));
  }
  bool string(string_t& v) override {
    Node n;
    n.kind = Node::Kind::String;
    n.s = std::move(v);
    return add(std::move(n));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Node::Kind::Object); }
  bool key(string_t& k) override {
    pending_key_ = std::move(k);
    pending_key_end_ = *consumed_;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Node::Kind::Array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    error_pos_ = position;
    return false;
  }

  Node take_root() { return std::move(root_); }
  bool too_deep() const { return too_deep_; }
  const std::string& error() const { return error_; }
  std::size_t error_pos() const { return error_pos_; }

 private:
  // Where the next value goes: the root, the open array, or the open object under the pending key.
  Node* slot() {
    if (stack_.empty()) return &root_;
    Node* top = stack_.back();
    if (top->kind == Node::Kind::Array) {
      top->items.emplace_back();
      return &top->items.back();
    }
    top->members.push_back(Node::Member{std::move(pending_key_), pending_key_end_, Node{}});
    return &top->members.back().value;
  }
  bool add(Node n) {
    n.end = *consumed_;
    *slot() = std::move(n);
    return true;
  }
  bool open(Node::Kind k) {
    if (stack_.size() >= kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    Node* n = slot();
    n->kind = k;
    stack_.push_back(n);
    return true;
  }
  bool close() {
    stack_.back()->end = *consumed_;
    stack_.pop_back();
    return true;
  }

  const std::size_t* consumed_;
  Node root_;
  std::vector<Node*> stack_;  // children vectors of open nodes are only appended to at the top
  std::string pending_key_;
  std::size_t pending_key_end_ = 0;
  bool too_deep_ = false;
  std::string error_;
  std::size_t error_pos_ = 0;
};

strict::Value to_value(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null: return strict::Value::null();
    case Node::Kind::Bool: return strict::Value::boolean(n.b);
    case Node::Kind::Unsigned: return strict::Value::unsigned_number(n.u);
    case Node::Kind::Signed: return strict::Value::signed_number(n.i);
    case Node::Kind::Float: return strict::Value::float_number(n.f);
    case Node::Kind::String: return strict::Value::string(n.s);
    case Node::Kind::Array: {
      std::vector<strict::Value> items;
      items.reserve(n.items.size());
      for (const auto& i : n.items) items.push_back(to_value(i));
      return strict::Value::array(std::move(items));
    }
    case Node::Kind::Object: {
      std::vector<strict::Member> members;
      members.reserve(n.members.size());
      for (const auto& m : n.members) members.push_back(strict::Member{m.key, to_value(m.value)});
      return strict::Value::object(std::move(members));
    }
  }
  return strict::Value::null();
}

// Errors carry the text they belong to, for the position suffix.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  auto str() const {
    return [this](const Node& v, std::string& o) { return read_string(v, o); };
  }
  auto list() const {
    return [this](const Node& v, std::vector<std::string>& o) { return read_string_list(v, o); };
  }

  ConfigError at(std::string message, std::size_t offset) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    offset = std::min(offset, text_.size());
    for (std::size_t k = 0; k < offset; ++k) {
      if (text_[k] == '\n') {
        ++line;
        line_start = k + 1;
      }
    }
    return ConfigError{message + " at line " + std::to_string(line) + " column " +
                       std::to_string(offset - line_start)};
  }

  ConfigError invalid_type(const Node& got, std::string_view expected) const {
    return at(strict::invalid_type(to_value(got), expected, strict::Path()).message, got.end);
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
    if (n.kind != Node::Kind::Object) return invalid_type(n, expected);
    std::vector<bool> seen(fields.size(), false);
    for (const auto& m : n.members) {
      for (std::size_t k = 0; k < fields.size(); ++k) {
        if (fields[k].name != m.key) continue;
        if (seen[k]) {
          return at(strict::duplicate_field(m.key, strict::Path()).message, m.key_end);
        }
        seen[k] = true;
        if (auto err = fields[k].read(m.value)) return err;
        break;
      }
    }
    for (std::size_t k = 0; k < fields.size(); ++k) {
      if (fields[k].required && !seen[k]) {
        return at(strict::missing_field(fields[k].name, strict::Path()).message, n.end);
      }
    }
    return std::nullopt;
  }

  std::optional<ConfigError> read_string(const Node& n, std::string& out) const {
    if (n.kind != Node::Kind::String) return invalid_type(n, "a string");
    out = n.s;
    return std::nullopt;
  }
  std::optional<ConfigError> read_bool(const Node& n, bool& out) const {
    if (n.kind != Node::Kind::Bool) return invalid_type(n, "a boolean");
    out = n.b;
    return std::nullopt;
  }
  std::optional<ConfigError> read_string_list(const Node& n, std::vector<std::string>& out) const {
    if (n.kind != Node::Kind::Array) return invalid_type(n, "a sequence");
    std::vector<std::string> list;
    list.reserve(n.items.size());
    for (const auto& item : n.items) {
      std::string s;
      if (auto err = read_string(item, s)) return err;
      list.push_back(std::move(s));
    }
    out = std::move(list);
    return std::nullopt;
  }
  // Of repeated keys the later value wins.
  std::optional<ConfigError> read_string_map(const Node& n, StringMap& out) const {
    if (n.kind != Node::Kind::Object) return invalid_type(n, "a map");
    StringMap map;
    for (const auto& m : n.members) {
      std::string s;
      if (auto err = read_string(m.value, s)) return err;
      map.insert_or_assign(m.key, std::move(s));
    }
    out = std::move(map);
    return std::nullopt;
  }

  // null reads as absent.
  template <class T, class F>
  std::optional<ConfigError> read_optional(const Node& n, std::optional<T>& out, F&& read) const {
    if (n.kind == Node::Kind::Null) {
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
    const std::size_t* name_end = nullptr;
    if (n.kind == Node::Kind::String) {
      name = n.s;
      payload = nullptr;
      name_end = &n.end;
    } else if (n.kind == Node::Kind::Object) {
      if (n.members.size() != 1) {
        return at("invalid length " + std::to_string(n.members.size()) +
                      ", expected map with a single key",
                  n.end);
      }
      name = n.members.front().key;
      payload = &n.members.front().value;
      name_end = &n.members.front().key_end;
    } else {
      return invalid_type(n, expected);
    }
    for (auto v : variants) {
      if (v == name) return std::nullopt;
    }
    return at(strict::unknown_variant(name, variants, strict::Path()).message, *name_end);
  }

  std::optional<ConfigError> read_unit_payload(const Node* payload) const {
    if (payload && payload->kind != Node::Kind::Null) return invalid_type(*payload, "unit variant");
    return std::nullopt;
  }

  std::optional<ConfigError> read_package_manager(const Node& n, PackageManager& out) const {
    static constexpr std::array<std::string_view, 3> kVariants{"npm", "local", "custom"};
    std::string name;
    const Node* payload = nullptr;
    if (auto err = read_variant(n, kVariants, "enum PackageManager", name, payload)) return err;
    if (name == "custom") {
      // custom needs the manager's name; the bare string has none.
      if (!payload) return at("invalid type: unit variant, expected newtype variant", n.end);
      std::string custom;
      if (auto err = read_string(*payload, custom)) return err;
      out = PackageManager::custom(std::move(custom));
      return std::nullopt;
    }
    if (auto err = read_unit_payload(payload)) return err;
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
    auto r = shared_types::read_optional_model_provider_config(to_value(n), strict::Path());
    if (!r) return at(r.error().message, n.end);
    out = std::move(*r);
    return std::nullopt;
  }

  std::optional<ConfigError> read_agent(const Node& n, AgentConfig& out) const {
    AgentConfig c;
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
    if (n.kind != Node::Kind::Object) return invalid_type(n, "a map");
    std::map<std::string, T> map;
    for (const auto& m : n.members) {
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
  std::string_view text_;
};

}  // namespace

std::expected<EmbeddedConfig, ConfigError> parse_embedded_config(std::string_view json_text) {
  Reader reader(json_text);
  std::size_t consumed = 0;
  TreeBuilder builder(&consumed);
  const char* base = json_text.data();
  CountingIterator first(base, base, &consumed);
  CountingIterator last(base + json_text.size(), base, nullptr);
  const bool ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                                            /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) {
    if (builder.too_deep()) return std::unexpected(reader.at("recursion limit exceeded", consumed));
    // nlohmann's message already names the line and column.
    std::string msg = builder.error();
    if (auto p = msg.find("] "); p != std::string::npos) msg.erase(0, p + 2);
    return std::unexpected(ConfigError{std::move(msg)});
  }
  Node root = builder.take_root();
  EmbeddedConfig config;
  if (auto err = reader.read_embedded(root, config)) return std::unexpected(std::move(*err));
  return config;
}

}  // namespace brelm::agent_config
