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

bool one_of(std::string_view w, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

// Words before "key" that name a key which is no secret: a primary key, a sort key, a hot key.
bool names_a_plain_key(std::string_view qualifier) {
  return one_of(qualifier, {"primary", "foreign", "sort", "sorting", "partition", "hash", "range", "shard", "sharding",
                            "cluster", "clustering", "distribution", "unique", "composite", "compound", "candidate",
                            "natural", "surrogate", "index", "lookup", "cache", "map", "dict", "dictionary", "object",
                            "group", "row", "column", "join", "order", "hot", "shortcut", "public", "idempotency",
                            "routing", "dedup", "dedupe", "deduplication", "translation", "i18n", "message"});
}

// Words that, run together with key or token ("apikey", "authtoken"), name a credential.
bool names_a_credential(std::string_view qualifier) {
  return one_of(qualifier, {"api", "auth", "oauth", "access", "secret", "private", "client", "refresh", "session",
                            "bearer", "app", "master", "signing", "ssh", "deploy", "service", "account",
                            "encryption", "license", "id"});
}

// One part of a name (lower case), with the part before it: whether it names a secret.
bool is_secret_part(std::string_view w, std::string_view before) {
  while (!w.empty() && std::isdigit(static_cast<unsigned char>(w.back()))) w.remove_suffix(1);
  if (w.empty()) return false;
  if (one_of(w, {"pat", "authorization", "auth", "oauth", "token", "apikey", "apikeys"})) return true;
  for (std::string_view e : {"password", "passwords", "passwd", "secret", "secrets", "credential", "credentials"}) {
    if (w.ends_with(e)) return true;
  }
  if (w == "key" || w == "keys") return !names_a_plain_key(before);
  for (std::string_view base : {"key", "keys", "token"}) {
    if (w.size() > base.size() && w.ends_with(base) && names_a_credential(w.substr(0, w.size() - base.size()))) {
      return true;
    }
  }
  return false;
}

// The parts of a name in lower case: split at '-', '_' and '.' and where a lower-case letter
// meets an upper-case one ("clientSecret", "npm.authToken", "X-Api-Key").
std::vector<std::string> name_parts(std::string_view name) {
  std::vector<std::string> parts;
  std::string part;
  auto flush = [&] {
    if (!part.empty()) parts.push_back(std::move(part));
    part.clear();
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c == '-' || c == '_' || c == '.') {
      flush();
      continue;
    }
    if (std::isupper(c) && i > 0 && std::islower(static_cast<unsigned char>(name[i - 1]))) flush();
    part += static_cast<char>(std::tolower(c));
  }
  flush();
  return parts;
}

// Whether a name (leading dashes removed) names a secret; `qualifier` is the word written
// before it in the text ("Primary key"), which stands in for the part before a name of one part.
bool secret_name(std::string_view name, std::string_view qualifier) {
  while (name.starts_with('-')) name.remove_prefix(1);
  const auto parts = name_parts(name);
  // A negated switch (--no-auth) carries no secret.
  if (parts.size() > 1 && parts.front() == "no") return false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (is_secret_part(parts[i], i > 0 ? std::string_view(parts[i - 1]) : qualifier)) return true;
  }
  return false;
}

// A text as the masking scan reads it. The text may be the first part of a longer line: every
// look at a byte past its end then marks the scan as starved, and what was decided on the way is
// not final.
class Scan {
 public:
  Scan(std::string_view text, bool complete) : text_(text), complete_(complete) {}
  std::string_view text() const { return text_; }
  std::size_t size() const { return text_.size(); }
  char operator[](std::size_t k) const { return text_[k]; }
  std::string_view substr(std::size_t at, std::size_t n = std::string_view::npos) const { return text_.substr(at, n); }
  // Whether `k` lies inside the text.
  bool has(std::size_t k) {
    if (k < text_.size()) return true;
    if (!complete_) starved_ = true;
    return false;
  }
  // Whether the text holds `s` at `k`.
  bool holds(std::size_t k, std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (!has(k + i) || text_[k + i] != s[i]) return false;
    }
    return true;
  }
  bool starved() const { return starved_; }
  void reset() { starved_ = false; }

 private:
  std::string_view text_;
  bool complete_;
  bool starved_ = false;
};

// A quote at `k`, or one escaped for a string inside a string (\" or \\\" in JSON carried as a
// JSON string): the number of backslashes before the quote.
std::optional<std::size_t> quote_at(Scan& s, std::size_t k) {
  std::size_t m = 0;
  while (s.has(k + m) && s[k + m] == '\\') ++m;
  if (s.has(k + m) && is_quote(s[k + m])) return m;
  return std::nullopt;
}

