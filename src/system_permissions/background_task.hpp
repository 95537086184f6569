#pragma once
// One coroutine with an owner: the owner can ask it to stop (through its cancellation token) and
// wait for its end. Nothing is detached: when the handle is destroyed the task is asked to stop,
// and a task whose io_context goes away still completes join() (its frame is destroyed).
// Meant to move onto the platform's task owner once that exists; the surface is the same.

#include <platform/cancellation.hpp>
#include <platform/oneshot.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace brelm::system_permissions {

class BackgroundTask {
 public:
  using Body = std::function<boost::asio::awaitable<void>(platform::CancellationToken)>;

  // Starts `body` on a new strand of `ex`. `name` appears in the log line of an escaped exception.
  static BackgroundTask spawn(boost::asio::any_io_executor ex, std::string name, Body body);

  BackgroundTask() = default;
  BackgroundTask(BackgroundTask&&) noexcept = default;
  BackgroundTask& operator=(BackgroundTask&& o) noexcept;
  BackgroundTask(const BackgroundTask&) = delete;
  BackgroundTask& operator=(const BackgroundTask&) = delete;
  ~BackgroundTask();

  void request_stop() const;
  // Completes once the task has ended (at once for an empty handle or a task already joined).
  boost::asio::awaitable<void> join();
  bool finished() const;
  bool valid() const { return state_ != nullptr; }

 private:
  struct State {
    platform::CancellationToken token;
    std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
    platform::OneshotReceiver<bool> done;
  };
  std::shared_ptr<State> state_;
};

}  // namespace brelm::system_permissions
