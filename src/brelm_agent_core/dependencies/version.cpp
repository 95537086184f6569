/*
 * Parses and compares the version texts that tools print, with no shared state. tokens splits
 * output into words for uv_version_from_output and first_version_word. numeric_parts and
 * compare_parts form a lenient list comparison. parse_release_version (tolerant) and parse_semver
 * (strict) both produce a ReleaseVersion, which compare_release orders. version_at_least uses its
 * own lenient three-number reading through triple.
 */
#include <brelm_agent_core/dependencies/version.hpp>

#include <platform/text.hpp>

#include <algorithm>
#include <array>
#include <charconv>

namespace brelm::brelm_agent_core::dependencies {

namespace {

// This is the same six-character set as isspace in the C locale, with no locale lookup.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The digit check rejects signs and spaces before from_chars runs. Overflow such as "4294967296"
// fails with out-of-range and gives nothing.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), is_digit)) return std::nullopt;
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// The returned views point into `s`, so the text must outlive the result.
std::vector<std::string_view> tokens(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::string node_version_from_output(std::string_view output) {
  std::string_view v = platform::trim(output);
  while (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  return std::string(v);
}

std::optional<std::string> uv_version_from_output(std::string_view output) {
  auto words = tokens(output);
  if (words.size() < 2) return std::nullopt;
  return std::string(words[1]);
}

std::optional<std::string> first_version_word(std::string_view output) {
  auto text = platform::trim(output);
  if (text.empty()) return std::nullopt;
  for (std::string_view word : tokens(text)) {
    // For "v" alone, find_first_not_of gives npos and the word is skipped. For "version", the
    // first non-'v' character is 'e', so the word is skipped too. For "Python 3.12.1", "3.12.1" is
    // returned.
    const auto digits = word.find_first_not_of('v');
    if (digits != std::string_view::npos && is_digit(word[digits])) return std::string(word.substr(digits));
  }
  return std::string(text);
}

std::vector<std::uint32_t> numeric_parts(std::string_view text) {
  std::vector<std::uint32_t> out;
  std::size_t start = 0;
  // Using <= lets a trailing piece after the last '.' be examined; it is empty and skipped. For
  // "1..2", the empty middle piece is also skipped, giving 1, 2.
  while (start <= text.size()) {
    auto end = text.find('.', start);
    if (end == std::string_view::npos) end = text.size();
    if (auto v = parse_u32(text.substr(start, end - start))) out.push_back(*v);
    start = end + 1;
  }
  return out;
}

int compare_parts(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t x = i < a.size() ? a[i] : 0;
    const std::uint32_t y = i < b.size() ? b[i] : 0;
    // For [2,20] against [2,20,1], the third step compares 0 with 1 and returns -1.
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

std::optional<ReleaseVersion> parse_release_version(std::string_view text) {
  ReleaseVersion v;
  // `text` keeps the untrimmed original, while parsing works on the trimmed copy.
  v.text = std::string(text);
  std::string_view s = platform::trim(text);
  if (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
  // Build metadata plays no part in precedence.
  if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  for (int i = 0; i < 3; ++i) {
    std::size_t n = 0;
    while (n < s.size() && is_digit(s[n])) ++n;
    if (n == 0) {
      // Only a missing first number is fatal: "beta" gives nothing, while "3" alone gives 3.0.0.
      if (i == 0) return std::nullopt;
      break;
    }
    auto num = parse_u32(s.substr(0, n));
    if (!num) return std::nullopt;
    v.parts.push_back(*num);
    s.remove_prefix(n);
    if (s.empty() || s.front() != '.' || i == 2) break;
    // A dot not followed by a digit ends the numbers. For "3.x", the parts are [3], and the ".x"
    // left over becomes the pre-release "x".
    if (s.size() < 2 || !is_digit(s[1])) break;
    s.remove_prefix(1);
  }
  v.parts.resize(3, 0);
  if (!s.empty()) {
    // For "3.13.0rc1", the loop stops after 0 with "rc1" left, which is kept whole. For
    // "1.2.3-beta.1+build", "+build" was already cut, the '-' is dropped, and "beta.1" remains.
    if (s.front() == '-' || s.front() == '.') s.remove_prefix(1);
    v.pre_release = std::string(s);
    // A bare separator such as "1.2.3-" leaves an empty tag and is rejected.
    if (v.pre_release.empty()) return std::nullopt;
  }
  return v;
}

std::optional<ReleaseVersion> parse_semver(std::string_view text) {
  ReleaseVersion v;
  v.text = std::string(text);
  std::string_view s = text;
  if (auto plus = s.find('+'); plus != std::string_view::npos) {
    // There is no trimming and no 'v' prefix here. A '+' with nothing after it ("1.2.3+") is
    // rejected.
    if (plus + 1 == s.size()) return std::nullopt;
    s = s.substr(0, plus);
  }
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    // The first '-' starts the tag, so "1.2.3-rc-1" has the pre-release "rc-1".
    v.pre_release = std::string(s.substr(dash + 1));
    if (v.pre_release.empty()) return std::nullopt;
    s = s.substr(0, dash);
  }
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    auto end = s.find('.', start);
    if ((i < 2) == (end == std::string_view::npos)) return std::nullopt;
    if (end == std::string_view::npos) end = s.size();
    auto num = parse_u32(s.substr(start, end - start));
    if (!num) return std::nullopt;
    v.parts.push_back(*num);
    start = end + 1;
  }
  return v;
}

namespace {

// Walks both tags one identifier at a time. "rc.2" against "rc.10" compares 2 with 10 and gives
// -1. Words compare bytewise.
int compare_pre_release(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  for (;;) {
    auto ea = a.find('.', i);
    auto eb = b.find('.', j);
    if (ea == std::string_view::npos) ea = a.size();
    if (eb == std::string_view::npos) eb = b.size();
    auto x = a.substr(i, ea - i);
    auto y = b.substr(j, eb - j);
    auto nx = parse_u32(x);
    auto ny = parse_u32(y);
    if (nx && ny) {
      if (*nx != *ny) return *nx < *ny ? -1 : 1;
    } else if (nx || ny) {
      return nx ? -1 : 1;  // numeric identifiers order below words
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
    const bool a_done = ea == a.size(), b_done = eb == b.size();
    // When all shared identifiers are equal, the shorter tag orders first: "alpha" is below
    // "alpha.1".
    if (a_done || b_done) return a_done == b_done ? 0 : (a_done ? -1 : 1);
    i = ea + 1;
    j = eb + 1;
  }
}

}  // namespace

int compare_release(const ReleaseVersion& a, const ReleaseVersion& b) {
  if (int c = compare_parts(a.parts, b.parts); c != 0) return c;
  // Equal numbers with one side tagged: "1.0.0-rc1" is below "1.0.0".
  if (a.pre_release.empty() != b.pre_release.empty()) return a.pre_release.empty() ? 1 : -1;
  if (a.pre_release.empty()) return 0;
  return compare_pre_release(a.pre_release, b.pre_release);
}

namespace {

std::uint32_t major_minor(std::string_view part) {
  part = platform::trim(part);
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (!part.empty() && part.front() == '+') return 0;  // a single sign only
  // Anything that is not plain digits after the optional sign reads as 0, so "v22" gives 0.
  return parse_u32(part).value_or(0);
}

std::uint32_t patch_part(std::string_view part) {
  std::size_t n = 0;
  while (n < part.size() && part[n] >= '0' && part[n] <= '9') ++n;
  // Only the leading digits count and there is no trimming: "3rc1" gives 3, and " 3" gives 0.
  return parse_u32(part.substr(0, n)).value_or(0);
}

std::array<std::uint32_t, 3> triple(std::string_view v) {
  std::array<std::string_view, 3> parts{};
  for (std::size_t i = 0; i < 3; ++i) {
    auto dot = v.find('.');
    parts[i] = v.substr(0, dot);
    if (dot == std::string_view::npos) {
      v = {};
      for (std::size_t k = i + 1; k < 3; ++k) parts[k] = {};
      break;
    }
    v.remove_prefix(dot + 1);
  }
  return {major_minor(parts[0]), major_minor(parts[1]), patch_part(parts[2])};
}

}  // namespace

bool version_at_least(std::string_view version, std::string_view minimum) {
  // std::array's >= compares element by element in order, so "22.14.0" is at least "18.20.0"
  // because 22 > 18.
  return triple(version) >= triple(minimum);
}

}  // namespace brelm::brelm_agent_core::dependencies