// The end of a quoted value opened by `quote` after `level` backslashes, scanning from `e`: the
// same quote behind exactly as many backslashes (behind an even number for a plain quote).
std::size_t quoted_end(Scan& s, std::size_t e, char quote, std::size_t level) {
  while (s.has(e)) {
    if (s[e] != '\\' && s[e] != quote) {
      ++e;
      continue;
    }
    std::size_t run = 0;
    while (s.has(e + run) && s[e + run] == '\\') ++run;
    if (!s.has(e + run)) return e + run;
    if (s[e + run] != quote) {
      e += run;  // escapes of other characters
      continue;
    }
    // A plain quote closes behind escaped backslashes (an even run); an escaped one closes behind
    // its own run, and a shorter run closes the string around it.
    if (level == 0 && run % 2 == 0) return e + run;
    if (level > 0 && run <= level) return e;
    e += run + 1;
  }
  return e;
}

// A query parameter that signs the URL (a presigned URL's "X-Amz-Signature", "X-Goog-Signature",
// a shared access signature's "sig"): whoever holds the URL with it may use it.
bool signs_the_url(std::string_view name) {
  const auto parts = name_parts(name);
  return std::any_of(parts.begin(), parts.end(), [](const std::string& p) { return p == "signature" || p == "sig"; });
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
    const auto name = eq == std::string_view::npos ? std::string_view() : pair.substr(0, eq);
    if (eq != std::string_view::npos && (is_secret_key(name) || is_secret_flag_name(name) || signs_the_url(name))) {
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
std::size_t append_url(Scan& s, std::size_t begin, std::size_t scheme_end, std::string& out) {
  const std::size_t auth_start = scheme_end + 3;
  std::size_t url_end = auth_start;
  while (s.has(url_end) && !ends_url(s[url_end])) ++url_end;
  std::size_t auth_end = s.substr(0, url_end).find_first_of("/?#", auth_start);
  if (auth_end == std::string_view::npos) auth_end = url_end;
  out += s.substr(begin, auth_start - begin);
  std::string_view authority = s.substr(auth_start, auth_end - auth_start);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    out += "****@";
    out += authority.substr(at + 1);
  } else {
    out += authority;
  }
  std::string_view rest = s.substr(auth_end, url_end - auth_end);
  auto q = rest.find('?');
  if (q == std::string_view::npos) {
    out += rest;
  } else {
    out += rest.substr(0, q + 1);
    append_query(rest.substr(q + 1), out);
  }
  return url_end;
}

// The word before `begin` on the same line, separated from it by blanks only, in lower case
// parts: its last part, or nothing.
std::string word_before(std::string_view text, std::size_t begin) {
  std::size_t e = begin;
  while (e > 0 && is_blank(text[e - 1])) --e;
  if (e == begin) return {};
  std::size_t b = e;
  while (b > 0 && is_name_char(text[b - 1])) --b;
  auto parts = name_parts(text.substr(b, e - b));
  return parts.empty() ? std::string() : parts.back();
}

// Schemes of an Authorization header, which name it even where the colon is missing ("token" is
// left out: "Authorization token expired" is a sentence).
bool is_auth_scheme(std::string_view word) {
  const std::string w = platform::ascii_lower(word);
  return one_of(w, {"bearer", "basic", "digest", "negotiate", "ntlm", "dpop"});
}

// The name [begin, name_end) of the text, read as `written` (its JSON escapes decoded), when it
// names a secret and a value follows it (after ':' or '=', after a tab, after blanks when the
// name is a flag, or after an Authorization header's scheme word), is appended with everything
// up to the value and the value masked; the result is where scanning goes on. Nothing is
// appended otherwise.
std::optional<std::size_t> append_named_value(Scan& s, std::size_t begin, std::size_t name_end,
                                              std::string_view written, std::string& out) {
  std::string_view bare = written;
  while (bare.starts_with('-')) bare.remove_prefix(1);
  if (bare.empty()) return std::nullopt;
  const bool flag = written.size() > bare.size();
  const std::string name = platform::ascii_lower(bare);
  const bool cookie = name == "cookie" || name == "set-cookie";
  // "Primary key: id": a field name of one part is judged with the word written before it.
  const std::string qualifier = flag ? std::string() : word_before(s.text(), begin);
  if (!cookie && !secret_name(bare, qualifier)) return std::nullopt;

  std::size_t after_name = name_end;
  if (auto q = quote_at(s, after_name)) after_name += *q + 1;  // the closing quote of a quoted field name
  std::size_t k = after_name;
  while (s.has(k) && is_blank(s[k])) ++k;
  std::size_t v = 0;
  if (s.has(k) && (s[k] == ':' || s[k] == '=') && !(s.has(k + 1) && s[k + 1] == s[k])) {
    v = k + 1;
    while (s.has(v) && is_blank(s[v])) ++v;
  } else if (!flag && k > after_name && s[after_name] == '\t') {
    v = k;  // "token<TAB>X": a field and its value in columns
  } else if (!flag && k > after_name && name.ends_with("authorization")) {
    // "Authorization Bearer X": the scheme word says it is the header, without its colon.
    std::size_t a = k;
    while (s.has(a) && std::isalpha(static_cast<unsigned char>(s[a]))) ++a;
    if (!is_auth_scheme(s.substr(k, a - k)) || !s.has(a) || !is_blank(s[a])) return std::nullopt;
    v = k;
  } else if (flag && s.has(name_end) && is_blank(s[name_end])) {
    v = name_end;
    while (s.has(v) && is_blank(s[v])) ++v;
    if (s.holds(v, "--")) return std::nullopt;  // a switch, then the next flag
  } else if (flag && k > name_end && s.has(k) && s[k] == ',') {
    // A printed argument list: "--token", "X".
    v = k + 1;
    while (s.has(v) && is_blank(s[v])) ++v;
    auto q = quote_at(s, v);
    if (!q || s.holds(v + *q + 1, "--")) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!s.has(v)) return std::nullopt;

  char quote = 0;
  std::size_t level = 0;
  std::size_t start = v;
  if (auto q = quote_at(s, v)) {
    level = *q;
    quote = s[v + level];
    start = v + level + 1;
  } else if (s[v] == '[' || s[v] == '{' || s[v] == '(') {
    return std::nullopt;  // a structure: its own secret-named members are met as the scan goes on
  }
  if (name.ends_with("authorization")) {
    // "Bearer X", "Basic X": the scheme word stays readable, the credentials go.
    std::size_t a = start;
    while (s.has(a) && std::isalpha(static_cast<unsigned char>(s[a]))) ++a;
    std::size_t t = a;
    while (s.has(t) && is_blank(s[t])) ++t;
    if (a > start && t > a && s.has(t) && !ends_value(s[t]) && !quote_at(s, t)) start = t;
  }
  std::size_t e = start;
  if (quote) {
    e = quoted_end(s, start, quote, level);
  } else if (cookie) {
    while (s.has(e) && !is_quote(s[e]) && s[e] != '\r' && s[e] != '\n' && !quote_at(s, e)) ++e;
    while (e > start && is_blank(s[e - 1])) --e;
  } else {
    while (s.has(e) && !ends_value(s[e]) && !quote_at(s, e)) ++e;
  }
  if (e == start) return std::nullopt;
  out += s.substr(begin, start - begin);
  out += mask_secret(s.substr(start, e - start));
  return e;
}

// A character of a name written as a JSON escape at `k` ("\u0070"; behind any run of backslashes,
// as JSON carried inside a JSON string writes it): the character, and the length of the escape.
std::optional<std::pair<char, std::size_t>> escaped_name_char(Scan& s, std::size_t k) {
  if (!s.has(k) || s[k] != '\\') return std::nullopt;
  std::size_t u = k;
  while (s.has(u) && s[u] == '\\') ++u;
  if (!s.has(u) || s[u] != 'u') return std::nullopt;
  unsigned code = 0;
  for (std::size_t d = 1; d <= 4; ++d) {
    if (!s.has(u + d) || !std::isxdigit(static_cast<unsigned char>(s[u + d]))) return std::nullopt;
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s[u + d])));
    code = code * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : c - 'a' + 10);
  }
  if (code >= 0x80 || !is_name_char(static_cast<char>(code))) return std::nullopt;
  return std::pair{static_cast<char>(code), u + 5 - k};
}

