/*
 * Tracks background coroutines so that none runs without someone able to wait for it or cancel it.
 * A TaskOwner's state lives in one shared block guarded by one mutex: spawn_on registers each task
 * in `running` under a fresh id, and the task's completion handler erases it, queues its outcome
 * and wakes everyone on `changed`. join_next and join sleep on that wait list raced against a
 * timer, while cancel_all posts a terminal cancellation to each running task on its own strand.
 * Each TaskHandle carries a separate small state that the completion marks done, so one task can
 * be awaited apart from its owner; spawn_task uses only that handle.
 */
#include <platform/task_owner.hpp>

#include <platform/detail/wait_list.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <spdlog/spdlog.h>

#include <deque>
#include <map>
#include <mutex>

namespace brelm::platform {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {
// Outcomes kept for join_next; older ones are dropped.
constexpr std::size_t kKeptOutcomes = 1024;
}  // namespace

// Rethrows to dispatch on the exception's dynamic type; system_error is caught before
// std::exception, from which it derives, so an operation_aborted code reads as "task cancelled"
// rather than as its own message.
std::string describe_task_failure(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted ? "task cancelled" : se.what();
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}

// ---- TaskHandle ----

struct TaskHandle::State {
  std::mutex mu;
  bool done = false;
  detail::WaitList waiters;

  // Sets done and takes the waiter list in one locked step, so the flag and the taken list agree;
  // the waiters are woken only after the lock is released.
  void finish() {
    std::unique_lock lock(mu);
    done = true;
    auto w = waiters.take_all();
    lock.unlock();
    detail::wake_all(w);
  }
};

bool TaskHandle::is_finished() const {
  // A default-constructed handle has no state and counts as finished; join returns at once for it
  // too.
  if (!state_) return true;
  std::lock_guard lock(state_->mu);
  return state_->done;
}

asio::awaitable<void> TaskHandle::join() const {
  // Copies the pointer so the state stays alive while this coroutine is suspended, even if the
  // handle itself is dropped.
  auto state = state_;
  if (!state) co_return;
  for (;;) {
    {
      std::lock_guard lock(state->mu);
      if (state->done) co_return;
    }
    // Loops back to check done under the lock after every wake rather than trusting the wake
    // alone.
    co_await detail::wait_until(state->mu, state->waiters, [&] { return state->done; });
  }
}

// ---- TaskOwner ----

struct TaskOwner::Shared {
  asio::any_io_executor ex;
  std::string name;
  mutable std::mutex mu;
  bool closed = false;
  std::size_t next_id = 0;
  struct Running {
    asio::strand<asio::any_io_executor> strand;
    std::shared_ptr<asio::cancellation_signal> signal;
  };
  std::map<std::size_t, Running> running;
  std::deque<Next> outcomes;        // finished, not yet taken by join_next
  detail::WaitList changed;         // woken whenever a task ends
};

// Held through a shared_ptr because every completion handler keeps its own copy.
TaskOwner::TaskOwner(asio::any_io_executor ex, std::string name) : shared_(std::make_shared<Shared>()) {
  shared_->ex = std::move(ex);
  shared_->name = std::move(name);
}

// Closing before cancelling keeps a spawn from another thread from registering a task after
// cancel_all has walked the map; cancel_all only posts the signals and does not wait for them.
TaskOwner::~TaskOwner() {
  close();
  cancel_all();
}

std::optional<TaskHandle> TaskOwner::spawn(asio::awaitable<void> task) {
  // Each call makes a fresh strand, so tasks spawned this way never serialise against each other.
  return spawn_on(asio::make_strand(shared_->ex), std::move(task));
}

std::optional<TaskHandle> TaskOwner::spawn_on(asio::strand<asio::any_io_executor> strand,
                                              asio::awaitable<void> task) {
  // Shared between the `running` entry, which cancel_all uses, and the completion, which keeps it
  // alive until the task ends.
  auto signal = std::make_shared<asio::cancellation_signal>();
  TaskHandle handle;
  handle.state_ = std::make_shared<TaskHandle::State>();
  std::size_t id = 0;
  {
    std::lock_guard lock(shared_->mu);
    // Checked under the same mutex that close takes, so a task is either refused or already in
    // `running` by the time close returns.
    if (shared_->closed) return std::nullopt;
    id = shared_->next_id++;
    // Registered before co_spawn, so the completion's erase always finds its own entry.
    shared_->running.emplace(id, Shared::Running{strand, signal});
  }
  // The completion holds the shared state: an owner dropped first leaves nothing dangling.
  asio::co_spawn(strand, std::move(task),
                 asio::bind_cancellation_slot(
                     signal->slot(), [shared = shared_, id, signal, state = handle.state_](std::exception_ptr e) {
                       Next next{Outcome::Finished, {}};
                       if (e) {
                         next.outcome = Outcome::Failed;
                         next.error = describe_task_failure(e);
                         SPDLOG_ERROR("❌ {} 异常结束: {}", shared->name, next.error);
                       }
                       // The handle is marked finished before the owner's bookkeeping, so a
                       // handle's join can return before join_next sees the outcome.
                       state->finish();
                       std::unique_lock lock(shared->mu);
                       shared->running.erase(id);
                       // Example: with 1024 outcomes queued, the 1025th task to finish pushes out
                       // the oldest, which join_next then never returns.
                       if (shared->outcomes.size() >= kKeptOutcomes) shared->outcomes.pop_front();
                       shared->outcomes.push_back(std::move(next));
                       auto w = shared->changed.take_all();
                       lock.unlock();
                       detail::wake_all(w);
                     }));
  return handle;
}

void TaskOwner::close() {
  std::lock_guard lock(shared_->mu);
  shared_->closed = true;
}

bool TaskOwner::is_closed() const {
  std::lock_guard lock(shared_->mu);
  return shared_->closed;
}

asio::awaitable<TaskOwner::Next> TaskOwner::join_next(std::chrono::milliseconds limit) {
  auto shared = shared_;
  // Runs only under mu. Queued outcomes come first; Empty is given only when nothing is queued and
  // nothing runs.
  auto take = [&]() -> std::optional<Next> {
    if (!shared->outcomes.empty()) {
      Next n = std::move(shared->outcomes.front());
      shared->outcomes.pop_front();
      return n;
    }
    if (shared->running.empty()) return Next{Outcome::Empty, {}};
    return std::nullopt;
  };
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Armed once before the loop, so `limit` bounds the whole wait however many wakes come before
  // it.
  timer.expires_after(limit);
  for (;;) {
    {
      std::lock_guard lock(shared->mu);
      if (auto n = take()) co_return std::move(*n);
    }
    auto woke = co_await (
        detail::wait_until(shared->mu, shared->changed,
                           [&] { return !shared->outcomes.empty() || shared->running.empty(); }) ||
        timer.async_wait(asio::use_awaitable));
    if (woke.index() == 1) {
      std::lock_guard lock(shared->mu);
      // A last take when the timer wins, so an outcome that arrives right at the deadline is still
      // returned instead of TimedOut.
      if (auto n = take()) co_return std::move(*n);
      co_return Next{Outcome::TimedOut, {}};
    }
  }
}

// Each of the two waits gets the full `deadline`. Example: with 500 ms and a task that ignores
// cancellation, join returns false after about 1000 ms; it also returns false when the cancelled
// tasks do end.
asio::awaitable<bool> TaskOwner::join(std::chrono::milliseconds deadline) {
  close();
  auto shared = shared_;
  auto wait_empty = [shared](std::chrono::milliseconds limit) -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(limit);
    for (;;) {
      {
        std::lock_guard lock(shared->mu);
        if (shared->running.empty()) co_return true;
      }
      auto woke = co_await (
          detail::wait_until(shared->mu, shared->changed, [&] { return shared->running.empty(); }) ||
          timer.async_wait(asio::use_awaitable));
      if (woke.index() == 1) {
        std::lock_guard lock(shared->mu);
        co_return shared->running.empty();
      }
    }
  };
  if (co_await wait_empty(deadline)) co_return true;
  SPDLOG_WARN("{}: 等待任务结束超时（{} ms），取消剩余任务", shared->name, deadline.count());
  cancel_all();
  if (!co_await wait_empty(deadline))
    SPDLOG_WARN("{}: 取消后仍有 {} 个任务未结束", shared->name, running());
  co_return false;
}

