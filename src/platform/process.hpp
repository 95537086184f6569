#pragma once

// Long-lived child processes. Each child leads a new process group, dies with us (parent-death
// signal; with a process guard leading the group, every descendant does, also those that left
// the group or the session), gets an explicit environment block and no descriptor of ours but its
// three standard streams. The group is ended as a whole, and the child is always reaped: when the
// leader ends, whatever is left of its group is killed before the leader is reaped, so the group
// id is never signalled after it could have been reused.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brelm::platform {

struct SpawnOptions {
  std::string program;                     // absolute path, or a name looked up on env's PATH
  std::vector<std::string> args;           // argv[1..]
  std::filesystem::path cwd;               // empty: inherit
  std::map<std::string, std::string> env;  // the child's complete environment block
  bool pipe_stdin = true, pipe_stdout = true, pipe_stderr = true;  // false: /dev/null
  bool create_no_window = true;            // kept for parity, no effect on Linux
  // The process guard to lead the group: it starts `program` in the group and ends every
  // process the program started, also those that left the group or the session, when the
  // program ends or we die, even by SIGKILL, which the parent-death signal alone cannot do for
  // the program's own children. The child's pid is then the guard's, and its exit status the
  // program's. Empty: the default guard (default_process_guard), when there is one.
  std::filesystem::path group_guard;
  // Start without a guard even when one is found: the program leads its group itself.
  bool unguarded = false;
  // The program may hand over to a daemon: when it exits with status 0, what it started keeps
  // running (under the guard, until the child is killed or we die; without a guard, its group
  // is then left alone). Any other end ends them as usual.
  bool hand_over = false;
};

// The file name of the process guard program.
inline constexpr const char* kProcessGuardName = "brelm-process-guard";

// The process guard installed beside this program's executable; nothing when there is none.
std::optional<std::filesystem::path> find_process_guard();
// The same in `dir`.
std::optional<std::filesystem::path> find_process_guard(const std::filesystem::path& dir);

// The guard every spawn uses unless it names its own: the one set here, else the one beside this
// program's executable; nothing when there is none (children then lead their groups themselves).
std::optional<std::filesystem::path> default_process_guard();
// Replaces the default (for programs and tests whose guard lives elsewhere; an empty path: no
// guard); nullopt restores it.
void set_default_process_guard(std::optional<std::filesystem::path> guard);

// Neither member set means the status could not be learned (the child was reaped elsewhere).
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
  bool success() const { return code && *code == 0; }
  bool known() const { return code.has_value() || signal.has_value(); }
};

// "exit code 3", "signal 9 (SIGKILL)" or "unknown exit status".
std::string describe(const ExitStatus& status);

namespace detail {
struct ProcessState;
}

// Why a program could not be started; `message` names the program and the reason.
struct SpawnError {
  enum class Kind {
    EmptyName,    // "cannot start a program with an empty name"
    NotFound,     // "cannot start {program}: not found on PATH"
    SetupFailed,  // "cannot start {program}: {pipe|/dev/null|descriptor|fork}: {reason}"; in a child
                  // forked (without exec) from a process that started programs: "cannot start
                  // {program}: this process is a fork of one that started programs (...)"; or the
                  // streams could not be handed to the executor: "cannot start {program}: {reason}"
    ChildFailed,  // the child failed before its program ran: "cannot start {program}: {stage}: {reason}"
  };
  Kind kind = Kind::SetupFailed;
  std::string message;
};

// A copyable handle on a child's process group, for holders that must be able to end the agent
// without owning the child (the lifecycle guard). Every operation is a no-op once the child has
// been reaped, because the group was killed before that.
class ProcessGroup {
 public:
  ProcessGroup() = default;
  int pgid() const;
  bool has_exited() const;
  // How the child ended, once it has been reaped.
  std::optional<ExitStatus> exit_status() const;
  // SIGTERM to the group, up to `grace` for the leader to end, then SIGKILL to the group and reap.
  // Blocks the calling thread for at most `grace` (plus the reap after SIGKILL).
  void terminate(std::chrono::milliseconds grace) const;
  // The same without blocking a thread: completes once the group is gone and the leader reaped.
  boost::asio::awaitable<void> async_terminate(std::chrono::milliseconds grace) const;
  // SIGTERM now; SIGKILL after `grace` from a timer on the child's executor. For destructors.
  void start_terminate(std::chrono::milliseconds grace) const;
  // SIGKILL to the group now, then reap.
  void kill() const;

 private:
  friend class ChildProcess;
  explicit ProcessGroup(std::shared_ptr<detail::ProcessState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ProcessState> state_;
};

// Move-only. Destruction kills what is left of the group and reaps the child. Must not outlive
// the io_context of the executor it was spawned on (its pipes are Asio objects).
class ChildProcess {
 public:
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  int pid() const;
  // Pipes as Asio stream descriptors on the executor given to spawn; take_* moves them out.
  std::optional<boost::asio::posix::stream_descriptor> take_stdin();
  std::optional<boost::asio::posix::stream_descriptor> take_stdout();
  std::optional<boost::asio::posix::stream_descriptor> take_stderr();

  boost::asio::awaitable<ExitStatus> wait();  // always reaps (the rest of the group is killed)
  std::optional<ExitStatus> try_wait();
  void kill_group();
  ProcessGroup group() const;
  // Whether the process guard leads the group (and watches what the program leaves behind).
  bool guarded() const;

 private:
  friend std::expected<ChildProcess, SpawnError> spawn(boost::asio::any_io_executor, SpawnOptions);
  ChildProcess() = default;
  std::shared_ptr<detail::ProcessState> state_;
  std::optional<boost::asio::posix::stream_descriptor> stdin_, stdout_, stderr_;
};

// Starts the program. Errors: the program cannot be found or started, the working directory is
// unusable, or descriptors ran out; the message names the program and the operating system's reason.
std::expected<ChildProcess, SpawnError> spawn(boost::asio::any_io_executor ex, SpawnOptions opts);

}  // namespace brelm::platform
