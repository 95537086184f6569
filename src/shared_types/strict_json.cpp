/*
 * Implements the strict JSON layer: a Value variant, a SAX builder over the nlohmann parser, error
 * messages in one fixed wording, readers that turn Values into plain types and records, and
 * compact writers. parse runs the text through TreeBuilder, which keeps a stack of open containers
 * and attaches each finished value to the top one. Object members stay in document order, and
 * repeated keys stay as separate members. TextTree::parse does the same through a
 * CountingIterator, so each value's and key's end offset can be looked up by address afterwards.
 * Readers report failures as ReadError values whose path comes from a Path chain.
 */
#include <shared_types/strict_json.hpp>

#include <shared_types/debug_form.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>

namespace brelm::shared_types::strict {

// ---------------------------------------------------------------------------------------------
// Value

Value Value::boolean(bool b) {
  Value v;
  v.data_ = b;
  return v;
}
Value Value::unsigned_number(std::uint64_t u) {
  Value v;
  v.data_ = u;
  return v;
}
Value Value::signed_number(std::int64_t i) {
  Value v;
  v.data_ = i;
  return v;
}
Value Value::float_number(double d) {
  Value v;
  v.data_ = d;
  return v;
}
Value Value::string(std::string s) {
  Value v;
  v.data_ = std::move(s);
  return v;
}
Value Value::array(std::vector<Value> items) {
  Value v;
  v.data_ = std::move(items);
  return v;
}
Value Value::object(std::vector<Member> members) {
  Value v;
  v.data_ = std::move(members);
  return v;
}

static_assert(sizeof(Value) <= 48, "a parsed body must not cost much more than its text");

namespace {
// Fallbacks for the const accessors on a value of the wrong kind, so those accessors can return a
// reference without allocating.
const std::string kEmptyString;
const std::vector<Value> kNoItems;
const std::vector<Member> kNoMembers;
}  // namespace

bool Value::as_bool() const {
  const bool* b = std::get_if<bool>(&data_);
  // Only the exact alternative counts. A wrong kind reads as false here, and the number accessors
  // below read it as 0, so as_unsigned on a Signed value gives 0.
  return b != nullptr && *b;
}
std::uint64_t Value::as_unsigned() const {
  const std::uint64_t* u = std::get_if<std::uint64_t>(&data_);
  return u != nullptr ? *u : 0;
}
std::int64_t Value::as_signed() const {
  const std::int64_t* i = std::get_if<std::int64_t>(&data_);
  return i != nullptr ? *i : 0;
}
double Value::as_float() const {
  const double* d = std::get_if<double>(&data_);
  return d != nullptr ? *d : 0;
}
const std::string& Value::as_string() const {
  const std::string* s = std::get_if<std::string>(&data_);
  return s != nullptr ? *s : kEmptyString;
}
const std::vector<Value>& Value::items() const {
  const auto* a = std::get_if<std::vector<Value>>(&data_);
  return a != nullptr ? *a : kNoItems;
}
// The mutable accessors use std::get, so on the wrong kind they throw std::bad_variant_access
// instead of falling back.
std::vector<Value>& Value::items() { return std::get<std::vector<Value>>(data_); }
const std::vector<Member>& Value::members() const {
  const auto* o = std::get_if<std::vector<Member>>(&data_);
  return o != nullptr ? *o : kNoMembers;
}
std::vector<Member>& Value::members() { return std::get<std::vector<Member>>(data_); }

// Unlike as_float, this converts any of the three number kinds; a 64-bit integer may round.
double Value::as_double() const {
  switch (kind()) {
    case Kind::Unsigned: return static_cast<double>(as_unsigned());
    case Kind::Signed: return static_cast<double>(as_signed());
    case Kind::Float: return as_float();
    default: return 0;
  }
}

// ---------------------------------------------------------------------------------------------
// Errors

bool ReadError::is_syntax() const {
  // These kinds arise from the text itself rather than from reading a parsed value.
  return kind == ErrorKind::Syntax || kind == ErrorKind::TrailingCharacters ||
         kind == ErrorKind::TrailingComma;
}

std::string ReadError::describe() const {
  // Errors at the top carry no path, so the message stands alone.
  if (path.empty()) return message;
  return path + ": " + message;
}

std::string Path::str() const {
  std::vector<const Path*> chain;
  // The root Path has no parent and contributes nothing. The chain is gathered from leaf to root
  // and then walked in reverse.
  for (const Path* p = this; p != nullptr && p->parent_ != nullptr; p = p->parent_) {
    chain.push_back(p);
  }
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const Path* p = *it;
    if (p->is_index_) {
      // Indexes attach without a dot, and keys get one unless they come first: root, "items", 3,
      // "name" gives items[3].name.
      out += fmt::format("[{}]", p->index_);
    } else {
      if (!out.empty()) out += '.';
      out += p->key_;
    }
  }
  return out;
}

