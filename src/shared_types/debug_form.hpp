#pragma once
// The log form of the chat request's records: `Name { field: value, ... }`, texts quoted with
// escapes, None / Some(value) for optional values, and a multi-line mode with four-space indents.
// Records provide `debug_node(const T&)`; `debug_string` renders a node in either mode, and
// BRELM_DEBUG_FORMATTER makes a record printable with fmt ("{}" one line, "{:#}" multi-line).
#include <fmt/format.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brelm::shared_types {

class DebugNode {
 public:
  enum class Kind { Atom, Struct, Tuple, List, Map };

  static DebugNode atom(std::string text);
  static DebugNode text(std::string_view s);  // quoted, escaped
  static DebugNode number(double d);          // always with a fraction: 2.0
  static DebugNode number(std::uint64_t u);
  static DebugNode boolean(bool b);
  static DebugNode none();
  static DebugNode some(DebugNode inner);
  // Name { field: value, ... }
  static DebugNode record(std::string name, std::vector<std::pair<std::string, DebugNode>> fields);
  // Name(item, ...)
  static DebugNode tuple(std::string name, std::vector<DebugNode> items);
  static DebugNode list(std::vector<DebugNode> items);
  static DebugNode map(std::vector<std::pair<DebugNode, DebugNode>> entries);

  std::string render(bool pretty) const;

 private:
  void render_to(std::string& out, bool pretty, int indent) const;
  // A tuple's or list's items between `open` and `close`, one per line when `pretty`.
  void render_items(std::string& out, bool pretty, int indent, char open, char close) const;

  Kind kind_ = Kind::Atom;
  std::string text_;  // atom text or record/tuple name
  std::vector<DebugNode> items_;
  std::vector<std::pair<std::string, DebugNode>> fields_;
  std::vector<std::pair<DebugNode, DebugNode>> entries_;
};

// Quoted text with the escapes of the log form.
std::string debug_quote(std::string_view s);

DebugNode debug_node(const std::vector<std::string>& v);
// Entries with masked values (mask_env_value): environment and metadata maps can hold secrets.
DebugNode debug_node_masked(const std::map<std::string, std::string>& m);

template <class T>
DebugNode debug_node_optional(const std::optional<T>& v) {
  if (!v) return DebugNode::none();
  return DebugNode::some(debug_node(*v));
}

// Some("text") or None.
inline DebugNode debug_node_optional_text(const std::optional<std::string>& s) {
  return s ? DebugNode::some(DebugNode::text(*s)) : DebugNode::none();
}

template <class T>
std::string debug_string(const T& v, bool pretty = false) {
  return debug_node(v).render(pretty);
}

template <class T>
struct DebugFormatter {
  bool pretty = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      pretty = true;
      ++it;
    }
    return it;
  }
  template <class Ctx>
  auto format(const T& v, Ctx& ctx) const {
    auto s = debug_string(v, pretty);
    return std::copy(s.begin(), s.end(), ctx.out());
  }
};

}  // namespace brelm::shared_types

#define BRELM_DEBUG_FORMATTER(T) \
  template <>                    \
  struct fmt::formatter<T> : brelm::shared_types::DebugFormatter<T> {}
