#pragma once
// Strict reading of the API's JSON bodies.
//
// nlohmann's ordinary parser keeps only the last of two equal keys and forgets whether a number
// was written as an integer. The records of this API must refuse a known key given twice and tell
// 640 from 640.0, so bodies are first parsed through the SAX interface into `Value`, a tree that
// keeps every member in document order and the lexical class of every number. Record readers
// then walk that tree with the helpers below, which produce the reader's error kinds and texts.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace brelm::shared_types::strict {

enum class ErrorKind {
  Syntax,              // malformed JSON
  TrailingCharacters,  // something after the value, or more positions than a record has
  TrailingComma,       // a comma right before a closing bracket or brace
  InvalidType,
  InvalidValue,
  InvalidLength,
  UnknownVariant,
  MissingField,
  DuplicateField,
};

struct ReadError {
  ErrorKind kind = ErrorKind::Syntax;
  std::string message;  // e.g. "missing field `user_id`", "invalid type: null, expected a string"
  std::string path;     // where it failed, e.g. "attachments[0].content.source"; empty at the top
  std::string field;    // the field named by a missing or duplicate field error

  // Malformed input rather than a well-formed value of the wrong shape.
  bool is_syntax() const;
  // "path: message", or the message alone at the top level.
  std::string describe() const;
};

template <class T>
using Result = std::expected<T, ReadError>;

struct Member;

// A parsed JSON value that keeps repeated keys and the class of each number. Kept small (one
// variant) because a body may hold a million values.
class Value {
 public:
  enum class Kind { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

  Value() = default;
  static Value null() { return Value(); }
  static Value boolean(bool b);
  static Value unsigned_number(std::uint64_t u);
  static Value signed_number(std::int64_t i);
  static Value float_number(double d);
  static Value string(std::string s);
  static Value array(std::vector<Value> items = {});
  static Value object(std::vector<Member> members = {});

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_number() const {
    return kind() == Kind::Unsigned || kind() == Kind::Signed || kind() == Kind::Float;
  }

  // Accessors of the other kinds give false, 0 or empty.
  bool as_bool() const;
  std::uint64_t as_unsigned() const;
  std::int64_t as_signed() const;
  double as_float() const;
  // Any number as a 64-bit float (nearest value).
  double as_double() const;
  const std::string& as_string() const;
  const std::vector<Value>& items() const;
  std::vector<Value>& items();  // an array only
  const std::vector<Member>& members() const;
  std::vector<Member>& members();  // an object only

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string,
               std::vector<Value>, std::vector<Member>>
      data_;
};

struct Member {
  std::string key;
  Value value;
};

// Deepest nesting of arrays and objects accepted; deeper input is refused as malformed, so a
// hostile body cannot exhaust the stack of the recursive readers.
inline constexpr std::size_t kMaxDepth = 128;

// Parses one JSON text (nothing but whitespace may follow it).
Result<Value> parse(std::string_view text);

// A parsed text that knows where each of its values and keys ends, for readers whose errors name
// a line and a column (a configuration file) rather than a path. It stays where it was made: the
// positions are kept by the values' addresses.
class TextTree {
 public:
  TextTree() = default;
  TextTree(const TextTree&) = delete;
  TextTree& operator=(const TextTree&) = delete;

  // Parses `text`, which must outlive the tree, as parse() does.
  std::optional<ReadError> parse(std::string_view text);
  const Value& root() const { return root_; }
  // The byte offset just past `v`, or `m`'s key; 0 for one of another tree.
  std::size_t end_of(const Value& v) const;
  std::size_t key_end_of(const Member& m) const;
  // How far the parser had read when it stopped (after a failure: where it failed).
  std::size_t parsed() const { return parsed_; }
  // "<message> at line L column C" for the byte offset `offset` of the text.
  std::string at(std::string_view message, std::size_t offset) const;

 private:
  std::string_view text_;
  Value root_;
  std::size_t parsed_ = 0;
  std::unordered_map<const void*, std::size_t> ends_;
  std::unordered_map<const void*, std::size_t> key_ends_;
};

// The generic JSON form of a value; of repeated keys the later value wins.
nlohmann::json to_json(const Value& v);
// The strict form of a generic JSON value.
Value from_json(const nlohmann::json& j);

// Where a value sits, for error paths. Cheap: a chain of frames on the caller's stack.
// `held` marks values that were first buffered as generic JSON (a tagged record whose content came
// before its tag); a few errors are reported differently there.
class Path {
 public:
  Path() = default;
  Path key(std::string_view k) const { return Path(this, k, 0, false, held_); }
  Path index(std::size_t i) const { return Path(this, {}, i, true, held_); }
  Path as_held() const {
    Path p = *this;
    p.held_ = true;
    return p;
  }
  bool held() const { return held_; }
  std::string str() const;

