/*
 * Renders an agent's session/update JSON-RPC line straight into a progress message's data text.
 * Scanner validates the whole line in one pass and records every value as a Node of byte offsets
 * into the line, with object members and array items chained through first and next.
 * render_session_update_line then finds method, params, sessionId, update and _meta by walking
 * those chains, and Writer emits the update with its keys sorted. Plain strings and numbers are
 * copied from the line, and the rest go through the JSON library. Any failure yields nullopt, so
 * the caller falls back to the tree road.
 */
#include <shared_types/session_update_render.hpp>
#include <shared_types/strict_json.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace brelm::shared_types {

namespace {

// Marks a missing child or sibling. Lines this long or longer are refused up front, so no real
// offset or index can equal it.
constexpr std::uint32_t kNone = 0xffffffffu;

enum class Kind : std::uint8_t { Literal, Number, String, Array, Object };

// One value of the line, by position. Children of an array or object are chained by `next`.
struct Node {
  Kind kind = Kind::Literal;
  bool plain = true;  // strings and numbers: the raw text is already the writer's form
  std::uint32_t begin = 0, end = 0;          // raw text, quotes included
  std::uint32_t key_begin = 0, key_end = 0;  // member key, without quotes (unescaped: see below)
  // Index of the first child in the node table; kNone for scalars and for empty containers.
  std::uint32_t first = kNone;
  // Next sibling under the same parent, in document order.
  std::uint32_t next = kNone;
};

// A validating scanner with the JSON library's acceptance rules (RFC 8259, well-formed UTF-8,
// paired surrogates). Keys holding an escape are refused: their order and equality would need
// decoding, and no agent writes them.
class Scanner {
 public:
  // The node table is appended to, not cleared; render_session_update_line clears it before each
  // line.
  Scanner(std::string_view text, std::size_t max_depth, std::vector<Node>& nodes)
      : s_(text), max_depth_(max_depth), nodes_(nodes) {}

  bool document(std::uint32_t& root) {
    skip_ws();
    // Only an object is accepted at the top, as a JSON-RPC message is one.
    if (at_end() || s_[pos_] != '{') return false;
    if (!value(root, 0)) return false;
    skip_ws();
    // Anything but whitespace after the top object refuses the line.
    return at_end();
  }

