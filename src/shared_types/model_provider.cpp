/*
 * Reads a model provider configuration from JSON through the strict field readers, and builds its
 * one-line log form with the API key and the base URL's host masked. mask_url parses the base URL
 * with Boost.URL. It then rebuilds the URL from scheme, masked host, non-default port, path and
 * query, so the user part and fragment never reach the output. Any parse failure or missing host
 * collapses to "***". The UTF-8 helpers count only lead bytes, so no mask splits a character.
 */
#include <shared_types/model_provider.hpp>

#include <platform/text.hpp>
#include <shared_types/debug_form.hpp>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <fmt/format.h>

#include <array>
#include <cctype>

namespace brelm::shared_types {

namespace {

// A byte whose top two bits are 10 continues a UTF-8 character; every other byte starts one, which
// is why counting non-continuation bytes counts code points.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    if (!is_continuation(c)) ++n;
  }
  return n;
}

// The first `n` characters (UTF-8 code points) of s.
std::string_view first_chars(std::string_view s, std::size_t n) {
  // Stops at the lead byte of character n+1, so the continuation bytes of character n are kept;
  // with fewer than n characters the whole of s comes back.
  std::size_t i = 0, seen = 0;
  while (i < s.size()) {
    if (!is_continuation(s[i])) {
      if (seen == n) break;
      ++seen;
    }
    ++i;
  }
  return s.substr(0, i);
}

