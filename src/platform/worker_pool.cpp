#include <platform/worker_pool.hpp>

#include <spdlog/spdlog.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <new>
#include <system_error>
#include <utility>

namespace brelm::platform {

namespace {
// The pool whose job this thread runs, if any.
thread_local const void* t_pool_state = nullptr;
}  // namespace

struct WorkerPool::State {
  struct Job {
    std::function<void()> run;
    std::optional<CancellationToken> token;
  };
  explicit State(std::string n) : name(std::move(n)) {}
  const std::string name;
  std::mutex mu;
  std::condition_variable wake;   // a job is queued, or the pool closed
  std::condition_variable ended;  // a worker has returned
  std::deque<Job> jobs;
  std::map<std::uint64_t, CancellationToken> running;  // the running jobs' tokens, by job
  std::uint64_t next_job = 0;
  std::size_t idle = 0;  // workers waiting for a job
  std::size_t live = 0;  // workers not returned yet
  bool closed = false;
};

WorkerPool::WorkerPool(std::size_t max_workers, std::string name)
    : max_workers_(max_workers == 0 ? 1 : max_workers), state_(std::make_shared<State>(std::move(name))) {}

WorkerPool::~WorkerPool() { close(); }

bool WorkerPool::post(std::function<void()> job, std::optional<CancellationToken> token) {
  // `job` goes with the caller's frame when refused: never destroyed under the lock, since what
  // it holds may post again as it goes.
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return false;
    // A new worker only when every one made so far is busy (or woken already for a queued job).
    if (state_->idle <= state_->jobs.size() && threads_.size() < max_workers_) {
      try {
        threads_.emplace_back([state = state_] { work(state); });
        ++state_->live;
      } catch (const std::system_error& e) {
        SPDLOG_WARN("⚠️ 无法创建{}线程: {}（已有 {} 个）", state_->name, e.what(), threads_.size());
      } catch (const std::bad_alloc&) {
        SPDLOG_WARN("⚠️ 无法创建{}线程: 内存不足（已有 {} 个）", state_->name, threads_.size());
      }
      if (threads_.empty()) return false;
    }
    state_->jobs.push_back(State::Job{std::move(job), std::move(token)});
  }
  state_->wake.notify_one();
  return true;
}

void WorkerPool::work(const std::shared_ptr<State>& state) {
  t_pool_state = state.get();
  std::unique_lock lock(state->mu);
  for (;;) {
    ++state->idle;
    state->wake.wait(lock, [&] { return state->closed || !state->jobs.empty(); });
    --state->idle;
    if (state->jobs.empty()) break;  // closed, and nothing left to run
    State::Job job = std::move(state->jobs.front());
    state->jobs.pop_front();
    const bool given_up = job.token && job.token->is_cancelled();
    const auto id = state->next_job++;
    if (!given_up && job.token) state->running.emplace(id, *job.token);
    lock.unlock();
    if (!given_up) {
      try {
        job.run();
      } catch (const std::exception& e) {
        SPDLOG_ERROR("⚠️ {}任务失败: {}", state->name, e.what());
      } catch (...) {
        SPDLOG_ERROR("⚠️ {}任务失败", state->name);
      }
    }
    job = State::Job{};  // its captures go before the lock is taken again
    lock.lock();
    state->running.erase(id);
  }
  --state->live;
  state->ended.notify_all();
}

void WorkerPool::close() { end(std::nullopt, false); }

WorkerPool::Ended WorkerPool::close(std::chrono::milliseconds limit) { return end(limit, false); }

void WorkerPool::abandon() { end(std::nullopt, true); }

WorkerPool::Ended WorkerPool::abandon(std::chrono::milliseconds limit) { return end(limit, true); }

std::size_t WorkerPool::drop_and_cancel() {
  std::deque<State::Job> dropped;
  std::vector<CancellationToken> tokens;
  {
    std::lock_guard lock(state_->mu);
    dropped.swap(state_->jobs);
    for (const auto& [id, token] : state_->running) tokens.push_back(token);
  }
  for (const auto& job : dropped) {
    if (job.token) tokens.push_back(*job.token);
  }
  // Outside the lock: a token's callbacks and what a dropped job holds may post elsewhere.
  for (const auto& token : tokens) token.cancel();
  const auto count = dropped.size();
  dropped.clear();
  return count;
}

WorkerPool::Ended WorkerPool::end(std::optional<std::chrono::milliseconds> limit, bool drop_queued) {
  const auto deadline = limit ? std::optional(std::chrono::steady_clock::now() + *limit) : std::nullopt;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
  }
  state_->wake.notify_all();
  Ended ended;
  if (drop_queued) ended.dropped = drop_and_cancel();
  // A job that ends its own pool cannot wait for itself.
  if (deadline && !on_worker()) {
    std::unique_lock lock(state_->mu);
    if (!state_->ended.wait_until(lock, *deadline, [&] { return state_->live == 0; })) ended.joined = false;
  }
  std::lock_guard joining(joining_);
  // No worker is added once closed: the list is read without the state's lock.
  for (auto& thread : threads_) {
    if (!thread.joinable()) continue;
    if (ended.joined && thread.get_id() != std::this_thread::get_id()) {
      thread.join();
    } else {
      // Past the limit, or the worker ending its own pool (it returns right after): let go of,
      // holding only the state it shares with nobody else.
      thread.detach();
    }
  }
  return ended;
}

bool WorkerPool::on_worker() const { return t_pool_state == state_.get(); }

std::size_t WorkerPool::workers() const {
  std::lock_guard lock(state_->mu);
  return threads_.size();
}

}  // namespace brelm::platform
