#pragma once
// Route table: method and path pattern to handler. Patterns are literal segments, "{name}" for one
// segment and a trailing "{*name}" for the rest of the path.

#include <agent_runner/http/types.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace brelm::agent_runner {

class Router {
 public:
  Router& route(std::string method, std::string pattern, Handler handler, BodyRule body = BodyRule::Discarded,
               InFlight in_flight = InFlight::Connection);

  struct Match {
    unsigned status = 404;  // 200: handler found; 404 unknown path; 405 path known, method not
    const Handler* handler = nullptr;
    BodyRule body = BodyRule::Discarded;
    InFlight in_flight = InFlight::Connection;
    std::map<std::string, std::string> params;
  };
  Match match(std::string_view method, std::string_view path) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
    BodyRule body;
    InFlight in_flight;
  };
  std::vector<Route> routes_;
};

std::string percent_decode(std::string_view text, bool plus_is_space);

// "http://127.0.0.1", "http://localhost" or "http://[::1]", with or without a port.
bool is_loopback_origin(std::string_view origin);

}  // namespace brelm::agent_runner
