#include <shared_types/masking.hpp>

#include <algorithm>
#include <array>
#include <cctype>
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

std::string mask_url_credentials(std::string_view text) {
  auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::string(text);
  for (std::size_t i = 0; i < scheme_end; ++i) {
    char c = text[i];
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) {
      return std::string(text);
    }
  }
  std::size_t auth_start = scheme_end + 3;
  std::size_t auth_end = text.find_first_of("/?#", auth_start);
  if (auth_end == std::string_view::npos) auth_end = text.size();
  std::string out(text.substr(0, auth_start));
  std::string_view authority = text.substr(auth_start, auth_end - auth_start);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    out += "****@";
    out += authority.substr(at + 1);
  } else {
    out += authority;
  }
  std::string_view rest = text.substr(auth_end);
  auto q = rest.find('?');
  if (q == std::string_view::npos) {
    out += rest;
    return out;
  }
  out += rest.substr(0, q + 1);
  std::string_view query = rest.substr(q + 1);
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
    if (eq != std::string_view::npos && is_secret_key(pair.substr(0, eq))) {
      out += pair.substr(0, eq + 1);
      out += mask_secret(pair.substr(eq + 1));
    } else {
      out += pair;
    }
    pos = amp + 1;
    if (amp == query.size()) break;
  }
  out += fragment;
  return out;
}

std::string mask_env_value(std::string_view name, std::string_view value) {
  if (is_secret_key(name)) return mask_secret(value);
  return mask_url_credentials(value);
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
    if (value_of_secret_flag) {
      value_of_secret_flag = false;
      out.push_back(mask_secret(a));
      continue;
    }
    std::string_view name = a;
    while (name.starts_with('-')) name.remove_prefix(1);
    const bool is_flag = name.size() < a.size();
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      const std::string_view key = name.substr(0, eq);
      if (is_secret_key(key)) {
        out.push_back(std::string(a.substr(0, a.size() - name.size() + eq + 1)) + mask_secret(name.substr(eq + 1)));
        continue;
      }
    } else if (is_flag && is_secret_key(name)) {
      value_of_secret_flag = true;
    }
    out.push_back(mask_url_credentials(a));
  }
  return out;
}

}  // namespace brelm::shared_types
