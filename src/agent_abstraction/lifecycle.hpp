#pragma once
// The lifecycle of a launched agent: the shared handle through which the runner stops or cancels
// it (AgentLifecycleGuard, seen as the Agent interface), and the reaper task that watches the
// child process end. The agent's cancellation token is its single off switch.

#include <platform/cancellation.hpp>
#include <platform/process.hpp>
#include <platform/task_owner.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace brelm::agent_abstraction {

// The agent interface.
class Agent {
 public:
  virtual ~Agent() = default;
  // Graceful stop: cancels the token and ends the agent's process group (SIGTERM now, SIGKILL
  // after a short grace). Never fails and never suspends.
  virtual void stop() = 0;
  // Cancels the token only.
  virtual void cancel() = 0;
  virtual bool is_stopped() const = 0;
  virtual const platform::CancellationToken& cancel_token() const = 0;
};

// A task handle in a slot that its owner may take out later.
struct TaskSlot {
  std::mutex mu;
  std::optional<platform::TaskHandle> task;
};

struct GuardState {
  std::uint64_t agent_id = 0;  // unique in the process; the agent's events carry it
  std::string project_id;
  std::shared_ptr<const std::string> session_id = std::make_shared<const std::string>();
  platform::CancellationToken cancel_token;
  std::shared_ptr<TaskSlot> stderr_task = std::make_shared<TaskSlot>();
  std::optional<platform::TaskHandle> reaper_task;
  std::uint32_t pgid = 0;
  // Ends the child's group; empty (a no-op) when the guard has no child.
  platform::ProcessGroup process_group;
  std::chrono::milliseconds stop_grace{2000};
  std::atomic<bool> is_stopped{false};
};

class AgentLifecycleGuard final : public Agent {
 public:
  // Logs the creation line.
  explicit AgentLifecycleGuard(std::shared_ptr<GuardState> state);
  // The drop rule: the last holder of an unstopped agent stops it.
  ~AgentLifecycleGuard() override;
  AgentLifecycleGuard(const AgentLifecycleGuard&) = delete;
  AgentLifecycleGuard& operator=(const AgentLifecycleGuard&) = delete;

  void stop() override;
  void cancel() override;
  bool is_stopped() const override;
  const platform::CancellationToken& cancel_token() const override;

  std::uint64_t agent_id() const { return state_->agent_id; }
  const std::string& project_id() const { return state_->project_id; }
  const std::string& session_id() const { return *state_->session_id; }
  std::uint32_t pgid() const { return state_->pgid; }
  const std::shared_ptr<GuardState>& state() const { return state_; }

 private:
  void end_process_group(const char* log_tag) const;
  std::shared_ptr<GuardState> state_;
};

// Everything the reaper owns for its whole run.
struct ProcessReaper {
  std::string project_id;
  platform::ChildProcess child;
  platform::CancellationToken cancel_token;
  std::shared_ptr<std::atomic<bool>> abnormal_exit;  // may be empty
  std::uint32_t pid = 0;
  std::uint32_t pgid = 0;
};

// Waits for the child to end, logs how, flags an unexpected end and cancels the token.
boost::asio::awaitable<void> run_process_reaper(ProcessReaper reaper);
platform::TaskHandle spawn_process_reaper(boost::asio::any_io_executor ex, ProcessReaper reaper);

}  // namespace brelm::agent_abstraction
