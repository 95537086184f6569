#include <platform/blocking_wait.hpp>

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace brelm::platform {

namespace {

namespace asio = boost::asio;

// Whether `ex` holds an executor of type E (as made by get_executor(), or tracking work) and this
// thread runs it; nothing when it holds neither.
template <class E>
std::optional<bool> runs_on_as(const asio::any_io_executor& ex) {
  using Tracked = std::decay_t<decltype(asio::prefer(std::declval<E>(), asio::execution::outstanding_work.tracked))>;
  if (const auto* e = ex.target<E>()) return e->running_in_this_thread();
  if (const auto* e = ex.target<Tracked>()) return e->running_in_this_thread();
  return std::nullopt;
}

}  // namespace

bool runs_on(const asio::any_io_executor& ex) {
  if (auto on = runs_on_as<asio::thread_pool::executor_type>(ex)) return *on;
  if (auto on = runs_on_as<asio::io_context::executor_type>(ex)) return *on;
  return false;
}

void expect_off_executor(const asio::any_io_executor& ex, std::string_view what) {
  if (!runs_on(ex)) return;
  // A defect of the caller, not of the machine: stop before the pool locks up for good.
  const std::string msg = "A thread of the io pool waits, blocked, for a coroutine of the same pool: " + std::string(what);
  SPDLOG_CRITICAL("{}", msg);
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::abort();
}

}  // namespace brelm::platform
