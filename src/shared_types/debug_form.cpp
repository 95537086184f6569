/*
 * Builds the log form as a tree of nodes and renders it as text. Each factory fills one node of
 * one kind: atoms carry finished text, records carry named fields, tuples and lists carry items,
 * and maps carry key and value node pairs. render starts render_to at indent zero. render_to
 * recurses into child nodes, adding four spaces of indent per level in multi-line mode and keeping
 * zero on one line; tuples and lists share their bracketed layout through render_items. The
 * helpers at the end turn string containers into list nodes and masked map nodes.
 */
#include <shared_types/debug_form.hpp>
#include <shared_types/masking.hpp>
#include <platform/text.hpp>

#include <fmt/format.h>

#include <cmath>

namespace brelm::shared_types {

std::string debug_quote(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default: {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(u));
        } else {
          out += c;
        }
      }
    }
  }
  // What the C0 escapes leave to show: C1 and bidirectional controls, and bytes that are no UTF-8,
  // as a log line shows them anywhere.
  return "\"" + platform::escape_for_log(out) + "\"";
}

DebugNode DebugNode::atom(std::string text) {
  DebugNode n;
  n.kind_ = Kind::Atom;
  n.text_ = std::move(text);
  return n;
}

DebugNode DebugNode::text(std::string_view s) { return atom(debug_quote(s)); }

// NaN and the infinities get fixed words; any other value starts from fmt's shortest form.
DebugNode DebugNode::number(double d) {
  if (std::isnan(d)) return atom("NaN");
  if (std::isinf(d)) return atom(d > 0 ? "inf" : "-inf");
  std::string s = fmt::format("{}", d);
  if (auto e = s.find('e'); e != std::string::npos) {
    // 1e+20 -> 1e20, 1e-07 -> 1e-7
    std::string mant = s.substr(0, e);
    std::string exp = s.substr(e + 1);
    // The sign is dropped and leading zeros are stripped, keeping at least one digit: "1e+20"
    // gives "1e20", "1e-07" gives "1e-7". The mantissa is left as fmt wrote it, with no ".0"
    // added.
    bool neg = !exp.empty() && exp[0] == '-';
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.erase(0, 1);
    while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
    return atom(mant + "e" + (neg ? "-" : "") + exp);
  }
  // An integral value prints as "2" in fmt, so ".0" marks it as a double: 2 gives "2.0".
  if (s.find('.') == std::string::npos) s += ".0";
  return atom(std::move(s));
}

DebugNode DebugNode::number(std::uint64_t u) { return atom(fmt::format("{}", u)); }
DebugNode DebugNode::boolean(bool b) { return atom(b ? "true" : "false"); }
DebugNode DebugNode::none() { return atom("None"); }
// Some is a one-item tuple, so it renders as Some(x) on one line and with its item indented in
// multi-line mode.
DebugNode DebugNode::some(DebugNode inner) { return tuple("Some", {std::move(inner)}); }

DebugNode DebugNode::record(std::string name,
                            std::vector<std::pair<std::string, DebugNode>> fields) {
  DebugNode n;
  n.kind_ = Kind::Struct;
  n.text_ = std::move(name);
  n.fields_ = std::move(fields);
  return n;
}

DebugNode DebugNode::tuple(std::string name, std::vector<DebugNode> items) {
  DebugNode n;
  n.kind_ = Kind::Tuple;
  n.text_ = std::move(name);
  n.items_ = std::move(items);
  return n;
}

DebugNode DebugNode::list(std::vector<DebugNode> items) {
  DebugNode n;
  n.kind_ = Kind::List;
  n.items_ = std::move(items);
  return n;
}

DebugNode DebugNode::map(std::vector<std::pair<DebugNode, DebugNode>> entries) {
  DebugNode n;
  n.kind_ = Kind::Map;
  n.entries_ = std::move(entries);
  return n;
}

std::string DebugNode::render(bool pretty) const {
  std::string out;
  render_to(out, pretty, 0);
  return out;
}

void DebugNode::render_items(std::string& out, bool pretty, int indent, char open, char close) const {
  out += open;
  if (pretty) {
    out += '\n';
    const std::string inner_pad(static_cast<std::size_t>(indent + 4), ' ');
    for (const auto& item : items_) {
      out += inner_pad;
      // A nested item renders at the deeper indent, so its own closing bracket lines up with the
      // item's start.
      item.render_to(out, true, indent + 4);
      out += ",\n";
    }
    // The closing bracket goes back to this node's indent; with no items, pretty output is still
    // an open bracket, a line break and the close.
    out += std::string(static_cast<std::size_t>(indent), ' ');
  } else {
    for (std::size_t i = 0; i < items_.size(); ++i) {
      if (i) out += ", ";
      items_[i].render_to(out, false, 0);
    }
  }
  out += close;
}

void DebugNode::render_to(std::string& out, bool pretty, int indent) const {
  const std::string pad(static_cast<std::size_t>(indent), ' ');
  const std::string inner_pad(static_cast<std::size_t>(indent + 4), ' ');
  switch (kind_) {
    // Atoms are written as they are; text nodes were already quoted when built.
    case Kind::Atom: out += text_; return;
    case Kind::Struct:
      out += text_;
      // A record without fields renders as its bare name in both modes.
      if (fields_.empty()) return;
      if (pretty) {
        out += " {\n";
        for (const auto& [name, value] : fields_) {
          out += inner_pad + name + ": ";
          value.render_to(out, true, indent + 4);
          out += ",\n";
        }
        out += pad + "}";
      } else {
        out += " { ";
        for (std::size_t i = 0; i < fields_.size(); ++i) {
          if (i) out += ", ";
          out += fields_[i].first + ": ";
          fields_[i].second.render_to(out, false, 0);
        }
        out += " }";
      }
      return;
    case Kind::Tuple:
      out += text_;
      render_items(out, pretty, indent, '(', ')');
      return;
    case Kind::List:
      // An empty list falls back to one-line mode so it renders as [] instead of a bracket, a line
      // break and a bracket.
      render_items(out, pretty && !items_.empty(), indent, '[', ']');
      return;
    case Kind::Map:
      out += '{';
      // An empty map renders as {} in both modes for the same reason.
      if (pretty && !entries_.empty()) {
        out += '\n';
        for (const auto& [k, v] : entries_) {
          out += inner_pad;
          k.render_to(out, true, indent + 4);
          out += ": ";
          v.render_to(out, true, indent + 4);
          out += ",\n";
        }
        out += pad;
      } else {
        for (std::size_t i = 0; i < entries_.size(); ++i) {
          if (i) out += ", ";
          entries_[i].first.render_to(out, false, 0);
          out += ": ";
          entries_[i].second.render_to(out, false, 0);
        }
      }
      out += '}';
      return;
  }
}

DebugNode debug_node(const std::vector<std::string>& v) {
  std::vector<DebugNode> items;
  items.reserve(v.size());
  // Each element is quoted and escaped as a text node.
  for (const auto& s : v) items.push_back(DebugNode::text(s));
  return DebugNode::list(std::move(items));
}

DebugNode debug_node_masked(const std::map<std::string, std::string>& m) {
  std::vector<std::pair<DebugNode, DebugNode>> entries;
  for (const auto& [k, v] : m) {
    // Keys are quoted but never masked; each value is masked according to its own key. The
    // std::map gives the entries in key order.
    entries.emplace_back(DebugNode::text(k), DebugNode::text(mask_env_value(k, v)));
  }
  return DebugNode::map(std::move(entries));
}

}  // namespace brelm::shared_types
