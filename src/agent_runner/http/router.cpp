/*
 * Matches a request's method and path against routes in registration order. Both pattern and path
 * are split into segments, and "{name}" and "{*name}" values are collected percent-decoded into a
 * params map. The first route whose path and method both match wins. A path match with another
 * method only records 405, and the scan goes on. Also holds percent decoding, the loopback Origin
 * test and small constructors for HttpAnswer.
 */
#include <agent_runner/http/router.hpp>

namespace brelm::agent_runner {
namespace {

// Drops one leading slash and keeps empty segments. "/" gives [""] and "/api/docs/" gives ["api",
// "docs", ""], so a trailing slash makes a distinct path.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// "{}" is too short to count as a parameter, and a wildcard needs at least one name character
// after "{*".
bool is_param(const std::string& s) { return s.size() > 2 && s.front() == '{' && s.back() == '}'; }
bool is_wildcard(const std::string& s) { return s.size() > 3 && s.starts_with("{*") && s.back() == '}'; }

bool match_segments(const std::vector<std::string>& pattern, const std::vector<std::string>& path,
                    std::map<std::string, std::string>& params) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const auto& seg = pattern[i];
    // A wildcard takes every remaining segment, rejoined with '/'. "/api/docs/css/a.css" against
    // "/api/docs/{*rest}" gives rest "css/a.css". An empty remainder fails, which is why
    // "/api/docs/" needs a route of its own.
    if (is_wildcard(seg)) {
      if (i >= path.size()) return false;
      std::string rest;
      for (std::size_t j = i; j < path.size(); ++j) {
        if (j > i) rest += '/';
        rest += path[j];
      }
      if (rest.empty()) return false;
      params[seg.substr(2, seg.size() - 3)] = percent_decode(rest, false);
      return true;
    }
    if (i >= path.size()) return false;
    if (is_param(seg)) {
      // An empty segment binds no parameter, so "/computer/progress/" does not match the progress
      // route.
      if (path[i].empty()) return false;
      params[seg.substr(1, seg.size() - 2)] = percent_decode(path[i], false);
    } else if (seg != path[i]) {
      return false;
    }
  }
  // Without a wildcard, pattern and path must have the same number of segments.
  return pattern.size() == path.size();
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Decodes "%hh" pairs, with hex digits in either case: "%20" becomes a space, while "%zz" or a '%'
// too near the end is copied as is. '+' becomes a space only when plus_is_space is set; path
// values pass false.
std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plus_is_space && c == '+') ? ' ' : c;
  }
  return out;
}

Router& Router::route(std::string method, std::string pattern, Handler handler, BodyRule body, InFlight in_flight) {
  routes_.push_back(Route{std::move(method), split_path(pattern), std::move(handler), body, in_flight});
  return *this;
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
  Match result;
  auto segments = split_path(path);
  for (const auto& r : routes_) {
    std::map<std::string, std::string> params;
    if (!match_segments(r.segments, segments, params)) continue;
    // HEAD is not served: only the exact method matches.
    if (r.method == method) {
      result.status = 200;
      result.handler = &r.handler;
      result.body = r.body;
      result.in_flight = r.in_flight;
      result.params = std::move(params);
      return result;
    }
    // Path known but method not: remember 405 and keep scanning, since a later route may take this
    // method.
    result.status = 405;
  }
  return result;
}

bool is_loopback_origin(std::string_view origin) {
  constexpr std::string_view kScheme = "http://";
  if (!origin.starts_with(kScheme)) return false;
  origin.remove_prefix(kScheme.size());
  for (std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
    if (!origin.starts_with(host)) continue;
    std::string_view rest = origin.substr(host.size());
    if (rest.empty()) return true;
    if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return false;
    for (char c : rest.substr(1)) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  }
  return false;
}

HttpAnswer empty_answer(unsigned status) { return HttpAnswer{status, {}, {}, {}}; }

HttpAnswer text_answer(unsigned status, std::string text) {
  return HttpAnswer{status, "text/plain; charset=utf-8", std::move(text), {}};
}

HttpAnswer json_answer(unsigned status, std::string json) {
  return HttpAnswer{status, "application/json", std::move(json), {}};
}

}  // namespace brelm::agent_runner