namespace {

// Shortest text that reads back as the same double, with a decimal point when it is whole.
std::string float_text(double d) {
  // d != d holds only for NaN.
  if (!std::isfinite(d)) return d != d ? "NaN" : (d > 0 ? "inf" : "-inf");
  std::string s = fmt::format("{}", d);
  // fmt's shortest form prints 1.0 as "1", so ".0" is added. A form like "1e+20" already has an
  // exponent and is left as it is.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

std::string escaped_debug(std::string_view s) { return debug_quote(s); }

// The path is rendered to text at once, so the error does not depend on the Path chain staying
// alive.
ReadError make(ErrorKind kind, std::string message, const Path& at, std::string field = {}) {
  return ReadError{kind, std::move(message), at.str(), std::move(field)};
}

}  // namespace

std::string describe_unexpected(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return fmt::format("boolean `{}`", v.as_bool());
    case Value::Kind::Unsigned: return fmt::format("integer `{}`", v.as_unsigned());
    case Value::Kind::Signed: return fmt::format("integer `{}`", v.as_signed());
    case Value::Kind::Float: return fmt::format("floating point `{}`", float_text(v.as_float()));
    case Value::Kind::String: return "string " + escaped_debug(v.as_string());
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "value";
}

ReadError invalid_type(const Value& got, std::string_view expected, const Path& at) {
  return make(ErrorKind::InvalidType,
              fmt::format("invalid type: {}, expected {}", describe_unexpected(got), expected), at);
}

ReadError invalid_value(const Value& got, std::string_view expected, const Path& at) {
  return make(ErrorKind::InvalidValue,
              fmt::format("invalid value: {}, expected {}", describe_unexpected(got), expected),
              at);
}

ReadError invalid_length(std::size_t len, std::string_view expected, const Path& at) {
  return make(ErrorKind::InvalidLength, fmt::format("invalid length {}, expected {}", len, expected),
              at);
}

ReadError unknown_variant(std::string_view got, std::span<const std::string_view> variants,
                          const Path& at) {
  std::string list;
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (i) list += ", ";
    list += fmt::format("`{}`", variants[i]);
  }
  // No variants and one variant each get their own wording. {"a","b"} gives "expected one of `a`,
  // `b`", and {"a"} alone gives "expected `a`".
  std::string msg = variants.empty()
                        ? fmt::format("unknown variant `{}`, there are no variants", got)
                        : fmt::format("unknown variant `{}`, expected one of {}", got, list);
  if (variants.size() == 1) msg = fmt::format("unknown variant `{}`, expected {}", got, list);
  return make(ErrorKind::UnknownVariant, std::move(msg), at);
}

ReadError missing_field(std::string_view field, const Path& at) {
  // The field name is also kept apart from the message, so a caller can tell which field failed
  // without parsing the text.
  return make(ErrorKind::MissingField, fmt::format("missing field `{}`", field), at,
              std::string(field));
}

ReadError duplicate_field(std::string_view field, const Path& at) {
  return make(ErrorKind::DuplicateField, fmt::format("duplicate field `{}`", field), at,
              std::string(field));
}

ReadError trailing_characters(const Path& at) {
  return make(ErrorKind::TrailingCharacters, "trailing characters", at);
}

// ---------------------------------------------------------------------------------------------
// Parsing

namespace {

// Counts the bytes the parser has consumed, so that the builder knows where each value ends.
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
    // Only the begin iterator carries a counter; the end iterator is built with null and reports
    // nothing.
    if (consumed_) *consumed_ = static_cast<std::size_t>(p_ - base_);
    return *this;
  }
  CountingIterator operator++(int) {
    auto old = *this;
    ++*this;
    return old;
  }
  // Equality compares only the position, so the counting begin iterator can meet the non-counting
  // end one.
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) { return a.p_ == b.p_; }

 private:
  const char* p_ = nullptr;
  const char* base_ = nullptr;
  std::size_t* consumed_ = nullptr;
};

