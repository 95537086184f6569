#pragma once
// The listening socket and the connection tasks behind the agent runner's routes.

#include <agent_runner/http/router.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace brelm::agent_runner {

class HttpServerCore {
 public:
  virtual ~HttpServerCore() = default;
  virtual std::uint16_t port() const = 0;
  // Serves until stop(); then refuses new connections, lets requests in progress finish, ends every
  // open event stream and returns once the last connection has closed.
  virtual boost::asio::awaitable<void> run() = 0;
  // Thread-safe and idempotent.
  virtual void stop() = 0;
};

struct ServerOptions {
  HttpLimits limits;
  // The answer to a request whose Origin header is not a loopback origin.
  HttpAnswer forbidden_origin = empty_answer(403);
  // The answer to a chat beyond the bound of chats in flight.
  HttpAnswer chats_at_bound = empty_answer(503);
};

// Binds `bind_address`:`port` (SO_REUSEADDR, backlog 128). The error is the operating system's text.
std::expected<std::shared_ptr<HttpServerCore>, std::string> http_listen(boost::asio::any_io_executor ex,
                                                                         const std::string& bind_address,
                                                                         std::uint16_t port, Router router,
                                                                         ServerOptions options = {});

}  // namespace brelm::agent_runner
