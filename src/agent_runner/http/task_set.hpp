#pragma once
// A set of owned background tasks: start into the set, wait for the next one to finish (with a
// time limit), abort what is left. Dropping the set aborts its tasks.

#include <platform/channel.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace brelm::agent_runner {

class TaskSet {
 public:
  enum class Outcome { Finished, Failed, Empty, TimedOut };
  struct Next {
    Outcome outcome;
    std::string error;  // the failure text when Failed
  };

  explicit TaskSet(boost::asio::any_io_executor ex);
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Starts `task` on a strand of its own.
  void spawn(boost::asio::awaitable<void> task);

  // The next task to finish, waiting at most `limit`; Empty when no task is left.
  boost::asio::awaitable<Next> join_next(std::chrono::milliseconds limit);

  // Signals terminal cancellation to every task still running.
  void abort_all();

  std::size_t size() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  platform::Receiver<Next> done_rx_;
};

}  // namespace brelm::agent_runner
