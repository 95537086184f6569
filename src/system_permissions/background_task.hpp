#pragma once
// One task on the platform's task layer that its holder can ask to stop: the holder stops it
// through a cancellation token the task watches, and waits for its end through the task handle.
// When the holder is destroyed the task is asked to stop, so nothing runs on without an owner.

#include <platform/cancellation.hpp>
#include <platform/task_owner.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>

namespace brelm::system_permissions {

class BackgroundTask {
 public:
  using Body = std::function<boost::asio::awaitable<void>(platform::CancellationToken)>;

  // Starts `body` on a new strand of `ex`: the task races its own operations (a wait against its
  // stop signal), and those must not complete on two threads at once.
  static BackgroundTask spawn(boost::asio::any_io_executor ex, Body body);

  BackgroundTask() = default;
  BackgroundTask(BackgroundTask&& o) noexcept;
  BackgroundTask& operator=(BackgroundTask&& o) noexcept;
  BackgroundTask(const BackgroundTask&) = delete;
  BackgroundTask& operator=(const BackgroundTask&) = delete;
  ~BackgroundTask();

  void request_stop() const;
  // Completes once the task has ended (at once for an empty holder).
  boost::asio::awaitable<void> join() const;
  bool finished() const { return handle_.is_finished(); }
  bool valid() const { return token_.has_value(); }

 private:
  std::optional<platform::CancellationToken> token_;
  platform::TaskHandle handle_;
};

}  // namespace brelm::system_permissions