void TaskOwner::cancel_all() {
  std::lock_guard lock(shared_->mu);
  for (auto& [id, task] : shared_->running) {
    // The emit is posted to the task's own strand so it runs one at a time with that task's
    // handlers; the lock covers only the walk over the map.
    asio::post(task.strand, [signal = task.signal] { signal->emit(asio::cancellation_type::terminal); });
  }
}

std::size_t TaskOwner::size() const {
  std::lock_guard lock(shared_->mu);
  return shared_->running.size() + shared_->outcomes.size();
}

std::size_t TaskOwner::running() const {
  std::lock_guard lock(shared_->mu);
  return shared_->running.size();
}

asio::any_io_executor on_a_strand(asio::any_io_executor ex) {
  // Only these two strand types are recognised; an executor of any other type is wrapped in a new
  // strand.
  if (ex.target<asio::strand<asio::any_io_executor>>() || ex.target<asio::strand<asio::io_context::executor_type>>())
    return ex;
  return asio::make_strand(std::move(ex));
}

asio::any_io_executor without_strand(asio::any_io_executor ex) {
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
  return ex;
}

TaskHandle spawn_task(asio::any_io_executor ex, asio::awaitable<void> task) {
  TaskHandle handle;
  handle.state_ = std::make_shared<TaskHandle::State>();
  // No owner tracks this task: nothing cancels it, and only the handle's state records its end.
  asio::co_spawn(on_a_strand(std::move(ex)), std::move(task), [state = handle.state_](std::exception_ptr e) {
    if (e) SPDLOG_ERROR("task ended with an exception: {}", describe_task_failure(e));
    state->finish();
  });
  return handle;
}

}  // namespace brelm::platform
