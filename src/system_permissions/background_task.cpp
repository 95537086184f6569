/*
 * Runs one coroutine body on its own strand and pairs its task handle with a cancellation token,
 * so stop requests go through the token and join waits on the handle.
 */
#include <system_permissions/background_task.hpp>

#include <boost/asio/strand.hpp>

#include <utility>

namespace brelm::system_permissions {

namespace {

// Taking the body by value puts the std::function in this coroutine's frame, so it outlives the
// awaited call.
boost::asio::awaitable<void> run_body(BackgroundTask::Body body, platform::CancellationToken token) {
  co_await body(std::move(token));
}

}  // namespace

BackgroundTask BackgroundTask::spawn(boost::asio::any_io_executor ex, Body body) {
  BackgroundTask task;
  task.token_.emplace();
  task.handle_ = platform::spawn_task(boost::asio::make_strand(std::move(ex)),
                                      run_body(std::move(body), *task.token_));
  return task;
}

BackgroundTask::BackgroundTask(BackgroundTask&& o) noexcept
    : token_(std::exchange(o.token_, std::nullopt)), handle_(std::move(o.handle_)) {}

// Stops the task being replaced before taking over the other's.
BackgroundTask& BackgroundTask::operator=(BackgroundTask&& o) noexcept {
  if (this != &o) {
    request_stop();
    token_ = std::exchange(o.token_, std::nullopt);
    handle_ = std::move(o.handle_);
  }
  return *this;
}

BackgroundTask::~BackgroundTask() { request_stop(); }

void BackgroundTask::request_stop() const {
  if (token_) token_->cancel();
}

boost::asio::awaitable<void> BackgroundTask::join() const {
  co_await handle_.join();
}

}  // namespace brelm::system_permissions