// Where values end, in the order they were completed (a container after its items), and where keys
// end, in document order; null when nobody asked.
struct EndRecorder {
  // The counter that the CountingIterator updates as the parser reads.
  const std::size_t* consumed = nullptr;
  std::vector<std::size_t> value_ends;
  std::vector<std::size_t> key_ends;
};

class TreeBuilder {
 public:
  using json = nlohmann::json;

  explicit TreeBuilder(EndRecorder* ends = nullptr) : ends_(ends) {}

  bool null() { return add(Value::null()); }
  bool boolean(bool b) { return add(Value::boolean(b)); }
  bool number_integer(json::number_integer_t i) { return add(Value::signed_number(i)); }
  bool number_unsigned(json::number_unsigned_t u) { return add(Value::unsigned_number(u)); }
  bool number_float(json::number_float_t d, const std::string&) {
    return add(Value::float_number(d));
  }
  bool string(std::string& s) { return add(Value::string(std::move(s))); }
  bool binary(json::binary_t&) { return add(Value::null()); }
  bool start_object(std::size_t) { return open(Value::object()); }
  bool key(std::string& k) {
    // The key waits in its frame until add attaches the next value under it.
    stack_.back().pending_key = std::move(k);
    // The key's end is the byte count read when the parser reported the key.
    if (ends_) ends_->key_ends.push_back(*ends_->consumed);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_array() { return close(); }
  // Returning false stops sax_parse. The message and byte position are kept for syntax_error.
  bool parse_error(std::size_t position, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& ex) {
    failed_ = true;
    error_position_ = position;
    error_what_ = ex.what();
    return false;
  }

  bool too_deep() const { return too_deep_; }
  bool failed() const { return failed_; }
  std::size_t error_position() const { return error_position_; }
  const std::string& error_what() const { return error_what_; }
  Value take_root() { return std::move(root_); }

 private:
  struct Frame {
    Value value;
    std::string pending_key;
  };

  bool open(Value v) {
    // A container past kMaxDepth stops the parse. built checks too_deep first, so the depth
    // message wins over the stop's other effects.
    if (stack_.size() >= kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    stack_.push_back(Frame{std::move(v), {}});
    return true;
  }
  bool close() {
    // The finished container is moved out of its frame and attached like any scalar, so its end is
    // recorded after those of its items.
    Value v = std::move(stack_.back().value);
    stack_.pop_back();
    return add(std::move(v));
  }
  bool add(Value v) {
    // Every value, container or scalar, records its end here, which is why value_ends is in
    // completion order.
    if (ends_) ends_->value_ends.push_back(*ends_->consumed);
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& top = stack_.back();
    // The top frame is either an array or an object. For an object the pending key is moved out,
    // leaving it empty for the next member.
    if (top.value.kind() == Value::Kind::Array) {
      top.value.items().push_back(std::move(v));
    } else {
      top.value.members().push_back(Member{std::move(top.pending_key), std::move(v)});
    }
    return true;
  }

  EndRecorder* ends_;
  std::vector<Frame> stack_;
  Value root_;
  bool too_deep_ = false;
  bool failed_ = false;
  std::size_t error_position_ = 0;
  std::string error_what_;
};

std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t pos) {
  // Positions past the end are clamped, so at most the whole text is counted.
  pos = std::min(pos, text.size());
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < pos; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return {line, column};
}

ReadError syntax_error(std::string_view text, const TreeBuilder& b) {
  std::string what = b.error_what();
  // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." -> the part after "] ".
  if (auto close = what.find("] "); what.rfind("[json.exception.", 0) == 0 && close != std::string::npos) {
    what = what.substr(close + 2);
  }
  auto [line, column] = line_column(text, b.error_position());
  // The library's message for text left after a complete value, reworded with line and column.
  if (what.find("; expected end of input") != std::string::npos) {
    return ReadError{ErrorKind::TrailingCharacters,
                     fmt::format("trailing characters at line {} column {}", line, column), {}, {}};
  }
  // A closing bracket where a value or key was due: was it right after a comma?
  const std::size_t pos = std::min(b.error_position(), text.size());
  if (pos > 0 && (text[pos - 1] == ']' || text[pos - 1] == '}') &&
      (what.find("unexpected ']'") != std::string::npos ||
       what.find("unexpected '}'") != std::string::npos)) {
    // Steps back over whitespace from the bracket, so "[1, ]" finds the comma and reports a
    // trailing comma rather than a plain syntax error.
    std::size_t i = pos - 1;
    while (i > 0 && (text[i - 1] == ' ' || text[i - 1] == '\n' || text[i - 1] == '\r' ||
                     text[i - 1] == '\t')) {
      --i;
    }
    if (i > 0 && text[i - 1] == ',') {
      return ReadError{ErrorKind::TrailingComma,
                       fmt::format("trailing comma at line {} column {}", line, column), {}, {}};
    }
  }
  return ReadError{ErrorKind::Syntax, what, {}, {}};
}

Result<Value> built(std::string_view text, TreeBuilder& builder, bool ok) {
  if (builder.too_deep()) {
    return std::unexpected(ReadError{
        ErrorKind::Syntax, fmt::format("recursion limit exceeded (more than {} levels)", kMaxDepth),
        {}, {}});
  }
  // A false return counts as a syntax error even when the builder recorded no message.
  if (!ok || builder.failed()) return std::unexpected(syntax_error(text, builder));
  return builder.take_root();
}

// Visits values in the order the builder completed them, and keys in document order.
template <class OnValue, class OnKey>
void walk_in_parse_order(const Value& v, OnValue& on_value, OnKey& on_key) {
  // Mirrors the builder's callback order: each key before its value, and children before their
  // container. {"a":[1]} visits key a, then 1, then [1], then the object.
  if (v.kind() == Value::Kind::Array) {
    for (const auto& item : v.items()) walk_in_parse_order(item, on_value, on_key);
  } else if (v.kind() == Value::Kind::Object) {
    for (const auto& m : v.members()) {
      on_key(m);
      walk_in_parse_order(m.value, on_value, on_key);
    }
  }
  on_value(v);
}

}  // namespace

