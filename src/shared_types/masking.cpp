#include <shared_types/masking.hpp>

#include <platform/text.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <vector>

namespace brelm::shared_types {

namespace {

// Byte offsets at which UTF-8 code points start (continuation bytes are skipped).
std::vector<std::size_t> char_starts(std::string_view s) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  return starts;
}

bool contains_ci(std::string_view hay, std::string_view needle) {
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
  return it != hay.end();
}

}  // namespace

std::string mask_secret(std::string_view value) {
  auto starts = char_starts(value);
  if (starts.size() <= 8) return "****";
  std::string out(value.substr(0, starts[4]));
  out += "****";
  out += value.substr(starts[starts.size() - 4]);
  return out;
}

bool is_secret_key(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kWords = {"key", "secret", "token", "password",
                                                             "auth"};
  return std::any_of(kWords.begin(), kWords.end(),
                     [&](std::string_view w) { return contains_ci(name, w); });
}

namespace {

bool is_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
}
bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_quote(char c) { return c == '"' || c == '\''; }
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
// Where a URL ends in free text.
bool ends_url(char c) { return is_space(c) || is_quote(c) || c == '<' || c == '>'; }
// Where a bare (unquoted) secret value ends.
bool ends_value(char c) {
  return is_space(c) || is_quote(c) || c == ',' || c == ';' || c == '&' || c == ')' || c == ']' || c == '}' ||
         c == '<' || c == '>';
}

bool is_scheme(std::string_view name) {
  if (name.empty() || !std::isalpha(static_cast<unsigned char>(name.front()))) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

bool is_secret_word(std::string_view w) {
  while (!w.empty() && std::isdigit(static_cast<unsigned char>(w.back()))) w.remove_suffix(1);
  if (w == "pat" || w == "authorization") return true;
  static constexpr std::array<std::string_view, 12> kEndings = {
      "token", "secret", "secrets", "password", "passwords", "passwd", "credential", "credentials", "key", "keys",
      "auth", "apikey"};
  return std::any_of(kEndings.begin(), kEndings.end(), [&](std::string_view e) { return w.ends_with(e); });
}

// The query of a URL ("a=1&api_key=X#frag") with the values of secret-named parameters masked.
void append_query(std::string_view query, std::string& out) {
  std::string_view fragment;
  if (auto h = query.find('#'); h != std::string_view::npos) {
    fragment = query.substr(h);
    query = query.substr(0, h);
  }
  std::size_t pos = 0;
  bool first = true;
  while (pos <= query.size()) {
    auto amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view pair = query.substr(pos, amp - pos);
    if (!first) out += '&';
    first = false;
    auto eq = pair.find('=');
    if (eq != std::string_view::npos && (is_secret_key(pair.substr(0, eq)) || is_secret_flag_name(pair.substr(0, eq)))) {
      out += pair.substr(0, eq + 1);
      out += mask_secret(pair.substr(eq + 1));
    } else {
      out += pair;
    }
    pos = amp + 1;
    if (amp == query.size()) break;
  }
  out += fragment;
}

// Appends the URL whose scheme spans [begin, scheme_end) (followed by "://") in its masked form;
// returns where the URL ends.
std::size_t append_url(std::string_view text, std::size_t begin, std::size_t scheme_end, std::string& out) {
  const std::size_t auth_start = scheme_end + 3;
  std::size_t url_end = auth_start;
  while (url_end < text.size() && !ends_url(text[url_end])) ++url_end;
  std::size_t auth_end = text.substr(0, url_end).find_first_of("/?#", auth_start);
  if (auth_end == std::string_view::npos) auth_end = url_end;
  out += text.substr(begin, auth_start - begin);
  std::string_view authority = text.substr(auth_start, auth_end - auth_start);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    out += "****@";
    out += authority.substr(at + 1);
  } else {
    out += authority;
  }
  std::string_view rest = text.substr(auth_end, url_end - auth_end);
  auto q = rest.find('?');
  if (q == std::string_view::npos) {
    out += rest;
  } else {
    out += rest.substr(0, q + 1);
    append_query(rest.substr(q + 1), out);
  }
  return url_end;
}

