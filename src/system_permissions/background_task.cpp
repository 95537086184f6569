#include <system_permissions/background_task.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <spdlog/spdlog.h>

#include <exception>

namespace brelm::system_permissions {

namespace {

// Marks the end as soon as the body's frame is gone, before the completion handler runs.
boost::asio::awaitable<void> run_body(BackgroundTask::Body body, platform::CancellationToken token,
                                      std::shared_ptr<std::atomic<bool>> finished) {
  struct MarkFinished {
    std::shared_ptr<std::atomic<bool>> flag;
    ~MarkFinished() { flag->store(true, std::memory_order_release); }
  } mark{std::move(finished)};
  co_await body(std::move(token));
}

}  // namespace

BackgroundTask BackgroundTask::spawn(boost::asio::any_io_executor ex, std::string name, Body body) {
  BackgroundTask task;
  task.state_ = std::make_shared<State>();
  auto [done_tx, done_rx] = platform::make_oneshot<bool>();
  task.state_->done = std::move(done_rx);
  // On a strand of its own: the task may race its own operations (a wait against its stop
  // signal), and those must not complete on two threads at once.
  boost::asio::co_spawn(
      boost::asio::make_strand(std::move(ex)), run_body(std::move(body), task.state_->token, task.state_->finished),
      [finished = task.state_->finished, name = std::move(name), tx = std::move(done_tx)](std::exception_ptr e) mutable {
        if (e) {
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& error) {
            spdlog::error("{} ended with an exception: {}", name, error.what());
          } catch (...) {
            spdlog::error("{} ended with an unknown exception", name);
          }
        }
        finished->store(true, std::memory_order_release);
        tx.send(true);
      });
  return task;
}

BackgroundTask& BackgroundTask::operator=(BackgroundTask&& o) noexcept {
  if (this != &o) {
    request_stop();
    state_ = std::move(o.state_);
  }
  return *this;
}

BackgroundTask::~BackgroundTask() { request_stop(); }

void BackgroundTask::request_stop() const {
  if (state_) state_->token.cancel();
}

boost::asio::awaitable<void> BackgroundTask::join() {
  auto state = state_;
  if (!state) co_return;
  co_await state->done.recv();
  state->finished->store(true, std::memory_order_release);
}

bool BackgroundTask::finished() const {
  return !state_ || state_->finished->load(std::memory_order_acquire);
}

}  // namespace brelm::system_permissions
