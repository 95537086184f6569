#include <platform/outside_text.hpp>
#include <platform/paths.hpp>
#include <platform/text.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using brelm::platform::ascii_iequals;
using brelm::platform::ascii_lower;
using brelm::platform::contains_control;
using brelm::platform::escape_for_log;
using brelm::platform::trim;

// The one helper for outside text in a log line: nothing it returns can start a line, move the
// cursor or turn the text around; what holds none of that comes back as it was.
TEST(Text, OutsideTextIsEscapedForTheLog) {
  const struct {
    std::string in, logged;
    bool control;
  } rows[] = {
      {"plain 中文 text", "plain 中文 text", false},
      {"a\nb\rc\td", "a\\nb\\rc\\td", true},
      {"x\x1b[2Jy\x7f", "x\\x1b[2Jy\\x7f", true},
      {"nel\u0085csi\u009b", "nel\\u{0085}csi\\u{009b}", true},
      {"txt.\u202eexe \u2066i\u2069 \u200f \u061c", "txt.\\u{202e}exe \\u{2066}i\\u{2069} \\u{200f} \\u{061c}", true},
      {"line\u2028para\u2029end", "line\\u{2028}para\\u{2029}end", true},
      {"lre\u202apdf\u202c lri\u2066fsi\u2068 lrm\u200e", "lre\\u{202a}pdf\\u{202c} lri\\u{2066}fsi\\u{2068} lrm\\u{200e}", true},
      {"near \u2027\u202f\u2065\u206a\u200d", "near \u2027\u202f\u2065\u206a\u200d", false},  // neighbours stay
      {"bad \xff\xfe", "bad \uFFFD\uFFFD", false},
      {"\"quoted\" \\ kept", "\"quoted\" \\ kept", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(escape_for_log(row.in), row.logged);
    EXPECT_EQ(contains_control(row.in), row.control);
    EXPECT_FALSE(contains_control(escape_for_log(row.in)));
    // The siblings differ only in the line feeds and tabs they keep: never in the rest.
    EXPECT_FALSE(contains_control(brelm::platform::quote_for_error(row.in, 200)));
    std::string lines = brelm::platform::escape_controls_but_lines(row.in);
    std::erase_if(lines, [](char c) { return c == '\n' || c == '\t'; });
    EXPECT_FALSE(contains_control(lines));
  }
}

// Outside text formatted into a log line is escaped by its type, alone, optional or in a list; its
// text itself stays as it came for everything else.
TEST(Text, OutsideTextIsEscapedWhereverItIsFormatted) {
  using brelm::platform::OutsideText;
  const std::string hostile = "a\nb\x1b[2J\u0085\u009b\u202e\u200f\u2028\u2029z";
  const std::string escaped = "a\\nb\\x1b[2J\\u{0085}\\u{009b}\\u{202e}\\u{200f}\\u{2028}\\u{2029}z";
  const OutsideText text(hostile);
  const std::optional<OutsideText> some(hostile);
  EXPECT_EQ(fmt::format("{}", text), escaped);
  EXPECT_EQ(fmt::format("[{:>3}]", OutsideText("x")), "[  x]");
  EXPECT_EQ(text.text(), hostile);
  EXPECT_EQ(brelm::platform::raw_text(some), std::optional<std::string>(hostile));
  EXPECT_EQ(text, OutsideText(hostile));
}

TEST(Text, TrimTakesOffOnlyTheCharactersItIsGiven) {
  const struct {
    std::string_view text, chars, expected;
  } rows[] = {
      {" \t\r\n\f\vv1.2 3\n", brelm::platform::kAsciiWhiteSpace, "v1.2 3"},
      {"\n\n", brelm::platform::kAsciiWhiteSpace, ""},
      {"", brelm::platform::kAsciiWhiteSpace, ""},
      {"\xC2\xA0x\xC2\xA0", brelm::platform::kAsciiWhiteSpace, "\xC2\xA0x\xC2\xA0"},  // no-break space stays
      {" \tinfo\t ", " \t", "info"},
      {"\ninfo\r", " \t", "\ninfo\r"},  // blanks only: a line end is kept
      {"\vlatin1\v", " \t\n\f\r", "\vlatin1\v"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(trim(row.text, row.chars), row.expected) << '"' << row.text << '"';
  }
  EXPECT_EQ(trim("  a b  "), "a b");
}

// One line of an outside program's output for the log: every control character an escape but the
// tab, which lines up its columns; the escapes of outside values in general keep escaping tabs too.
TEST(Text, AnOutputLineKeepsItsTabsAndEscapesEveryOtherControl) {
  const std::string raw = std::string("a\tb\x1b]0;t\x07 c\rd e") + '\0' + "\x08\x7f\xc2\x9b\xe2\x80\xaez\n\xff";
  EXPECT_EQ(brelm::platform::escape_line_for_log(raw),
            "a\tb\\x1b]0;t\\x07 c\\rd e\\x00\\x08\\x7f\\u{009b}\\u{202e}z\\n\xEF\xBF\xBD");
  EXPECT_EQ(brelm::platform::escape_for_log(raw),
            "a\\tb\\x1b]0;t\\x07 c\\rd e\\x00\\x08\\x7f\\u{009b}\\u{202e}z\\n\xEF\xBF\xBD");
}

TEST(Text, LowerCaseAndComparisonTouchOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("HTTPS://Example.COM/Ä@[]`{"), "https://example.com/Ä@[]`{");
  EXPECT_EQ(ascii_lower("\xC3\x84"), "\xC3\x84");
  EXPECT_TRUE(ascii_iequals("CMD", "cmd"));
  EXPECT_TRUE(ascii_iequals(".Bin", ".bIN"));
  EXPECT_FALSE(ascii_iequals("cmd", "cmd "));
  EXPECT_FALSE(ascii_iequals("@", "`"));  // 0x40 and 0x60 differ by the case bit but are no letters
}

TEST(Text, PathsShowAsTextAndUninspectablePathsAsAbsent) {
  using brelm::platform::path_present;
  using brelm::platform::path_text;
  EXPECT_EQ(path_text("/home/用户/a b"), "/home/用户/a b");
  EXPECT_EQ(path_text("/tmp/\xFF\xC3("), "/tmp/\xEF\xBF\xBD\xEF\xBF\xBD(");  // not UTF-8: U+FFFD each

  EXPECT_TRUE(path_present("/"));
  EXPECT_FALSE(path_present("/no such folder/x"));
  // A name longer than the system allows cannot be inspected: absent, not an exception.
  EXPECT_FALSE(path_present("/" + std::string(5000, 'x')));
}

}  // namespace