Result<Value> parse(std::string_view text) {
  TreeBuilder builder;
  // Strict: text after the value is an error. The last false disallows comments.
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                      nlohmann::json::input_format_t::json, true, false);
  return built(text, builder, ok);
}

std::optional<ReadError> TextTree::parse(std::string_view text) {
  text_ = text;
  // Every piece of state is reset, so a TextTree can be reused for another text.
  root_ = Value();
  parsed_ = 0;
  ends_.clear();
  key_ends_.clear();
  EndRecorder ends;
  // The builder reads the same counter that the begin iterator writes.
  ends.consumed = &parsed_;
  TreeBuilder builder(&ends);
  const char* base = text.data();
  CountingIterator first(base, base, &parsed_);
  // The end iterator gets no counter; it is only compared against.
  CountingIterator last(base + text.size(), base, nullptr);
  bool ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                                      true, false);
  auto root = built(text, builder, ok);
  // On failure the offset maps stay empty.
  if (!root) return std::move(root.error());
  // Placed first: the positions are kept by where the values finally stand.
  root_ = std::move(*root);
  std::size_t next_value = 0;
  std::size_t next_key = 0;
  // Keyed by the address of each Value and Member as it stands in root_, which is why the walk
  // runs after the move. at() throws std::out_of_range if the walk and the recorded counts ever
  // disagree.
  auto on_value = [&](const Value& v) { ends_[&v] = ends.value_ends.at(next_value++); };
  auto on_key = [&](const Member& m) { key_ends_[&m] = ends.key_ends.at(next_key++); };
  walk_in_parse_order(root_, on_value, on_key);
  return std::nullopt;
}

std::size_t TextTree::end_of(const Value& v) const {
  auto it = ends_.find(&v);
  // A value that is not in this tree gives offset 0.
  return it == ends_.end() ? 0 : it->second;
}

std::size_t TextTree::key_end_of(const Member& m) const {
  auto it = key_ends_.find(&m);
  return it == key_ends_.end() ? 0 : it->second;
}

std::string TextTree::at(std::string_view message, std::size_t offset) const {
  // The offset is turned into a line and column against the text last parsed.
  auto [line, column] = line_column(text_, offset);
  return fmt::format("{} at line {} column {}", message, line, column);
}

