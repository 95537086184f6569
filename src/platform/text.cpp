#include <platform/text.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <cstddef>

namespace brelm::platform {

std::string decode_utf8_lossy(std::string_view bytes) {
  // U+FFFD, the Unicode replacement character, in its UTF-8 form.
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t len = 0;
    // Narrowed for some lead bytes. Example: after E0 the second byte must lie in A0..BF, so the
    // overlong E0 80 80 fails at its second byte.
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0, C1, F5..FF and stray continuation bytes fall through with len 0 and give one replacement
    // each.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // no overlong forms
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    }
    if (len == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    // One replacement for the longest valid prefix of a sequence, as the WHATWG decoder does.
    std::size_t k = 1;
    // Stops at the end of input as well, so a truncated sequence at the end becomes a single
    // replacement.
    while (k < len && i + k < n) {
      const unsigned char b = s[i + k];
      const unsigned char l = k == 1 ? lo : 0x80;
      const unsigned char h = k == 1 ? hi : 0xBF;
      if (b < l || b > h) break;
      ++k;
    }
    if (k == len) {
      out.append(bytes.substr(i, len));
    } else {
      out.append(kReplacement);
    }
    // Advances by k, not len, so the byte that broke a sequence is decoded afresh. Example: E2 82
    // 41 gives one U+FFFD for E2 82, then "A".
    i += k;
  }
  return out;
}

// Compares the decoded output with the input; any replaced byte makes the two differ.
bool is_valid_utf8(std::string_view bytes) { return decode_utf8_lossy(bytes) == bytes; }

namespace {

// The length of the hidden control at the start of `t` (a C1 control, a bidirectional one:
// U+061C, U+200E/F, U+202A-E, U+2066-9, or the line and paragraph separators U+2028/9, which some
// viewers break a line at) and its code point; 0 when there is none.
std::size_t hidden_control(std::string_view t, unsigned& code) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(t[i]); };
  // C2 80..C2 9F encode U+0080..U+009F, so the second byte is the code point itself.
  if (t.size() >= 2 && b(0) == 0xc2 && b(1) >= 0x80 && b(1) <= 0x9f) {
    code = b(1);
    return 2;
  }
  if (t.size() >= 2 && b(0) == 0xd8 && b(1) == 0x9c) {
    code = 0x061c;
    return 2;
  }
  if (t.size() >= 3 && b(0) == 0xe2) {
    // Rebuilds the code point from a three-byte E2 sequence. Example: E2 80 8E gives 0x2000 |
    // (0x00 << 6) | 0x0E = 0x200E.
    const unsigned c = 0x2000u | ((b(1) & 0x3fu) << 6) | (b(2) & 0x3fu);
    if ((b(1) & 0xc0) == 0x80 && (b(2) & 0xc0) == 0x80 &&
        (c == 0x200e || c == 0x200f || c == 0x2028 || c == 0x2029 || (c >= 0x202a && c <= 0x202e) ||
         (c >= 0x2066 && c <= 0x2069))) {
      code = c;
      return 3;
    }
  }
  return 0;
}

// What escape_decoded leaves as it is.
enum class Keep { nothing, tabs, lines_and_tabs };

std::string escape_decoded(std::string_view decoded, Keep keep, bool quote) {
  std::string out;
  out.reserve(decoded.size());
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < decoded.size();) {
    unsigned code = 0;
    // Checked before the byte-wise cases, since these controls are multibyte and none of their
    // bytes is below 0x20.
    if (const auto n = hidden_control(decoded.substr(i), code)) {
      out += fmt::format("\\u{{{:04x}}}", code);
      i += n;
      continue;
    }
    const char ch = decoded[i++];
    const auto c = static_cast<unsigned char>(ch);
    // A kept newline or tab is copied as it is, ahead of the escape rules below.
    if ((keep == Keep::lines_and_tabs && (c == '\n' || c == '\t')) || (keep == Keep::tabs && c == '\t')) {
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else if (quote && (c == '"' || c == '\\')) {
      out += '\\';
      out += ch;
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

bool contains_control(std::string_view text) {
  // Works on the raw bytes without decoding, trying every byte offset as the start of a hidden
  // control.
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned code = 0;
    if (hidden_control(text.substr(i), code) != 0) return true;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::string escape_for_log(std::string_view text) { return escape_decoded(decode_utf8_lossy(text), Keep::nothing, false); }

std::string escape_controls_but_lines(std::string_view text) {
  return escape_decoded(decode_utf8_lossy(text), Keep::lines_and_tabs, false);
}

std::string escape_line_for_log(std::string_view text) {
  return escape_decoded(decode_utf8_lossy(text), Keep::tabs, false);
}

std::string quote_for_error(std::string_view text, std::size_t max_chars, bool quotes) {
  const std::string decoded = decode_utf8_lossy(text);
  std::size_t end = 0;
  std::size_t chars = 0;
  // Counts code points by stepping past a lead byte and its continuation bytes. Example: max_chars
  // 2 on "日本語" (9 bytes) stops at byte 6 and gives "日本…（共 9 字节）"; the cut comes before escaping,
  // so escapes do not count against the limit.
  while (end < decoded.size() && chars < max_chars) {
    ++end;
    while (end < decoded.size() && (static_cast<unsigned char>(decoded[end]) & 0xc0) == 0x80) ++end;
    ++chars;
  }
  const std::string_view q = quotes ? "\"" : "";
  std::string out = std::string(q) + escape_decoded(std::string_view(decoded).substr(0, end), Keep::nothing, quotes);
  // The byte count given is that of the original input, not of the decoded text.
  if (end < decoded.size()) return fmt::format("{}…{}（共 {} 字节）", out, q, text.size());
  return out + std::string(q);
}

std::string_view trim(std::string_view text, std::string_view chars) {
  const auto begin = text.find_first_not_of(chars);
  // Text made only of `chars` trims to empty.
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(chars) + 1 - begin);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  // Different lengths are rejected before either string is lowered.
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

std::string error_words(const std::error_code& ec) {
  // Only errno values of the generic or system category get these words; any other category keeps
  // its own message.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    switch (ec.value()) {
      case ENOTDIR: return "路径中有一项不是目录";
      case EISDIR: return "是一个目录";
      case EACCES:
      case EPERM: return "权限不足";
      case ENOENT: return "不存在";
      case EEXIST: return "已存在同名的文件";
      case EROFS: return "文件系统只读";
      case ENOSPC: return "磁盘空间不足";
      case EDQUOT: return "超出磁盘配额";
      case ELOOP: return "符号链接层数过多";
      case ENAMETOOLONG: return "路径过长";
      case EIO: return "读写错误";
      case EBUSY: return "正被占用";
      default: break;
    }
  }
  return ec.message();
}

}  // namespace brelm::platform