// The masked form of the unit of text that starts at `i` (a character, a word, a URL, or a
// secret-named field with its value), appended to `out`; returns where the next unit starts.
// A name may write its characters as JSON escapes ({"\u0070assword": ...}): it is judged by the
// characters they stand for.
std::size_t append_unit(Scan& s, std::size_t i, bool named_values, std::string& out) {
  std::string written;
  bool escaped = false;
  std::size_t j = i;
  for (;;) {
    if (s.has(j) && is_name_char(s[j])) {
      written += s[j++];
    } else if (auto e = named_values ? escaped_name_char(s, j) : std::nullopt) {
      written += e->first;
      j += e->second;
      escaped = true;
    } else {
      break;
    }
  }
  if (j == i) {
    out += s[i];
    return i + 1;
  }
  if (!escaped && is_scheme(written) && s.holds(j, "://")) return append_url(s, i, j, out);
  if (named_values) {
    if (auto next = append_named_value(s, i, j, written, out)) return *next;
  }
  out += s.substr(i, j - i);
  return j;
}

// Copies `text` unit by unit, masking the user-info of every URL in it and, when `named_values`,
// the values that secret names and flags introduce.
std::string mask_words(std::string_view text, bool named_values) {
  Scan s(text, true);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) i = append_unit(s, i, named_values, out);
  return out;
}

}  // namespace