nlohmann::json to_json(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return nullptr;
    case Value::Kind::Bool: return v.as_bool();
    case Value::Kind::Unsigned: return v.as_unsigned();
    case Value::Kind::Signed: return v.as_signed();
    case Value::Kind::Float: return v.as_float();
    case Value::Kind::String: return v.as_string();
    case Value::Kind::Array: {
      nlohmann::json a = nlohmann::json::array();
      for (const auto& item : v.items()) a.push_back(to_json(item));
      return a;
    }
    case Value::Kind::Object: {
      nlohmann::json o = nlohmann::json::object();
      // The library's object sorts keys, and o[m.key] on a repeated key keeps the last value.
      for (const auto& m : v.members()) o[m.key] = to_json(m.value);
      return o;
    }
  }
  return nullptr;
}

Value from_json(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return Value::null();
    case nlohmann::json::value_t::boolean: return Value::boolean(j.get<bool>());
    case nlohmann::json::value_t::number_unsigned:
      return Value::unsigned_number(j.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer:
      return Value::signed_number(j.get<std::int64_t>());
    case nlohmann::json::value_t::number_float: return Value::float_number(j.get<double>());
    case nlohmann::json::value_t::string: return Value::string(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      std::vector<Value> items;
      for (const auto& e : j) items.push_back(from_json(e));
      return Value::array(std::move(items));
    }
    case nlohmann::json::value_t::object: {
      std::vector<Member> members;
      // Members come out in the library's key order, not in source order.
      for (const auto& [k, e] : j.items()) members.push_back(Member{k, from_json(e)});
      return Value::object(std::move(members));
    }
    // Binary and discarded values become null.
    default: return Value::null();
  }
}

// ---------------------------------------------------------------------------------------------
// Plain readers

Result<std::string> read_string(const Value& v, const Path& at) {
  if (v.kind() != Value::Kind::String) return std::unexpected(invalid_type(v, "a string", at));
  return v.as_string();
}

Result<bool> read_bool(const Value& v, const Path& at) {
  if (v.kind() != Value::Kind::Bool) return std::unexpected(invalid_type(v, "a boolean", at));
  return v.as_bool();
}

Result<double> read_f64(const Value& v, const Path& at) {
  // Any number kind is accepted and converted by as_double.
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f64", at));
  return v.as_double();
}

Result<std::uint32_t> read_u32(const Value& v, const Path& at) {
  switch (v.kind()) {
    case Value::Kind::Unsigned:
      // Too large is an invalid value, not an invalid type: 4294967296 fails here.
      if (v.as_unsigned() > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(invalid_value(v, "u32", at));
      }
      return static_cast<std::uint32_t>(v.as_unsigned());
    case Value::Kind::Signed:
      // A Signed value is accepted when it lies in 0 to UINT32_MAX; -1 is an invalid value.
      if (v.as_signed() >= 0 &&
          static_cast<std::uint64_t>(v.as_signed()) <= std::numeric_limits<std::uint32_t>::max()) {
        return static_cast<std::uint32_t>(v.as_signed());
      }
      return std::unexpected(invalid_value(v, "u32", at));
    default: return std::unexpected(invalid_type(v, "u32", at));
  }
}

Result<std::uint64_t> read_u64(const Value& v, const Path& at) {
  switch (v.kind()) {
    case Value::Kind::Unsigned: return v.as_unsigned();
    case Value::Kind::Signed:
      if (v.as_signed() >= 0) return static_cast<std::uint64_t>(v.as_signed());
      return std::unexpected(invalid_value(v, "u64", at));
    default: return std::unexpected(invalid_type(v, "u64", at));
  }
}

Result<std::vector<std::string>> read_string_list(const Value& v, const Path& at) {
  if (v.kind() != Value::Kind::Array) return std::unexpected(invalid_type(v, "a sequence", at));
  std::vector<std::string> out;
  out.reserve(v.items().size());
  for (std::size_t i = 0; i < v.items().size(); ++i) {
    // at.index(i) extends the path, so an error names the failing item.
    auto s = read_string(v.items()[i], at.index(i));
    if (!s) return std::unexpected(std::move(s.error()));
    out.push_back(std::move(*s));
  }
  return out;
}

