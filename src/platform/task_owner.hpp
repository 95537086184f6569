#pragma once
// The owner of background tasks, shaped like a gate: spawn registers a task, close refuses new
// work, join waits for the running work with a deadline and then cancels the rest. Every task
// ends through one completion that logs an escaping exception; nothing is detached without an
// owner.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace brelm::platform {

// The text of what ended a task: "task cancelled" for an aborted operation, else the
// exception's message ("unknown failure" for a non-standard one).
std::string describe_task_failure(std::exception_ptr e);

// The completion of one started task. Dropping the handle does not stop the task: its owner does.
class TaskHandle {
 public:
  TaskHandle() = default;
  bool is_finished() const;
  // Completes once the task has ended (at once if it has).
  boost::asio::awaitable<void> join() const;

  struct State;

 private:
  friend class TaskOwner;
  friend TaskHandle spawn_task(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task);
  std::shared_ptr<State> state_;
};

class TaskHandle;
TaskHandle spawn_task(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task);

class TaskOwner {
 public:
  enum class Outcome { Finished, Failed, Empty, TimedOut };
  struct Next {
    Outcome outcome;
    std::string error;  // the failure text when Failed
  };

  // `name` prefixes the log line of a task that ended with an exception.
  explicit TaskOwner(boost::asio::any_io_executor ex, std::string name = "task");
  // Cancels every task still running.
  ~TaskOwner();
  TaskOwner(const TaskOwner&) = delete;
  TaskOwner& operator=(const TaskOwner&) = delete;

  // Starts `task` on a strand of its own. Once the owner is closed the task is refused: it never
  // starts, and nullopt is returned.
  std::optional<TaskHandle> spawn(boost::asio::awaitable<void> task);
  // The same on `strand`, for a task that must share a strand with objects it uses (a socket).
  std::optional<TaskHandle> spawn_on(boost::asio::strand<boost::asio::any_io_executor> strand,
                                     boost::asio::awaitable<void> task);

  // Refuses new work; running tasks go on.
  void close();
  bool is_closed() const;

  // The next task to finish, waiting at most `limit`; Empty when no task is left. Only the last
  // outcomes are kept for it: owners of many short tasks need not call it.
  boost::asio::awaitable<Next> join_next(std::chrono::milliseconds limit);

  // Closes, waits up to `deadline` for every task to end, then cancels the rest and waits up to
  // `deadline` again for them. True when every task had ended on its own in time.
  boost::asio::awaitable<bool> join(std::chrono::milliseconds deadline);

  // Signals terminal cancellation to every task still running.
  void cancel_all();

  // Running tasks plus finished ones whose outcome join_next has not taken yet.
  std::size_t size() const;
  std::size_t running() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// Starts a task whose only owner is the returned handle (joined by whoever holds it); it runs to
// its end, on `ex` if that is a strand, else on a strand of its own on `ex`. Used for a task bound
// to one object's life, such as an agent's stderr reader.
TaskHandle spawn_task(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task);

// `ex` itself when it is a strand, else a new strand on it. Every coroutine of the program starts
// on one (or on a context of one thread): Asio's awaitable operators (`a || b`, `a && b`) and
// anything else that shares a cancellation slot between two operations need their handlers run one
// at a time, and a coroutine's nested coroutines run on its executor.
boost::asio::any_io_executor on_a_strand(boost::asio::any_io_executor ex);

// The executor under `ex` when it is a strand, else `ex`: for state that needs no strand (its
// handlers lock what they share) and may be let go of after its context has ended, where the last
// copy of a strand would unlink the strand from that context's gone strand service.
boost::asio::any_io_executor without_strand(boost::asio::any_io_executor ex);

}  // namespace brelm::platform