bool is_secret_flag_name(std::string_view name) { return secret_name(name, {}); }

std::string mask_url_credentials(std::string_view text) { return mask_words(text, false); }

std::string mask_text(std::string_view text) { return mask_words(text, true); }

std::string mask_line(std::string_view line, const std::vector<std::string>& known_secrets) {
  std::string text(line);
  for (const auto& secret : known_secrets) {
    if (secret.empty()) continue;
    const auto mask = mask_secret(secret);
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + mask.size())) {
      text.replace(at, secret.size(), mask);
    }
  }
  return mask_text(text);
}

void add_given_secret(std::vector<std::string>& secrets, std::string_view value) {
  constexpr std::size_t kShortest = 6;
  if (value.size() >= kShortest) secrets.emplace_back(value);
  if (auto blank = value.rfind(' '); blank != std::string_view::npos && value.size() - blank - 1 >= kShortest) {
    secrets.emplace_back(value.substr(blank + 1));
  }
}

bool is_secret_entry_name(std::string_view name) {
  return is_secret_key(name) || platform::ascii_lower(name) == "cookie";
}

bool is_secret_flag_alone(std::string_view arg) {
  return arg.size() > 1 && arg.front() == '-' && arg.find_first_of("=: \t") == std::string_view::npos &&
         is_secret_flag_name(arg);
}

void add_argument_secrets(std::vector<std::string>& secrets, const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (!a.starts_with('-')) continue;
    if (auto eq = a.find('='); eq != std::string_view::npos) {
      if (is_secret_flag_name(a.substr(0, eq))) add_given_secret(secrets, a.substr(eq + 1));
    } else if (i + 1 < args.size() && !args[i + 1].starts_with("--") && is_secret_flag_alone(a)) {
      add_given_secret(secrets, args[i + 1]);
    }
  }
}

SafeCut safe_line_cut(std::string_view text, std::size_t max_piece, bool must_cut,
                      const std::vector<std::string>& known_secrets) {
  // Spans no cut may fall inside: every known secret, also one the end of the text cuts short.
  std::vector<std::pair<std::size_t, std::size_t>> held;
  for (const auto& secret : known_secrets) {
    if (secret.empty()) continue;
    for (auto at = text.find(secret); at != std::string_view::npos; at = text.find(secret, at + 1)) {
      held.emplace_back(at, at + secret.size());
    }
    for (std::size_t len = std::min(secret.size() - 1, text.size()); len > 0; --len) {
      if (text.ends_with(std::string_view(secret).substr(0, len))) {
        held.emplace_back(text.size() - len, text.size() + secret.size());
        break;
      }
    }
  }
  // The end of the text is no place to cut: what follows may belong to its last character.
  auto free_at = [&](std::size_t b) {
    if (b >= text.size() || (static_cast<unsigned char>(text[b]) & 0xC0) == 0x80) return false;
    return std::none_of(held.begin(), held.end(), [b](const auto& h) { return h.first < b && b < h.second; });
  };
  Scan s(text, false);
  std::string scratch;
  std::size_t best = 0;
  for (std::size_t i = 0; i < text.size();) {
    scratch.clear();
    const std::size_t next = append_unit(s, i, true, scratch);
    if (s.starved()) break;  // what follows the text decides this unit
    i = next;
    if (!free_at(i)) continue;
    if (i <= max_piece) {
      best = i;
      continue;
    }
    if (best == 0) best = i;  // one unit longer than a piece goes whole
    break;
  }
  if (best > 0 || !must_cut) return {best, false};
  // One unit has grown past any bound: a plain word may be cut anywhere, anything else could be
  // a secret whose end is still to come.
  const bool word = std::all_of(text.begin(), text.end(), is_name_char);
  if (word) return {std::min(max_piece, text.size()), false};
  return {0, true};
}

std::string mask_env_value(std::string_view name, std::string_view value) {
  if (is_secret_key(name)) return mask_secret(value);
  return mask_text(value);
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
    value_of_secret_flag = is_secret_flag_alone(a);
  }
  return out;
}

}  // namespace brelm::shared_types