// The name [begin, name_end) of `text`, when it names a secret and a value follows it (after ':' or
// '=', or after blanks when the name is a flag), is appended with everything up to the value and
// the value masked; the result is where scanning goes on. Nothing is appended otherwise.
std::optional<std::size_t> append_named_value(std::string_view text, std::size_t begin, std::size_t name_end,
                                              std::string& out) {
  const std::size_t n = text.size();
  std::string_view bare = text.substr(begin, name_end - begin);
  while (bare.starts_with('-')) bare.remove_prefix(1);
  if (bare.empty()) return std::nullopt;
  const bool flag = name_end - begin > bare.size();
  const std::string name = platform::ascii_lower(bare);
  const bool cookie = name == "cookie" || name == "set-cookie";
  if (!cookie && !is_secret_flag_name(bare)) return std::nullopt;

  std::size_t k = name_end;
  if (k < n && is_quote(text[k])) ++k;  // the closing quote of a quoted field name
  while (k < n && is_blank(text[k])) ++k;
  std::size_t v = 0;
  if (k < n && (text[k] == ':' || text[k] == '=') && !(k + 1 < n && text[k + 1] == text[k])) {
    v = k + 1;
    while (v < n && is_blank(text[v])) ++v;
  } else if (flag && name_end < n && is_blank(text[name_end])) {
    v = name_end;
    while (v < n && is_blank(text[v])) ++v;
    if (text.substr(v).starts_with("--")) return std::nullopt;  // a switch, then the next flag
  } else if (flag && k > name_end && k < n && text[k] == ',') {
    // A printed argument list: "--token", "X".
    v = k + 1;
    while (v < n && is_blank(text[v])) ++v;
    if (v >= n || !is_quote(text[v]) || text.substr(v + 1).starts_with("--")) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (v >= n) return std::nullopt;

  char quote = 0;
  std::size_t start = v;
  if (is_quote(text[v])) {
    quote = text[v];
    start = v + 1;
  } else if (text[v] == '[' || text[v] == '{' || text[v] == '(') {
    return std::nullopt;  // a structure: its own secret-named members are met as the scan goes on
  }
  if (name.ends_with("authorization")) {
    // "Bearer X", "Basic X": the scheme word stays readable, the credentials go.
    std::size_t s = start;
    while (s < n && std::isalpha(static_cast<unsigned char>(text[s]))) ++s;
    std::size_t t = s;
    while (t < n && is_blank(text[t])) ++t;
    if (s > start && t > s && t < n && !ends_value(text[t])) start = t;
  }
  std::size_t e = start;
  if (quote) {
    while (e < n && text[e] != quote) e += (text[e] == '\\' && e + 1 < n) ? 2 : 1;
  } else if (cookie) {
    while (e < n && !is_quote(text[e]) && text[e] != '\r' && text[e] != '\n') ++e;
    while (e > start && is_blank(text[e - 1])) --e;
  } else {
    while (e < n && !ends_value(text[e])) ++e;
  }
  if (e == start) return std::nullopt;
  out += text.substr(begin, start - begin);
  out += mask_secret(text.substr(start, e - start));
  return e;
}

}  // namespace

bool is_secret_flag_name(std::string_view name) {
  while (name.starts_with('-')) name.remove_prefix(1);
  std::string word;
  bool secret = false;
  auto flush = [&] {
    if (!word.empty() && is_secret_word(word)) secret = true;
    word.clear();
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c == '-' || c == '_' || c == '.') {
      flush();
      continue;
    }
    if (std::isupper(c) && i > 0 && std::islower(static_cast<unsigned char>(name[i - 1]))) flush();
    word += static_cast<char>(std::tolower(c));
  }
  flush();
  return secret;
}

namespace {

// Copies `text` word by word, masking the user-info of every URL in it and, when `named_values`,
// the values that secret names and flags introduce.
std::string mask_words(std::string_view text, bool named_values) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_name_char(text[i])) {
      out += text[i++];
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && is_name_char(text[j])) ++j;
    if (text.substr(j).starts_with("://") && is_scheme(text.substr(i, j - i))) {
      i = append_url(text, i, j, out);
    } else if (auto next = named_values ? append_named_value(text, i, j, out) : std::nullopt) {
      i = *next;
    } else {
      out += text.substr(i, j - i);
      i = j;
    }
  }
  return out;
}

}  // namespace

std::string mask_url_credentials(std::string_view text) { return mask_words(text, false); }

std::string mask_text(std::string_view text) { return mask_words(text, true); }

std::string mask_env_value(std::string_view name, std::string_view value) {
  if (is_secret_key(name)) return mask_secret(value);
  return mask_text(value);
}

std::map<std::string, std::string> mask_env_map(const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : env) out.emplace(k, mask_env_value(k, v));
  return out;
}

std::vector<std::string> mask_args(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  bool value_of_secret_flag = false;
  for (const auto& arg : args) {
    std::string_view a = arg;
    if (value_of_secret_flag && !a.starts_with("--")) {
      value_of_secret_flag = false;
      out.push_back(mask_secret(a));
      continue;
    }
    out.push_back(mask_text(a));
    // A flag alone in its argument ("--token"): its value is the next argument.
    value_of_secret_flag = a.size() > 1 && a.front() == '-' && a.find_first_of("=: \t") == std::string_view::npos &&
                           is_secret_flag_name(a);
  }
  return out;
}

}  // namespace brelm::shared_types