// The last `n` characters of s.
std::string_view last_chars(std::string_view s, std::size_t n) {
  // Steps back until n lead bytes are seen; the last lead byte found is where the kept tail
  // begins.
  std::size_t i = s.size(), seen = 0;
  while (i > 0 && seen < n) {
    --i;
    if (!is_continuation(s[i])) ++seen;
  }
  return s.substr(i);
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

std::optional<std::uint32_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Hosts under seven characters and "localhost" pass unmasked. Example: "api.example.com" (15
// characters) gives "api***le.com"; "myhost1" (7) keeps three from each end, giving "myh***st1".
std::string mask_host(std::string_view host) {
  std::size_t n = count_chars(host);
  if (n < 7 || host == "localhost") return std::string(host);
  std::string out(first_chars(host, 3));
  out += "***";
  out += last_chars(host, n >= 11 ? 6 : 3);
  return out;
}

using strict::FieldSpec;
using strict::into;
using strict::Path;
using strict::ReadError;
using strict::Value;

}  // namespace

strict::Result<ModelProviderConfig> read_model_provider_config(const Value& v, const Path& at) {
  ModelProviderConfig c;
  auto opt_string = [](const Value& x, const Path& p) {
    return strict::read_optional(x, p, strict::read_string);
  };
  const std::array<FieldSpec, 7> fields = {{
      {"id", true, into(c.id, strict::read_string)},
      {"name", true, into(c.name, strict::read_string)},
      {"base_url", true, into(c.base_url, strict::read_string)},
      {"api_key", true, into(c.api_key, strict::read_string)},
      {"requires_openai_auth", true, into(c.requires_openai_auth, strict::read_bool)},
      {"default_model", true, into(c.default_model, strict::read_string)},
      {"api_protocol", false, into(c.api_protocol, opt_string)},
  }};
  // read_record fills c through the into() bindings; its first error is returned and c is
  // discarded.
  if (auto err = strict::read_record(v, at, {"ModelProviderConfig", fields, 6})) {
    return std::unexpected(std::move(*err));
  }
  return c;
}

strict::Result<std::optional<ModelProviderConfig>> read_optional_model_provider_config(
    const Value& v, const Path& at) {
  return strict::read_optional(v, at, read_model_provider_config);
}

ModelProviderConfig clone_model_provider_config(const ModelProviderConfig& c) { return c; }

std::optional<ModelProviderConfig> clone_model_provider_config(
    const std::optional<ModelProviderConfig>& c) {
  return c;
}

bool optional_text_differs(const std::optional<ModelProviderConfig>& current,
                           const std::optional<ModelProviderConfig>& requested) {
  if (!current && !requested) return false;
  if (!current || !requested) return true;
  return current->id != requested->id;
}

std::string mask_api_key(std::string_view key) {
  // Example: "sk-abcdefghij" gives "sk-a***ghij". Since the key is over eight bytes here, key[4]
  // and key[size-4] are in range; a multi-byte character straddling either cut is left out rather
  // than split.
  if (key.size() <= 8) return "***";
  // Four bytes from each end, shortened so that no character is cut in half.
  std::size_t head = 4;
  while (head > 0 && is_continuation(key[head])) --head;
  std::size_t tail = key.size() - 4;
  while (tail < key.size() && is_continuation(key[tail])) ++tail;
  std::string out(key.substr(0, head));
  out += "***";
  out += key.substr(tail);
  return out;
}

std::string mask_url(std::string_view text) {
  // As a URL parser would: leading and trailing spaces and control characters are not part of it.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  // parse_uri needs a scheme, so a relative reference fails here; has_authority then rejects
  // scheme-only forms that have no "//host".
  auto parsed = boost::urls::parse_uri(boost::core::string_view(text.data(), text.size()));
  if (!parsed) return "***";
  const boost::urls::url_view& u = *parsed;
  if (!u.has_authority()) return "***";
  std::string scheme = platform::ascii_lower(std::string_view(u.scheme().data(), u.scheme().size()));
  const bool special = is_special_scheme(scheme);

  std::string host;
  switch (u.host_type()) {
    case boost::urls::host_type::ipv6:
      host = "[" + u.host_ipv6_address().to_string() + "]";
      break;
    case boost::urls::host_type::ipvfuture: {
      auto a = u.host_address();
      host = "[" + std::string(a.data(), a.size()) + "]";
      break;
    }
    case boost::urls::host_type::ipv4: {
      auto a = u.host_address();
      host.assign(a.data(), a.size());
      break;
    }
    case boost::urls::host_type::name: {
      // For http, https, ws, wss, ftp and file the host is percent-decoded and lower-cased; other
      // schemes keep the host exactly as encoded.
      auto decoded = special ? u.host_name() : std::string(u.encoded_host().data(), u.encoded_host().size());
      host = special ? platform::ascii_lower(decoded) : decoded;
      break;
    }
    default: break;
  }
  if (host.empty()) return "***";

  std::string out = scheme;
  out += "://";
  out += mask_host(host);
  if (u.has_port() && !u.port().empty()) {
    auto port_text = u.port();
    std::uint64_t port = 0;
    for (char c : port_text) {
      port = port * 10 + static_cast<std::uint64_t>(c - '0');
      if (port > 65535) return "***";  // not a valid URL port
    }
    if (default_port(scheme) != std::optional<std::uint32_t>(static_cast<std::uint32_t>(port))) {
      out += fmt::format(":{}", port);
    }
  }
  auto path = u.encoded_path();
  if (path.empty() && special) {
    out += "/";
  } else {
    out.append(path.data(), path.size());
  }
  // The query is copied as encoded, with no masking of its parameters; the fragment is never
  // appended.
  if (u.has_query()) {
    auto q = u.encoded_query();
    out += "?";
    out.append(q.data(), q.size());
  }
  return out;
}

std::string log_form(const ModelProviderConfig& c) {
  // Every string passes through escape_for_log, the URL and key after masking, which keeps the
  // output on one line; an absent api_protocol prints None.
  return fmt::format(
      "ModelProviderConfig {{id: {}, name: {}, model: {}, base_url: {}, api_key: {}, "
      "requires_openai_auth: {}, api_protocol: {}}}",
      platform::escape_for_log(c.id), platform::escape_for_log(c.name), platform::escape_for_log(c.default_model),
      platform::escape_for_log(mask_url(c.base_url)), platform::escape_for_log(mask_api_key(c.api_key)),
      c.requires_openai_auth, c.api_protocol ? platform::escape_for_log(*c.api_protocol) : std::string("None"));
}

// fmt formats the optional, and a present value goes through the ModelProviderConfig formatter,
// which calls log_form.
std::string log_form(const std::optional<ModelProviderConfig>& c) { return fmt::format("{}", c); }

}  // namespace brelm::shared_types
