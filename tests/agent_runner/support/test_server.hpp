#pragma once
// Ends a runner's HTTP server started by a test the way the program ends it: the shutdown token
// cancelled, then its tasks joined, and cancelled if they outlast `limit`.
#include <agent_runner/http/server.hpp>
#include <platform/task_owner.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <memory>

namespace brelm::test {

// Returns whether every task ended within `limit`; `server` is empty afterwards.
inline bool stop_test_server(boost::asio::io_context& io, std::unique_ptr<agent_runner::ServerHandle>& server,
                             std::chrono::milliseconds limit) {
  namespace asio = boost::asio;
  if (!server) return true;
  server->shutdown.cancel();
  bool clean = true;
  for (;;) {
    auto next = asio::co_spawn(asio::make_strand(io), server->tasks->join_next(limit), asio::use_future).get();
    if (next.outcome == platform::TaskOwner::Outcome::Empty) break;
    if (next.outcome == platform::TaskOwner::Outcome::TimedOut) {
      clean = false;
      server->tasks->cancel_all();
      break;
    }
  }
  server.reset();
  return clean;
}

}  // namespace brelm::test