 private:
  Path(const Path* parent, std::string_view k, std::size_t i, bool is_index, bool held)
      : parent_(parent), key_(k), index_(i), is_index_(is_index), held_(held) {}
  const Path* parent_ = nullptr;
  std::string_view key_;
  std::size_t index_ = 0;
  bool is_index_ = false;
  bool held_ = false;
};

// Error builders, in the reader's wording.
ReadError invalid_type(const Value& got, std::string_view expected, const Path& at);
ReadError invalid_value(const Value& got, std::string_view expected, const Path& at);
ReadError invalid_length(std::size_t len, std::string_view expected, const Path& at);
ReadError unknown_variant(std::string_view got, std::span<const std::string_view> variants,
                          const Path& at);
ReadError missing_field(std::string_view field, const Path& at);
ReadError duplicate_field(std::string_view field, const Path& at);
ReadError trailing_characters(const Path& at);
// "string \"x\"", "integer `5`", "null", "map", ... as used in invalid type messages.
std::string describe_unexpected(const Value& v);

// Readers of plain values. Each refuses anything but its JSON type.
Result<std::string> read_string(const Value& v, const Path& at);
Result<bool> read_bool(const Value& v, const Path& at);
Result<double> read_f64(const Value& v, const Path& at);          // any number
Result<std::uint32_t> read_u32(const Value& v, const Path& at);   // integers only
Result<std::uint64_t> read_u64(const Value& v, const Path& at);   // integers only
Result<std::vector<std::string>> read_string_list(const Value& v, const Path& at);
// An object of strings; of repeated keys the later value wins.
Result<std::map<std::string, std::string>> read_string_map(const Value& v, const Path& at);

// null reads as absent; anything else through `read`.
template <class F>
auto read_optional(const Value& v, const Path& at, F&& read)
    -> Result<std::optional<typename std::invoke_result_t<F, const Value&, const Path&>::value_type>> {
  using T = typename std::invoke_result_t<F, const Value&, const Path&>::value_type;
  if (v.is_null()) return std::optional<T>();
  auto r = read(v, at);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional<T>(std::move(*r));
}

// A field reader for FieldSpec: reads with `read` and stores the value in `target`.
template <class T, class F>
auto into(T& target, F read) {
  return [&target, read](const Value& v, const Path& at) -> std::optional<ReadError> {
    auto r = read(v, at);
    if (!r) return std::move(r.error());
    target = std::move(*r);
    return std::nullopt;
  };
}

// `read` for a field that may be null.
template <class F>
auto optional_of(F read) {
  return [read](const Value& v, const Path& at) { return read_optional(v, at, read); };
}

// A record with named fields, readable as an object or as a positional array.
struct FieldSpec {
  std::string_view name;
  // Must be present in the object form (checked in declaration order after the closing brace).
  bool required = false;
  // Called with the field's value; returns an error or nothing.
  std::function<std::optional<ReadError>(const Value&, const Path&)> read;
};

struct RecordSpec {
  std::string_view name;                  // "ModelProviderConfig"
  std::span<const FieldSpec> fields;      // declaration order
  std::size_t min_positions = 0;          // shortest accepted positional array
};

// Object form: unknown keys skipped, a known key twice refused, required keys checked at the end.
// Positional form: fields in declaration order; fewer than min_positions refused as an invalid
// length ("struct <name> with <n> elements"), more than the fields as trailing characters (as an
// invalid length when held). Any other JSON type is an invalid type ("struct <name>").
std::optional<ReadError> read_record(const Value& v, const Path& at, const RecordSpec& spec);

// Parses `text` and reads it with `read`.
template <class F>
auto read_text(std::string_view text, F&& read)
    -> std::invoke_result_t<F, const Value&, const Path&> {
  auto parsed = parse(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return read(*parsed, Path());
}

// Compact JSON text of a string value: only what JSON requires is escaped, other text stays raw
// UTF-8; invalid UTF-8 becomes U+FFFD rather than failing.
std::string quote(std::string_view s);
// The same text, appended to `out`; plain printable ASCII (nearly every id and fixed word) is
// copied as it stands, without the general writer.
void append_quoted(std::string& out, std::string_view s);
// Compact JSON text of a generic value, same rules.
std::string dump_compact(const nlohmann::json& j);
// The same text, appended to `out` without a string of its own.
void append_compact(std::string& out, const nlohmann::json& j);
std::string dump_compact(const nlohmann::ordered_json& j);

// True when arrays and objects in `text` nest deeper than `limit`: one pass that skips strings,
// so recursive readers and writers are never handed text deeper than they can take. Exact for
// valid JSON; invalid JSON is refused by the parser anyway.
bool nested_deeper_than(std::string_view text, std::size_t limit);

}  // namespace brelm::shared_types::strict
