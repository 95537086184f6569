#pragma once
// The log form of the chat request's records: `Name { field: value, ... }`, texts quoted with
// escapes, None / Some(value) for optional values, and a multi-line mode with four-space indents.
// Records provide `debug_node(const T&)`; `debug_string` renders a node in either mode, and
// BRELM_DEBUG_FORMATTER makes a record printable with fmt ("{}" one line, "{:#}" multi-line).
// Including this header also makes every std::optional printable with fmt in that form.
#include <platform/outside_text.hpp>

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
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

namespace brelm::shared_types::detail {
// Texts (outside texts too) and paths are quoted in the log form; everything else is written as
// fmt writes it.
template <class T>
inline constexpr bool kQuotedInLogForm =
    std::is_convertible_v<const T&, std::string_view> || std::is_same_v<T, platform::OutsideText> ||
    std::is_same_v<T, std::filesystem::path>;
}  // namespace brelm::shared_types::detail

// std::optional in the log form: None, or Some(value) with texts and paths quoted and escaped
// (Some("a\"b"), Some(1)). A format spec applies to the value: "{:.1f}" on an optional double
// gives Some(2.5). Defined here because fmt knows no form for std::optional of its own.
template <class T>
struct fmt::formatter<std::optional<T>> {
  static constexpr bool kQuoted = brelm::shared_types::detail::kQuotedInLogForm<T>;

  constexpr auto parse(fmt::format_parse_context& ctx) {
    if constexpr (kQuoted) {
      return ctx.begin();
    } else {
      return inner_.parse(ctx);
    }
  }
  template <class Ctx>
  auto format(const std::optional<T>& v, Ctx& ctx) const -> decltype(ctx.out()) {
    if (!v) return fmt::format_to(ctx.out(), "None");
    auto out = fmt::format_to(ctx.out(), "Some(");
    if constexpr (kQuoted) {
      std::string quoted;
      if constexpr (std::is_same_v<T, std::filesystem::path>) {
        quoted = brelm::shared_types::debug_quote(v->string());
      } else {
        quoted = brelm::shared_types::debug_quote(std::string_view(*v));
      }
      out = std::copy(quoted.begin(), quoted.end(), out);
    } else {
      ctx.advance_to(out);
      out = inner_.format(*v, ctx);
    }
    *out++ = ')';
    return out;
  }

 private:
  std::conditional_t<kQuoted, fmt::formatter<std::string_view>, fmt::formatter<T>> inner_;
};
