#pragma once
// Text decoding shared by everything that turns outside bytes into log lines, keys or bodies.
#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

namespace brelm::platform {

// `bytes` as UTF-8, each maximal invalid subpart replaced by one U+FFFD (never dropped), as the
// WHATWG decoder does.
std::string decode_utf8_lossy(std::string_view bytes);

// Whether `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Outside text for a log line: decoded leniently, with every control character written as an
// escape ("\n", "\r", "\t", "\x1b", ...), so that no outside text can start a line of its own;
// the C1 controls, the bidirectional controls (which would turn the text around it on screen) and
// the line and paragraph separators U+2028/U+2029 too, as "\u{202e}".
std::string escape_for_log(std::string_view text);

// Whether `text` holds a character escape_for_log writes as an escape: a C0 or C1 control, DEL, a
// bidirectional control or U+2028/U+2029. Such a text is no name: it cannot be shown as it stands.
bool contains_control(std::string_view text);

// The same, leaving line feeds and tabs as they are: for a message of several lines. U+2028/U+2029
// are still escaped: a message's lines are its line feeds.
std::string escape_controls_but_lines(std::string_view text);

// As escape_for_log, but a tab stays a tab: for one line of an outside program's output, whose
// tabs line up its columns. A line feed, a carriage return and every other control are escaped.
std::string escape_line_for_log(std::string_view text);

// At most `max_chars` characters of outside text for an error, escaped as escape_for_log does
// and in double quotes ('"' and '\\' escaped too); a longer text is cut, and what follows says
// how long it was: "\"abc…\"（共 N 字节）". Without `quotes`, the same without the quotes
// ("abc…（共 N 字节）"), for a name set in a sentence.
std::string quote_for_error(std::string_view text, std::size_t max_chars = 64, bool quotes = true);

// ASCII white space: space, tab, CR, LF, FF, VT.
inline constexpr std::string_view kAsciiWhiteSpace = " \t\r\n\f\v";

// `text` without the leading and trailing bytes found in `chars` (by default ASCII white space;
// " \t" for formats whose lines may not be split).
std::string_view trim(std::string_view text, std::string_view chars = kAsciiWhiteSpace);

// `text` with A-Z turned into a-z; other bytes, UTF-8 included, unchanged.
std::string ascii_lower(std::string_view text);

// Whether `a` and `b` are equal when A-Z count as a-z.
bool ascii_iequals(std::string_view a, std::string_view b);

// A system error as the page's user reads it: Chinese words for the errors a folder or a file
// meets most ("不是目录", "权限不足", ...), the system's own text for the rest.
std::string error_words(const std::error_code& ec);

// What follows the last '/' of `path` (all of it when there is none): a command's program name.
inline std::string_view final_component(std::string_view path) {
  auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace brelm::platform