Result<std::map<std::string, std::string>> read_string_map(const Value& v, const Path& at) {
  if (v.kind() != Value::Kind::Object) return std::unexpected(invalid_type(v, "a map", at));
  std::map<std::string, std::string> out;
  for (const auto& m : v.members()) {
    auto s = read_string(m.value, at.key(m.key));
    if (!s) return std::unexpected(std::move(s.error()));
    // With insert_or_assign, a repeated key keeps its last value.
    out.insert_or_assign(m.key, std::move(*s));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Records

std::optional<ReadError> read_record(const Value& v, const Path& at, const RecordSpec& spec) {
  const std::size_t n_fields = spec.fields.size();
  if (v.kind() == Value::Kind::Object) {
    std::vector<bool> seen(n_fields, false);
    for (const auto& m : v.members()) {
      auto it = std::find_if(spec.fields.begin(), spec.fields.end(),
                             [&](const FieldSpec& f) { return f.name == m.key; });
      if (it == spec.fields.end()) continue;  // unknown keys are skipped with their values
      auto idx = static_cast<std::size_t>(it - spec.fields.begin());
      // A field given twice is refused even when both values read well.
      if (seen[idx]) return duplicate_field(it->name, at);
      seen[idx] = true;
      // The first field error ends the read. Later members are not looked at, and the
      // missing-field check runs only when every present field has read.
      if (auto err = it->read(m.value, at.key(it->name))) return err;
    }
    for (std::size_t i = 0; i < n_fields; ++i) {
      if (spec.fields[i].required && !seen[i]) return missing_field(spec.fields[i].name, at);
    }
    return std::nullopt;
  }
  if (v.kind() == Value::Kind::Array) {
    // An array fills the fields by position; fields past the array's end are left unread.
    const auto& items = v.items();
    auto expected = fmt::format("struct {} with {} elements", spec.name, n_fields);
    // Items are read before the length checks, so a bad item is reported ahead of a wrong count.
    for (std::size_t i = 0; i < std::min(items.size(), n_fields); ++i) {
      if (auto err = spec.fields[i].read(items[i], at.index(i))) return err;
    }
    if (items.size() < spec.min_positions) return invalid_length(items.size(), expected, at);
    if (items.size() > n_fields) {
      // Extra items give an invalid length where at.held() is true, and trailing characters
      // otherwise.
      if (at.held()) return invalid_length(items.size(), expected, at);
      return trailing_characters(at);
    }
    return std::nullopt;
  }
  return invalid_type(v, fmt::format("struct {}", spec.name), at);
}

// ---------------------------------------------------------------------------------------------
// Writing

std::string quote(std::string_view s) {
  // The library escapes the string, and error_handler_t::replace substitutes invalid UTF-8 instead
  // of throwing.
  return nlohmann::json(std::string(s)).dump(-1, ' ', false,
                                              nlohmann::json::error_handler_t::replace);
}

void append_quoted(std::string& out, std::string_view s) {
  // Printable ASCII without a quote or backslash needs no escaping and is copied between quotes.
  // 0x7f and any non-ASCII byte, which is negative as a char, go through quote.
  const bool plain = std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
  if (!plain) {
    out += quote(s);
    return;
  }
  out += '"';
  out += s;
  out += '"';
}

std::string dump_compact(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void append_compact(std::string& out, const nlohmann::json& j) {
  // What json::dump does, writing into `out` instead of a string of its own.
  nlohmann::detail::serializer<nlohmann::json> s(nlohmann::detail::output_adapter<char>(out), ' ',
                                                 nlohmann::json::error_handler_t::replace);
  // The arguments turn off pretty printing and ASCII-only escaping and set the indent to 0.
  s.dump(j, false, false, 0);
}

std::string dump_compact(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Counts bracket depth lexically without validating the JSON, skipping string contents so brackets
// inside strings do not count.
bool nested_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char c = *p++;
    if (c == '"') {
      // Strings are most of an agent's line: jump from quote to quote. A quote behind an odd run
      // of backslashes is escaped and does not end the string.
      for (;;) {
        const auto* q = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
        if (q == nullptr) return false;  // unterminated: nothing after it nests
        const char* run = q;
        while (run > p && run[-1] == '\\') --run;
        p = q + 1;
        // An even run, such as two backslashes before the quote, is escaped backslashes, so the
        // quote ends the string.
        if ((q - run) % 2 == 0) break;
      }
    } else if (c == '[' || c == '{') {
      // Returns at the first bracket past the limit without scanning further. A limit of 1 allows
      // {} but not {[]}.
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace brelm::shared_types::strict
