/*
 * IoThreads runs one io_context on two threads, and a work guard keeps them running while idle;
 * run() co_spawns an awaitable on a fresh strand and blocks the calling thread on the future until
 * the awaitable finishes. The destructor drops the guard, stops the context and joins both
 * threads. live_children gives the process's child ids as a set, so a test can compare them before
 * and after. CountingNotifier bumps one atomic per event kind, so the io threads may count while
 * the test reads.
 */
#pragma once
// Helpers of the session manager tests: an io_context on two threads, the test's own child
// processes, and a notifier that only counts.
#include "../../support/eventually.hpp"
#include "../../support/process_state.hpp"
#include "../../support/temp_dir.hpp"
#include <agent_abstraction/session_types.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <unistd.h>

namespace brelm::test {

using namespace std::chrono_literals;

struct IoThreads {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;

  IoThreads() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~IoThreads() {
    // The guard goes first, because run() would otherwise never run out of work; stop() then makes
    // both threads leave run() even if handlers are still queued.
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }

  template <class T>
  T run(boost::asio::awaitable<T> a) {
    // use_future carries an exception thrown by the coroutine into fut.get(), so the test sees it
    // on its own thread.
    auto fut = boost::asio::co_spawn(boost::asio::make_strand(io), std::move(a), boost::asio::use_future);
    return fut.get();
  }
};


// The children of this test process that still run.
inline std::set<int> live_children() {
  const auto children = children_of(::getpid());
  return {children.begin(), children.end()};
}

class CountingNotifier : public agent_abstraction::SessionEventNotifier {
 public:
  std::atomic<int> updates{0}, starts{0}, ends{0}, errors{0};

  boost::asio::awaitable<Result> notify(agent_abstraction::SessionEvent event) override {
    namespace ev = agent_abstraction::session_event;
    // The four checks are independent, so an event body of any other kind counts nothing.
    if (std::holds_alternative<ev::Update>(event.body)) ++updates;
    if (std::holds_alternative<ev::PromptStart>(event.body)) ++starts;
    if (std::holds_alternative<ev::PromptEnd>(event.body)) ++ends;
    if (std::holds_alternative<ev::PromptError>(event.body)) ++errors;
    co_return Result{};
  }
};

}  // namespace brelm::test