 private:
  bool at_end() const { return pos_ >= s_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(s_[pos_]); }
  void skip_ws() {
    while (!at_end()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  std::uint32_t add(Kind k) {
    // begin is the current position, the opening quote, bracket or first character; end is filled
    // in once the value has been scanned.
    nodes_.push_back(Node{k, true, static_cast<std::uint32_t>(pos_), 0, 0, 0, kNone, kNone});
    // An index rather than a pointer, because later push_back calls may move the table.
    return static_cast<std::uint32_t>(nodes_.size() - 1);
  }

  bool value(std::uint32_t& out, std::size_t depth) {
    skip_ws();
    if (at_end()) return false;
    const char c = s_[pos_];
    if (c == '{' || c == '[') {
      // depth counts open containers, with the top object at 1, so a max_depth of 1 admits only a
      // flat top object.
      if (depth + 1 > max_depth_) return false;
      return c == '{' ? object(out, depth + 1) : array(out, depth + 1);
    }
    if (c == '"') {
      out = add(Kind::String);
      bool plain = true, escaped = false;
      if (!string(plain, escaped)) return false;
      nodes_[out].plain = plain;
      nodes_[out].end = static_cast<std::uint32_t>(pos_);
      return true;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      out = add(Kind::Number);
      bool plain = true;
      if (!number(plain)) return false;
      nodes_[out].plain = plain;
      nodes_[out].end = static_cast<std::uint32_t>(pos_);
      return true;
    }
    // Literals are matched by prefix only. Whatever follows is checked by the caller's separator
    // test, so "trueX" fails at the 'X'.
    for (std::string_view lit : {std::string_view("true"), std::string_view("false"), std::string_view("null")}) {
      if (s_.substr(pos_, lit.size()) == lit) {
        out = add(Kind::Literal);
        pos_ += lit.size();
        nodes_[out].end = static_cast<std::uint32_t>(pos_);
        return true;
      }
    }
    return false;
  }

  bool object(std::uint32_t& out, std::size_t depth) {
    // Added before its members, so a container's index is lower than that of every node inside it.
    out = add(Kind::Object);
    ++pos_;  // '{'
    skip_ws();
    if (!at_end() && s_[pos_] == '}') {
      ++pos_;
      nodes_[out].end = static_cast<std::uint32_t>(pos_);
      return true;
    }
    std::uint32_t last = kNone;
    for (;;) {
      skip_ws();
      if (at_end() || s_[pos_] != '"') return false;
      // Key offsets leave out the quotes: key_begin is past the opening quote, and key_end, taken
      // after string() has stepped past the closing one, points at that quote.
      const auto key_begin = static_cast<std::uint32_t>(pos_ + 1);
      bool plain = true, escaped = false;
      // Escaped keys are refused because every key comparison below works on raw bytes.
      if (!string(plain, escaped) || escaped) return false;
      const auto key_end = static_cast<std::uint32_t>(pos_ - 1);
      skip_ws();
      if (at_end() || s_[pos_] != ':') return false;
      ++pos_;
      std::uint32_t child = kNone;
      if (!value(child, depth)) return false;
      // The key is stored on the member's value node, so member() reads keys off the chained
      // children.
      nodes_[child].key_begin = key_begin;
      nodes_[child].key_end = key_end;
      // last keeps the chain in document order without walking it again.
      if (last == kNone) nodes_[out].first = child; else nodes_[last].next = child;
      last = child;
      skip_ws();
      if (at_end()) return false;
      if (s_[pos_] == ',') { ++pos_; continue; }
      if (s_[pos_] != '}') return false;
      ++pos_;
      nodes_[out].end = static_cast<std::uint32_t>(pos_);
      return true;
    }
  }

  bool array(std::uint32_t& out, std::size_t depth) {
    out = add(Kind::Array);
    ++pos_;  // '['
    skip_ws();
    if (!at_end() && s_[pos_] == ']') {
      ++pos_;
      nodes_[out].end = static_cast<std::uint32_t>(pos_);
      return true;
    }
    std::uint32_t last = kNone;
    for (;;) {
      std::uint32_t child = kNone;
      if (!value(child, depth)) return false;
      if (last == kNone) nodes_[out].first = child; else nodes_[last].next = child;
      last = child;
      skip_ws();
      if (at_end()) return false;
      if (s_[pos_] == ',') { ++pos_; continue; }
      if (s_[pos_] != ']') return false;
      ++pos_;
      nodes_[out].end = static_cast<std::uint32_t>(pos_);
      return true;
    }
  }

  static int hex(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool hex4(unsigned& out) {
    if (s_.size() - pos_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex(static_cast<unsigned char>(s_[pos_ + i]));
      if (h < 0) return false;
      out = out * 16 + static_cast<unsigned>(h);
    }
    pos_ += 4;
    return true;
  }

  // At the opening quote; ends past the closing one. `plain`: only the escapes the writer itself
  // uses (\" \\ \b \f \n \r \t); `escaped`: any escape at all.
  bool string(bool& plain, bool& escaped) {
    ++pos_;
    for (;;) {
      // Runs of plain ASCII are the bulk of an update.
      while (!at_end()) {
        const unsigned char c = peek();
        // Stops at a control character, a quote, a backslash or any non-ASCII byte, each handled
        // below.
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
        ++pos_;
      }
      if (at_end()) return false;
      const unsigned char c = peek();
      if (c == '"') {
        ++pos_;
        return true;
      }
      // Raw control characters are not allowed inside JSON strings.
      if (c < 0x20) return false;
      if (c == '\\') {
        escaped = true;
        // A backslash as the last byte cannot begin a complete escape.
        if (s_.size() - pos_ < 2) return false;
        const char e = s_[pos_ + 1];
        pos_ += 2;
        switch (e) {
          case '"': case '\\': case 'b': case 'f': case 'n': case 'r': case 't': break;
          // \/ is valid JSON, but the library writes '/' unescaped, so the raw text is not the
          // writer's form.
          case '/': plain = false; break;
          case 'u': {
            plain = false;
            unsigned cp = 0;
            if (!hex4(cp)) return false;
            if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (s_.size() - pos_ < 2 || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') return false;
              pos_ += 2;
              unsigned low = 0;
              if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            }
            break;
          }
          default: return false;
        }
        continue;
      }
      // A UTF-8 sequence, well formed as RFC 3629 has it.
      auto cont = [&](std::size_t i, unsigned char lo, unsigned char hi) {
        if (pos_ + i >= s_.size()) return false;
        const auto b = static_cast<unsigned char>(s_[pos_ + i]);
        return b >= lo && b <= hi;
      };
      std::size_t n = 0;
      // The lead byte fixes the sequence length and the range of its second byte. The narrow
      // ranges after E0, ED, F0 and F4 rule out overlong forms, surrogates and code points above
      // U+10FFFF. C0, C1 and F5 to FF are no lead bytes, so n stays 0.
      if (c >= 0xC2 && c <= 0xDF) n = cont(1, 0x80, 0xBF) ? 2 : 0;
      else if (c == 0xE0) n = cont(1, 0xA0, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
      else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) n = cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
      else if (c == 0xED) n = cont(1, 0x80, 0x9F) && cont(2, 0x80, 0xBF) ? 3 : 0;
      else if (c == 0xF0) n = cont(1, 0x90, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
      else if (c >= 0xF1 && c <= 0xF3) n = cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
      else if (c == 0xF4) n = cont(1, 0x80, 0x8F) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
      if (n == 0) return false;
      pos_ += n;
    }
  }

  // `plain`: an integer the writer prints as it stands (no fraction or exponent, not "-0", short
  // enough for 64 bits).
  bool number(bool& plain) {
    const std::size_t start = pos_;
    // at_end is checked after the sign because "-" alone is no number.
    if (s_[pos_] == '-') ++pos_;
    if (at_end()) return false;
    // A leading zero takes one digit only. In "01" the '1' is left for the caller, which fails on
    // it.
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
      while (!at_end() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    } else {
      return false;
    }
    if (!at_end() && s_[pos_] == '.') {
      plain = false;
      ++pos_;
      const std::size_t d = pos_;
      while (!at_end() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      // A decimal point needs at least one digit after it, so "1." is refused.
      if (pos_ == d) return false;
    }
    if (!at_end() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      plain = false;
      ++pos_;
      if (!at_end() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      const std::size_t d = pos_;
      while (!at_end() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      if (pos_ == d) return false;
    }
    const std::string_view text = s_.substr(start, pos_ - start);
    // Up to 18 digits stay below 10^18 and fit in 64 bits with either sign. Longer ones, such as
    // the 20 digits of 12345678901234567890, go through the library, and so does "-0", whose raw
    // text is not what the library writes.
    const std::size_t digits = text.size() - (text[0] == '-' ? 1 : 0);
    if (digits > 18 || text == "-0") plain = false;
    return true;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::size_t max_depth_;
  std::vector<Node>& nodes_;
};

class Writer {
 public:
  Writer(std::string_view text, const std::vector<Node>& nodes) : s_(text), nodes_(nodes) {}

  // Meaningful only for nodes that are object members; any other node holds key offsets 0 and 0
  // and gives an empty view.
  std::string_view key(const Node& n) const { return s_.substr(n.key_begin, n.key_end - n.key_begin); }
  std::string_view raw(const Node& n) const { return s_.substr(n.begin, n.end - n.begin); }

  // A string or number in the writer's form: its raw text when that already is, else through the
  // library, as the tree road would print it.
  bool scalar(std::string& out, const Node& n) const {
    if (n.plain) {
      out += raw(n);
      return true;
    }
    // Re-parsing just this one value gives the tree road's number type and string escaping.
    const auto j = nlohmann::json::parse(raw(n), nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return false;
    strict::append_compact(out, j);
    return true;
  }

  bool value(std::string& out, const Node& n) const {
    switch (n.kind) {
      // true, false and null are already in the writer's form.
      case Kind::Literal: out += raw(n); return true;
      case Kind::Number:
      case Kind::String: return scalar(out, n);
      case Kind::Array: {
        out += '[';
        bool first = true;
        // Array items keep document order; only object keys are sorted.
        for (auto i = n.first; i != kNone; i = nodes_[i].next) {
          if (!first) out += ',';
          first = false;
          if (!value(out, nodes_[i])) return false;
        }
        out += ']';
        return true;
      }
      case Kind::Object: return object(out, n, false, nullptr);
    }
    return false;
  }

  // An object with its keys sorted; `untag` leaves out "sessionUpdate", `request_id` (the JSON
  // text of a string) replaces or adds "request_id". Repeated keys are refused.
  bool object(std::string& out, const Node& n, bool untag, const std::string* request_id) const {
    struct Item {
      std::string_view key;
      std::uint32_t node;  // kNone: the request id
    };
    // Up to 16 members sort on the stack. The 17th push copies those 16 into large and continues
    // there.
    Item small[16];
    std::vector<Item> large;
    std::size_t count = 0;
    auto push = [&](Item it) {
      if (count < std::size(small)) {
        small[count++] = it;
        return;
      }
      if (large.empty()) large.assign(small, small + count);
      large.push_back(it);
      ++count;
    };
    for (auto i = n.first; i != kNone; i = nodes_[i].next) {
      const auto k = key(nodes_[i]);
      // The update's tag is dropped because it becomes the message's sub_type.
      if (untag && k == "sessionUpdate") continue;
      // An agent-sent request_id is replaced, not kept beside the one taken from _meta.
      if (request_id != nullptr && k == "request_id") continue;
      push(Item{k, i});
    }
    if (request_id != nullptr) push(Item{"request_id", kNone});
    Item* items = large.empty() ? small : large.data();
    // Raw key bytes compare the same way the library orders its object keys, which holds because
    // no key here has an escape.
    std::sort(items, items + count, [](const Item& a, const Item& b) { return a.key < b.key; });
    out += '{';
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) {
        // Sorting puts repeated keys side by side, so comparing each key with the one before finds
        // every repeat, and the line is left to the ordinary road.
        if (items[i].key == items[i - 1].key) return false;
        out += ',';
      }
      out += '"';
      out += items[i].key;
      out += "\":";
      if (items[i].node == kNone) {
        // The request id is already JSON text, quotes included.
        out += *request_id;
      } else if (!value(out, nodes_[items[i].node])) {
        return false;
      }
    }
    out += '}';
    return true;
  }

 private:
  std::string_view s_;
  const std::vector<Node>& nodes_;
};

// The member `name` of an object node; kNone when absent, `dup` when it is there twice.
std::uint32_t member(const std::vector<Node>& nodes, std::string_view text, const Node& obj,
                     std::string_view name, bool& dup) {
  // Scans the whole chain instead of stopping at the first hit, so a repeated key is noticed.
  std::uint32_t found = kNone;
  for (auto i = obj.first; i != kNone; i = nodes[i].next) {
    const Node& c = nodes[i];
    if (text.substr(c.key_begin, c.key_end - c.key_begin) != name) continue;
    // dup is only ever set, never cleared, so one flag collects repeats across several lookups.
    if (found != kNone) dup = true;
    found = i;
  }
  return found;
}

}  // namespace

std::optional<RenderedSessionUpdate> render_session_update_line(std::string_view line,
                                                                std::size_t max_nesting) {
  // Offsets are 32-bit and kNone is reserved.
  if (line.size() >= kNone) return std::nullopt;
  // Reused: a line costs no allocation for its node table once the table has grown.
  thread_local std::vector<Node> nodes;
  nodes.clear();
  std::uint32_t root = kNone;
  // This fails for any invalid JSON, a non-object top, nesting past max_nesting or an escaped key.
  if (!Scanner(line, max_nesting, nodes).document(root)) return std::nullopt;
  bool dup = false;
  const Node& top = nodes[root];
  const auto method = member(nodes, line, top, "method", dup);
  const auto params = member(nodes, line, top, "params", dup);
  // An "id" makes the message a request, not a notification.
  if (dup || member(nodes, line, top, "id", dup) != kNone) return std::nullopt;
  if (method == kNone || nodes[method].kind != Kind::String || params == kNone ||
      nodes[params].kind != Kind::Object)
    return std::nullopt;
  const Writer w(line, nodes);
  // Compared raw, so an escaped spelling of the method is not recognised here.
  if (w.raw(nodes[method]) != "\"session/update\"") return std::nullopt;

  const Node& p = nodes[params];
  const auto session = member(nodes, line, p, "sessionId", dup);
  const auto update = member(nodes, line, p, "update", dup);
  const auto meta = member(nodes, line, p, "_meta", dup);
  if (dup || session == kNone || update == kNone || nodes[session].kind != Kind::String ||
      nodes[update].kind != Kind::Object)
    return std::nullopt;
  const auto session_raw = w.raw(nodes[session]);
  // The id is copied without its quotes, so it must need no unescaping.
  if (session_raw.find('\\') != std::string_view::npos) return std::nullopt;

  // The request id of `_meta`, when it is a string: written into the data.
  std::optional<std::string> request_id;
  if (meta != kNone && nodes[meta].kind == Kind::Object) {
    // A _meta that is no object, or a request_id that is no string, gives no request id.
    const auto rid = member(nodes, line, nodes[meta], "request_id", dup);
    if (dup) return std::nullopt;
    if (rid != kNone && nodes[rid].kind == Kind::String) {
      request_id.emplace();
      // Kept as JSON text with its quotes, ready to splice into the output.
      if (!w.scalar(*request_id, nodes[rid])) return std::nullopt;
    }
  }
  const std::string* rid_json = request_id ? &*request_id : nullptr;

  const Node& u = nodes[update];
  std::string_view kind;
  if (const auto tag = member(nodes, line, u, "sessionUpdate", dup); tag != kNone && nodes[tag].kind == Kind::String) {
    const auto raw = w.raw(nodes[tag]);
    if (raw.find('\\') != std::string_view::npos) return std::nullopt;
    // A missing or non-string tag leaves kind empty, which falls through to unknown_update below.
    kind = raw.substr(1, raw.size() - 2);
  }
  // This also catches a repeated sessionUpdate found by the lookup above.
  if (dup) return std::nullopt;

  RenderedSessionUpdate r;
  r.session_id = std::string(session_raw.substr(1, session_raw.size() - 2));
  // Reserves about the update's raw size, with some room left for the request id.
  r.data_json.reserve(u.end - u.begin + 64);
  std::string& out = r.data_json;
  if (kind == "user_message_chunk" || kind == "agent_message_chunk" || kind == "agent_thought_chunk" ||
      kind == "tool_call" || kind == "tool_call_update" || kind == "plan") {
    r.sub_type = std::string(kind);
    // These kinds keep the update's members, without the tag, and merge the request id in among
    // the sorted keys.
    if (!w.object(out, u, true, rid_json)) return std::nullopt;
  } else if (kind == "available_commands_update" || kind == "current_mode_update") {
    r.sub_type = std::string(kind);
    // These kinds wrap the whole update under one key. Both keys sort before "request_id", so
    // appending the id afterwards keeps the keys in order.
    out += kind == "available_commands_update" ? "{\"available_commands\":" : "{\"current_mode_id\":";
    if (!w.object(out, u, true, nullptr)) return std::nullopt;
    if (rid_json) {
      out += ",\"request_id\":";
      out += *rid_json;
    }
    out += '}';
  } else {
    // Kinds this program does not know carry nothing of the agent's.
    r.sub_type = "unknown_update";
    // An unknown kind's data holds at most the request id.
    out += '{';
    if (rid_json) {
      out += "\"request_id\":";
      out += *rid_json;
    }
    out += '}';
  }
  return r;
}

}  // namespace brelm::shared_types
