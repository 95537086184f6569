/*
 * Runs coroutines each on a strand of its own and hands their outcomes back one at a time. spawn
 * records the task under a fresh id in the shared map before starting it. The task's completion
 * handler erases that entry, counts the task as unreported and sends its outcome on the channel.
 * join_next takes outcomes from that channel, lowering the unreported count. Handlers hold only a
 * weak reference to the shared state, so a task that ends after its set is destroyed reports
 * nothing.
 */
#include <agent_runner/http/task_set.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <map>

namespace brelm::agent_runner {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// State shared by the set and its completion handlers; mu guards next_id, running and unreported.
struct TaskSet::Shared {
  asio::any_io_executor ex;
  platform::Sender<Next> done_tx;
  std::mutex mu;
  std::size_t next_id = 0;
  struct Running {
    asio::strand<asio::any_io_executor> strand;
    // The completion handler also captures this pointer, so the signal lives as long as the
    // handler bound to its slot.
    std::shared_ptr<asio::cancellation_signal> signal;
  };
  std::map<std::size_t, Running> running;
  std::size_t unreported = 0;  // finished, not yet taken by join_next
};

TaskSet::TaskSet(asio::any_io_executor ex) : shared_(std::make_shared<Shared>()) {
  // The receiver stays in the set for join_next; the sender goes into Shared for the completion
  // handlers.
  auto [tx, rx] = platform::make_channel<Next>(1024);
  shared_->ex = ex;
  shared_->done_tx = std::move(tx);
  done_rx_ = std::move(rx);
}

// Only posts cancellation. Tasks end later on their strands, and a handler that runs once the set
// is gone finds Shared released.
TaskSet::~TaskSet() { abort_all(); }

void TaskSet::spawn(asio::awaitable<void> task) {
  auto strand = asio::make_strand(shared_->ex);
  auto signal = std::make_shared<asio::cancellation_signal>();
  std::size_t id = 0;
  {
    std::lock_guard lock(shared_->mu);
    id = shared_->next_id++;
    shared_->running.emplace(id, Shared::Running{strand, signal});
  }
  std::weak_ptr<Shared> weak = shared_;
  asio::co_spawn(strand, std::move(task),
                 asio::bind_cancellation_slot(signal->slot(), [weak, id, signal](std::exception_ptr e) {
                   auto shared = weak.lock();
                   if (!shared) return;
                   Next next{Outcome::Finished, {}};
                   if (e) {
                     next.outcome = Outcome::Failed;
                     try {
                       std::rethrow_exception(e);
                     } catch (const boost::system::system_error& se) {
                       // An operation interrupted by abort_all's terminal signal surfaces as
                       // operation_aborted and is reported as "task cancelled", not as the system
                       // text.
                       next.error = se.code() == asio::error::operation_aborted ? "task cancelled" : se.what();
                     } catch (const std::exception& ex) {
                       next.error = ex.what();
                     } catch (...) {
                       next.error = "unknown failure";
                     }
                   }
                   {
                     // Erasing and counting under one lock keeps running plus unreported
                     // unchanged, so size() never misses a finished task.
                     std::lock_guard lock(shared->mu);
                     shared->running.erase(id);
                     ++shared->unreported;
                   }
                   shared->done_tx.try_send(std::move(next));
                 }));
}

asio::awaitable<TaskSet::Next> TaskSet::join_next(std::chrono::milliseconds limit) {
  // Fast path: an outcome already queued is returned without starting a timer.
  if (auto ready = done_rx_.try_recv()) {
    std::lock_guard lock(shared_->mu);
    --shared_->unreported;
    co_return std::move(*ready);
  }
  {
    std::lock_guard lock(shared_->mu);
    // unreported can be above zero while a handler is between its unlock and its send; the wait
    // below then receives that outcome.
    if (shared_->running.empty() && shared_->unreported == 0) co_return Next{Outcome::Empty, {}};
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(limit);
  // Races the receive against the timer; whichever finishes first cancels the other, and index 0
  // means the receive won.
  auto result = co_await (done_rx_.recv() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (result.index() == 0) {
    auto& item = std::get<0>(result);
    if (item) {
      std::lock_guard lock(shared_->mu);
      --shared_->unreported;
      co_return std::move(*item);
    }
    co_return Next{Outcome::Empty, {}};
  }
  // The timer won: with a limit of 500 ms and no task ending in that time, the caller gets
  // TimedOut.
  co_return Next{Outcome::TimedOut, {}};
}

void TaskSet::abort_all() {
  std::lock_guard lock(shared_->mu);
  for (auto& [id, task] : shared_->running) {
    // The emit is posted onto the task's own strand, so the signal is raised where the task runs;
    // the lock only covers the posting.
    asio::post(task.strand, [signal = task.signal] { signal->emit(asio::cancellation_type::terminal); });
  }
}

std::size_t TaskSet::size() const {
  std::lock_guard lock(shared_->mu);
  return shared_->running.size() + shared_->unreported;
}

}  // namespace brelm::agent_runner
