// The strict reader core: what the tree keeps, what it refuses, and the record helper.
#include <shared_types/strict_json.hpp>

#include <gtest/gtest.h>

#include <array>

namespace {

using namespace brelm::shared_types::strict;

TEST(StrictJson, KeepsRepeatedKeysAndNumberClasses) {
  auto v = parse(R"({"a":1,"a":-1,"b":640.0,"c":1e2,"d":18446744073709551615,"e":"\u4e2d","f":[true,null]})");
  ASSERT_TRUE(v) << v.error().describe();
  const auto& m = v->members();
  ASSERT_EQ(m.size(), 7u);
  EXPECT_EQ(m[0].key, "a");
  EXPECT_EQ(m[0].value.kind(), Value::Kind::Unsigned);
  EXPECT_EQ(m[1].key, "a");
  EXPECT_EQ(m[1].value.kind(), Value::Kind::Signed);
  EXPECT_EQ(m[2].value.kind(), Value::Kind::Float);  // 640.0 is not an integer to a strict reader
  EXPECT_EQ(m[3].value.kind(), Value::Kind::Float);
  EXPECT_EQ(m[4].value.as_unsigned(), 18446744073709551615ull);
  EXPECT_EQ(m[5].value.as_string(), "中");
  EXPECT_EQ(m[6].value.items().size(), 2u);
  // The generic form keeps the later of two equal keys.
  EXPECT_EQ(to_json(*v)["a"], -1);
  EXPECT_EQ(to_json(from_json(to_json(*v))), to_json(*v));
}

TEST(StrictJson, MalformedInput) {
  struct Case {
    const char* text;
    ErrorKind kind;
  } cases[] = {
      {"", ErrorKind::Syntax},
      {"{", ErrorKind::Syntax},
      {"{\"a\" 1}", ErrorKind::Syntax},
      {"[1,]", ErrorKind::TrailingComma},
      {"{\"a\":1 , }", ErrorKind::TrailingComma},
      {"{} {}", ErrorKind::TrailingCharacters},
      {"\"\xFF\"", ErrorKind::Syntax},  // invalid UTF-8 inside a string
      {"1e400", ErrorKind::Syntax},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().kind, c.kind) << c.text << ": " << v.error().message;
    EXPECT_TRUE(v.error().is_syntax());
  }
}

TEST(StrictJson, NestingIsBounded) {
  std::string ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(parse(ok));
  // A body of brackets alone must not exhaust the stack of the recursive readers.
  std::string deep = std::string(200000, '[') + std::string(200000, ']');
  auto v = parse(deep);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind, ErrorKind::Syntax);
}

// Brackets count only outside strings; a quote ends a string unless an odd run of backslashes
// escapes it.
TEST(StrictJson, NestingCheckSkipsStrings) {
  struct Case {
    std::string_view text;
    bool deeper_than_2;
  };
  const Case cases[] = {
      {R"([[[1]]])", true},
      {R"([["[[[["]])", false},
      {R"(["\"[[["]])", false},         // an escaped quote: still inside the string
      {R"(["\\"[[[1]]]])", true},        // a backslash, then the closing quote
      {R"(["\\\"[[["])", false},       // a backslash, then an escaped quote
      {R"(["unterminated [[[[)", false},
      {R"({"a":{"b":{"c":"}}}"}}})", true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(nested_deeper_than(c.text, 2), c.deeper_than_2) << c.text;
}

TEST(StrictJson, RecordHelper) {
  std::string a;
  std::optional<std::string> b;
  const std::array<FieldSpec, 2> fields = {{
      {"a", true,
       [&](const Value& v, const Path& at) -> std::optional<ReadError> {
         auto r = read_string(v, at);
         if (!r) return r.error();
         a = *r;
         return std::nullopt;
       }},
      {"b", false,
       [&](const Value& v, const Path& at) -> std::optional<ReadError> {
         auto r = read_optional(v, at, read_string);
         if (!r) return r.error();
         b = *r;
         return std::nullopt;
       }},
  }};
  const RecordSpec spec{"Pair", fields, 1};
  auto run = [&](const char* text) { return read_record(*parse(text), Path().key("outer"), spec); };

  EXPECT_FALSE(run(R"({"b":null,"a":"x","zz":{"a":1}})"));
  EXPECT_EQ(a, "x");
  EXPECT_FALSE(b);
  EXPECT_FALSE(run(R"(["y"])"));
  EXPECT_EQ(a, "y");

  auto dup = run(R"({"a":"x","a":"x"})");
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->describe(), "outer: duplicate field `a`");
  auto missing = run(R"({"b":"x"})");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->describe(), "outer: missing field `a`");
  auto short_array = run(R"([])");
  ASSERT_TRUE(short_array);
  EXPECT_EQ(short_array->message, "invalid length 0, expected struct Pair with 2 elements");
  auto long_array = run(R"(["a","b","c"])");
  ASSERT_TRUE(long_array);
  EXPECT_EQ(long_array->kind, ErrorKind::TrailingCharacters);
  auto held_long = read_record(*parse(R"(["a","b","c"])"), Path().as_held(), spec);
  ASSERT_TRUE(held_long);
  EXPECT_EQ(held_long->kind, ErrorKind::InvalidLength);
  auto wrong = run(R"(true)");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->message, "invalid type: boolean `true`, expected struct Pair");
  auto inner = run(R"({"a":["x"]})");
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->describe(), "outer.a: invalid type: sequence, expected a string");
}

TEST(StrictJson, PlainReaders) {
  auto v = [](const char* t) { return *parse(t); };
  EXPECT_EQ(*read_u32(v("4294967295"), Path()), 4294967295u);
  EXPECT_EQ(read_u32(v("-1"), Path()).error().kind, ErrorKind::InvalidValue);
  EXPECT_EQ(read_u32(v("1.0"), Path()).error().message,
            "invalid type: floating point `1.0`, expected u32");
  EXPECT_EQ(*read_u64(v("0"), Path()), 0u);
  EXPECT_EQ(*read_f64(v("-3"), Path()), -3.0);
  EXPECT_EQ(read_f64(v("\"3\""), Path()).error().kind, ErrorKind::InvalidType);
  auto map = read_string_map(v(R"({"k":"1","k":"2"})"), Path());
  ASSERT_TRUE(map);
  EXPECT_EQ(map->at("k"), "2");
  EXPECT_EQ(read_string_list(v(R"(["a",null])"), Path()).error().path, "[1]");
}

TEST(StrictJson, CompactWriting) {
  EXPECT_EQ(quote("成功"), "\"成功\"");
  EXPECT_EQ(quote("a\"\\\n\x1f/"), "\"a\\\"\\\\\\n\\u001f/\"");
  EXPECT_EQ(quote("bad\xC3"), "\"bad\xEF\xBF\xBD\"");
  EXPECT_EQ(dump_compact(nlohmann::json{{"b", 1}, {"a", {{"d", 1}, {"_c", 2}, {"C", 3}}}}),
            R"({"a":{"C":3,"_c":2,"d":1},"b":1})");
}

}  // namespace
