#include <platform/detail/spawn_report.hpp>
#include <platform/detail/start_child.hpp>
#include <platform/detail/wait_list.hpp>
#include <platform/exec_lookup.hpp>
#include <platform/own_fd.hpp>
#include <platform/process.hpp>
#include <platform/task_owner.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <future>
#include <mutex>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace asio = boost::asio;

namespace brelm::platform {

namespace {

ExitStatus decode_wait_status(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) s.code = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) s.signal = WTERMSIG(st);
  return s;
}

// Keeps descriptors above the standard three, so the child's dup2 onto 0-2 never clobbers one.
bool lift_above_stdio(OwnFd& fd) {
  if (fd.get() > 2) return true;
  int lifted = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (lifted < 0) return false;
  fd = OwnFd(lifted);
  return true;
}

std::string os_error(int err) { return std::strerror(err); }

// The process whose spawner thread runs (0: none yet). fork() copies the spawner but not its
// thread: in a forked child a start would wait for ever on a thread that is not there.
std::atomic<pid_t> g_spawner_process{0};

// Children start from one long-lived thread with every signal blocked: the parent-death signal
// fires when the starting *thread* ends, so starting from a short-lived caller thread would kill
// the child with it; and no signal handler of ours may run in the child before its exec.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner s;
    return s;
  }

  // True in a child forked from a process whose spawner already ran: its thread did not come along.
  static bool lost_in_fork() {
    const pid_t owner = g_spawner_process.load();
    return owner != 0 && owner != ::getpid();
  }

  // Runs `fn` on the spawner's thread, with the stack its children use.
  pid_t run(std::function<pid_t(detail::ChildStack&)> fn) {
    std::packaged_task<pid_t()> task([this, fn = std::move(fn)] { return fn(child_stack_); });
    auto fut = task.get_future();
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
    return fut.get();
  }

  ~Spawner() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  Spawner() {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);  // the new thread inherits the full mask
    thread_ = std::thread([this] { loop(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    g_spawner_process.store(::getpid());
  }

  void loop() {
    for (;;) {
      std::packaged_task<pid_t()> task;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<pid_t()>> queue_;
  bool stop_ = false;
  detail::ChildStack child_stack_;
  std::thread thread_;
};

using ChildStage = detail::SpawnStage;
using ChildReport = detail::SpawnReport;

const char* stage_name(int stage) {
  switch (static_cast<ChildStage>(stage)) {
    case ChildStage::kSignals: return "signal setup";
    case ChildStage::kGroup: return "process group";
    case ChildStage::kDeathSignal: return "parent-death signal";
    case ChildStage::kStdio: return "standard streams";
    case ChildStage::kCwd: return "working directory";
    case ChildStage::kExec: return "exec";
    case ChildStage::kGuard: return "process guard";
  }
  return "setup";
}

// What the child needs, all of it built before the child starts.
struct ChildSetup {
  pid_t parent;
  int report_fd;
  const int* stdio;  // the child's descriptors 0, 1 and 2
  const char* cwd;   // null: inherit
  const char* path;
  char* const* argv;
  char* const* envp;
  // `path` is the process guard, which gets the report pipe as its descriptor 3 and a
  // parent-death signal it can act on; it reports for the program it starts.
  bool guarded;
};

// Runs in the child, on our memory until its exec: system calls only from here on, no
// allocation, nothing written but the child's own stack.
[[noreturn]] void child_main(const ChildSetup& setup) {
  const auto [parent, report_fd, stdio, cwd, path, argv, envp, guarded] = setup;
  auto fail = [report_fd](ChildStage stage) {
    ChildReport r{static_cast<int>(stage), errno};
    [[maybe_unused]] auto n = ::write(report_fd, &r, sizeof r);
    ::_exit(127);
  };

  // Ignored signals survive exec; start the program with default dispositions and no mask.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) fail(ChildStage::kSignals);

  if (::setpgid(0, 0) != 0) fail(ChildStage::kGroup);
  if (::prctl(PR_SET_PDEATHSIG, guarded ? detail::kGuardDeathSignal : SIGKILL) != 0) fail(ChildStage::kDeathSignal);
  if (::getppid() != parent) ::_exit(127);  // we already lost the parent

  for (int target = 0; target < 3; ++target) {
    if (::dup2(stdio[target], target) < 0) fail(ChildStage::kStdio);  // dup2 clears close-on-exec
  }
  if (cwd != nullptr && ::chdir(cwd) != 0) fail(ChildStage::kCwd);

  // Everything we did not hand over stays behind, even descriptors opened without O_CLOEXEC.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 65536; ++fd) {
      if (fd != report_fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  if (guarded) {
    // dup2 leaves the copy open across exec; the original closes with the rest.
    if (report_fd == detail::kGuardReportFd) {
      if (::fcntl(report_fd, F_SETFD, 0) != 0) fail(ChildStage::kGuard);
    } else if (::dup2(report_fd, detail::kGuardReportFd) < 0) {
      fail(ChildStage::kGuard);
    }
  }
  ::execve(path, argv, envp);
  fail(guarded ? ChildStage::kGuard : ChildStage::kExec);
  ::_exit(127);
}

int child_entry(void* setup) { child_main(*static_cast<const ChildSetup*>(setup)); }

void ignore_sigpipe_once() {
  // A write to the pipe of a child that has ended must fail with EPIPE, not end this program.
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

std::string describe(const ExitStatus& status) {
  if (status.code) return "exit code " + std::to_string(*status.code);
  if (status.signal) {
    const char* name = ::sigabbrev_np(*status.signal);
    return "signal " + std::to_string(*status.signal) + (name ? std::string(" (SIG") + name + ")" : "");
  }
  return "unknown exit status";
}

namespace detail {

// How long a guard asked to end may take before it is killed (it needs a few milliseconds).
constexpr auto kGuardEndWait = std::chrono::seconds(10);

struct ProcessState;
// Completes once the child has been reaped.
asio::awaitable<void> until_reaped(std::shared_ptr<ProcessState> s);
asio::awaitable<void> poll_until_reaped(std::shared_ptr<ProcessState> s, std::chrono::milliseconds every);

struct ProcessState : std::enable_shared_from_this<ProcessState> {
  ProcessState(asio::any_io_executor executor, pid_t p, OwnFd pfd, bool is_guard, bool hands_over)
      : ex(without_strand(std::move(executor))), pid(p), pidfd(std::move(pfd)), guarded(is_guard),
        hand_over(hands_over) {}
  ~ProcessState() { kill_and_reap(); }

  // The context's own executor, not the starter's strand: the watch and the timers lock what they
  // touch, and whoever holds the child last (an owner that outlives the starting coroutine's
  // context) drops nothing of that context with it.
  asio::any_io_executor ex;
  const pid_t pid;
  const OwnFd pidfd;  // none when the kernel offers none
  const bool guarded;    // `pid` is the process guard
  const bool hand_over;  // an exit with status 0 leaves what the program started running
  std::mutex mu;
  std::optional<ExitStatus> status;  // set once reaped
  WaitList waiters;

  bool reaped() {
    std::lock_guard lock(mu);
    return status.has_value();
  }

  // With the lock held: kill what is left of the group while the unreaped leader still pins the
  // group id, then reap. The leader itself is signalled too, in case it left its group.
  void finish_locked() {
    if (status) return;
    siginfo_t info{};
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      status = ExitStatus{};  // reaped elsewhere: the status is lost, and the id is no longer ours
      return;
    }
    const bool ended = info.si_pid != 0;
    // A running guard ends the whole tree itself, also what left the group: a SIGKILL to the
    // group would end the guard first and leave those running.
    if (!ended && guarded) ask_guard_to_end();
    // A program that handed over has left its group to the daemon it started.
    const bool handed_over = ended && hand_over && info.si_code == CLD_EXITED && info.si_status == 0;
    if (!handed_over) ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int st = 0;
    do {
      r = ::waitpid(pid, &st, 0);
    } while (r < 0 && errno == EINTR);
    status = r == pid ? decode_wait_status(st) : ExitStatus{};
  }

  // Asks the guard to end everything and waits, bounded, for its end (not reaped).
  void ask_guard_to_end() {
    if (::kill(pid, detail::kGuardEndSignal) != 0) return;
    const auto deadline = std::chrono::steady_clock::now() + kGuardEndWait;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pidfd) {
        pollfd p{pidfd.get(), POLLIN, 0};
        const int r = ::poll(&p, 1, 100);
        if (r > 0 && leader_ended()) return;
        if (r < 0 && errno != EINTR) return;
      } else {
        if (leader_ended()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }

  void wake(std::unique_lock<std::mutex>& lock) {
    auto w = waiters.take_all();
    lock.unlock();
    wake_all(w);
  }

  // True when the leader has ended (or is unknown to us); does not reap.
  bool leader_ended() {
    siginfo_t info{};
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    return r < 0 || info.si_pid != 0;
  }

  std::optional<ExitStatus> try_reap() {
    std::unique_lock lock(mu);
    if (status) return status;
    if (!leader_ended()) return std::nullopt;
    finish_locked();
    auto result = status;
    wake(lock);
    return result;
  }

  void kill_and_reap() {
    std::unique_lock lock(mu);
    if (status) return;
    finish_locked();
    wake(lock);
  }

  void signal_group(int sig) {
    std::lock_guard lock(mu);
    if (status) return;  // the unreaped leader keeps the group id (and its own) ours
    ::kill(-pid, sig);
    ::kill(pid, sig);
  }

  // Blocks up to `grace` for the leader to end.
  void wait_leader(std::chrono::milliseconds grace) {
    auto deadline = std::chrono::steady_clock::now() + grace;
    for (;;) {
      if (reaped()) return;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      if (pidfd) {
        pollfd p{pidfd.get(), POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (r > 0) return;
        if (r < 0 && errno != EINTR) return;
      } else {
        {
          std::lock_guard lock(mu);
          if (leader_ended()) return;
        }
        std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(20)));
      }
    }
  }

  void terminate(std::chrono::milliseconds grace) {
    if (reaped()) return;
    signal_group(SIGTERM);
    wait_leader(grace);
    kill_and_reap();
  }

  // Watches for the leader's end on the child's executor and reaps it then, so no zombie lingers
  // even when nobody waits.
  void start_watch() {
    if (pidfd) {
      int dup = ::fcntl(pidfd.get(), F_DUPFD_CLOEXEC, 3);
      if (dup >= 0) {
        auto watch = std::make_shared<asio::posix::stream_descriptor>(ex, dup);
        watch->async_wait(asio::posix::stream_descriptor::wait_read,
                          [self = shared_from_this(), watch](const boost::system::error_code&) {
                            self->try_reap();
                          });
        // The pidfd wakes us once, and the kernel may report it not yet readable at that very
        // moment (the exit is signalled before the zombie state is visible): that wake-up is
        // then lost for good. A slow poll beside the watch makes sure the child is still reaped.
        if (try_reap()) {
          watch->cancel();
          return;
        }
        (void)spawn_task(ex, poll_until_reaped(shared_from_this(), std::chrono::milliseconds(250)));
        return;
      }
    }
    (void)spawn_task(ex, poll_until_reaped(shared_from_this(), std::chrono::milliseconds(100)));
  }
};

asio::awaitable<void> until_reaped(std::shared_ptr<ProcessState> s) {
  while (!s->reaped()) {
    co_await wait_until(s->mu, s->waiters, [&] { return s->status.has_value(); });
  }
}

// Looks every `every` until the child is reaped, by this look or another way: the poll ends with
// the child, so a loop that ends with its children is not held by it.
asio::awaitable<void> poll_until_reaped(std::shared_ptr<ProcessState> s, std::chrono::milliseconds every) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!s->try_reap()) {
    timer.expires_after(every);
    co_await (until_reaped(s) || timer.async_wait(asio::use_awaitable));
  }
}

}  // namespace detail

// ---- ProcessGroup ----

int ProcessGroup::pgid() const { return state_ ? state_->pid : 0; }

bool ProcessGroup::has_exited() const { return !state_ || state_->reaped(); }

std::optional<ExitStatus> ProcessGroup::exit_status() const {
  if (!state_) return ExitStatus{};
  std::lock_guard lock(state_->mu);
  return state_->status;
}

void ProcessGroup::terminate(std::chrono::milliseconds grace) const {
  if (state_) state_->terminate(grace);
}

namespace {

// Up to `grace` for the leader to end (it was sent SIGTERM), then SIGKILL to what is left and the
// reap. Nothing waits once the leader is reaped.
asio::awaitable<void> end_within(std::shared_ptr<detail::ProcessState> state, std::chrono::milliseconds grace) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, grace);
  try {
    co_await (detail::until_reaped(state) || timer.async_wait(asio::use_awaitable));
  } catch (...) {
    state->kill_and_reap();  // the wait was cancelled: the group still ends, at once
    throw;
  }
  state->kill_and_reap();
}

}  // namespace

asio::awaitable<void> ProcessGroup::async_terminate(std::chrono::milliseconds grace) const {
  auto state = state_;
  if (!state || state->reaped()) co_return;
  state->signal_group(SIGTERM);
  co_await end_within(std::move(state), grace);
}

void ProcessGroup::start_terminate(std::chrono::milliseconds grace) const {
  auto state = state_;
  if (!state || state->reaped()) return;
  state->signal_group(SIGTERM);
  // The group's own end owns the wait: a timer left for the whole grace would keep the loop of a
  // program that is ending busy long after its children have gone.
  (void)spawn_task(state->ex, end_within(state, grace));
}

void ProcessGroup::kill() const {
  if (state_) state_->kill_and_reap();
}

// ---- ChildProcess ----

ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    if (state_) state_->kill_and_reap();
    state_ = std::move(o.state_);
    stdin_ = std::move(o.stdin_);
    stdout_ = std::move(o.stdout_);
    stderr_ = std::move(o.stderr_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (state_) state_->kill_and_reap();
}

int ChildProcess::pid() const { return state_ ? state_->pid : 0; }

std::optional<asio::posix::stream_descriptor> ChildProcess::take_stdin() { return std::exchange(stdin_, std::nullopt); }
std::optional<asio::posix::stream_descriptor> ChildProcess::take_stdout() { return std::exchange(stdout_, std::nullopt); }
std::optional<asio::posix::stream_descriptor> ChildProcess::take_stderr() { return std::exchange(stderr_, std::nullopt); }

asio::awaitable<ExitStatus> ChildProcess::wait() {
  auto state = state_;
  if (!state) co_return ExitStatus{};
  for (;;) {
    if (auto s = state->try_reap()) co_return *s;
    co_await detail::wait_until(state->mu, state->waiters, [&] { return state->status.has_value(); });
  }
}

std::optional<ExitStatus> ChildProcess::try_wait() {
  if (!state_) return ExitStatus{};
  return state_->try_reap();
}

void ChildProcess::kill_group() {
  if (state_) state_->kill_and_reap();
}

ProcessGroup ChildProcess::group() const { return ProcessGroup(state_); }
bool ChildProcess::guarded() const { return state_ && state_->guarded; }

// ---- the process guard ----

std::optional<std::filesystem::path> find_process_guard(const std::filesystem::path& dir) {
  std::error_code ec;
  auto candidate = dir / kProcessGuardName;
  if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  return std::nullopt;
}

std::optional<std::filesystem::path> find_process_guard() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return find_process_guard(self.parent_path());
}

namespace {
std::mutex g_default_guard_mutex;
std::optional<std::filesystem::path> g_default_guard;
}  // namespace

std::optional<std::filesystem::path> default_process_guard() {
  {
    std::lock_guard lock(g_default_guard_mutex);
    if (g_default_guard) return g_default_guard->empty() ? std::nullopt : g_default_guard;
  }
  return find_process_guard();
}

void set_default_process_guard(std::optional<std::filesystem::path> guard) {
  std::lock_guard lock(g_default_guard_mutex);
  g_default_guard = std::move(guard);
}

// ---- spawn ----

namespace {

SpawnError setup_failed(const std::string& program, const std::string& what) {
  return SpawnError{SpawnError::Kind::SetupFailed, "cannot start " + program + ": " + what};
}

// The same, for a system call that failed with errno set.
SpawnError os_failed(const std::string& program, const char* what) {
  return setup_failed(program, std::string(what) + ": " + os_error(errno));
}

// The file to run: a name with a slash as given (made absolute, as the child changes folder
// first), any other looked up on the child's PATH (or ours, or the usual folders).
std::expected<std::string, SpawnError> resolve_program(const SpawnOptions& opts) {
  if (opts.program.find('/') != std::string::npos) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(opts.program, ec);
    return ec ? opts.program : abs.string();
  }
  std::string path_list;
  if (auto it = opts.env.find("PATH"); it != opts.env.end()) {
    path_list = it->second;
  } else if (const char* inherited = ::getenv("PATH")) {
    path_list = inherited;
  } else {
    path_list = "/usr/local/bin:/usr/bin:/bin";
  }
  auto found = find_executable(opts.program, path_list);
  if (!found) {
    return std::unexpected(SpawnError{SpawnError::Kind::NotFound, "cannot start " + opts.program + ": not found on PATH"});
  }
  return found->string();
}

// The child's command line, environment and folder, built before it starts: no allocation happens
// in the child. Under the process guard the guard runs first and is told the program.
class ChildPlan {
 public:
  ChildPlan(const SpawnOptions& opts, std::string path, pid_t parent)
      : path_(std::move(path)), cwd_(opts.cwd.string()), guarded_(!opts.group_guard.empty() && !opts.unguarded) {
    argv_store_.reserve(opts.args.size() + 1 + (guarded_ ? detail::kGuardFixedArgs : 0));
    if (guarded_) {
      std::error_code ec;
      auto guard = std::filesystem::absolute(opts.group_guard, ec);  // the child changes folder first
      argv_store_.push_back(ec ? opts.group_guard.string() : guard.string());
      argv_store_.push_back(opts.hand_over ? detail::kGuardModeHandOver : detail::kGuardModeWait);
      argv_store_.push_back(std::to_string(parent));
      argv_store_.push_back(std::to_string(detail::kGuardReportFd));
      argv_store_.push_back(path_);
      path_ = argv_store_.front();
    }
    argv_store_.push_back(opts.program);
    for (auto& a : opts.args) argv_store_.push_back(a);
    for (auto& a : argv_store_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    env_store_.reserve(opts.env.size());
    for (auto& [k, v] : opts.env) env_store_.push_back(k + "=" + v);
    for (auto& e : env_store_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
  }
  // The child's argv and envp point into the plan's own strings: it is never copied.
  ChildPlan(const ChildPlan&) = delete;
  ChildPlan& operator=(const ChildPlan&) = delete;

  bool guarded() const { return guarded_; }
  ChildSetup setup(pid_t parent, int report_fd, const int* stdio) const {
    const char* cwd = cwd_.empty() ? nullptr : cwd_.c_str();  // empty: the child stays where we are
    return ChildSetup{parent, report_fd, stdio, cwd, path_.c_str(), argv_.data(), envp_.data(), guarded_};
  }

 private:
  std::string path_;  // what is executed: the program, or the guard
  std::string cwd_;
  bool guarded_;
  std::vector<std::string> argv_store_, env_store_;
  std::vector<char*> argv_, envp_;
};

// The child's standard streams (a pipe each where asked, /dev/null otherwise) and the pipe it
// reports a failure before its exec on. Every descriptor lies above the standard three.
struct ChildPipes {
  OwnFd parent_end[3];  // ours
  OwnFd child_end[3];   // the child's descriptors 0, 1 and 2
  OwnFd report_read, report_write;
};

std::expected<void, SpawnError> open_pipes(const SpawnOptions& opts, ChildPipes& p) {
  const bool piped[3] = {opts.pipe_stdin, opts.pipe_stdout, opts.pipe_stderr};
  for (int i = 0; i < 3; ++i) {
    if (piped[i]) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_failed(opts.program, "pipe"));
      OwnFd r(fds[0]), w(fds[1]);
      // The child reads its standard input and writes the other two.
      p.child_end[i] = std::move(i == 0 ? r : w);
      p.parent_end[i] = std::move(i == 0 ? w : r);
    } else {
      p.child_end[i] = OwnFd(::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
      if (p.child_end[i].get() < 0) return std::unexpected(os_failed(opts.program, "/dev/null"));
    }
    if (!lift_above_stdio(p.child_end[i]) || (p.parent_end[i].get() >= 0 && !lift_above_stdio(p.parent_end[i]))) {
      return std::unexpected(os_failed(opts.program, "descriptor"));
    }
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_failed(opts.program, "pipe"));
  p.report_read = OwnFd(fds[0]);
  p.report_write = OwnFd(fds[1]);
  if (!lift_above_stdio(p.report_read) || !lift_above_stdio(p.report_write)) {
    return std::unexpected(os_failed(opts.program, "descriptor"));
  }
  return {};
}

// Starts the child on the spawner's thread: its pid, or the errno of the fork.
std::expected<pid_t, int> fork_child(const ChildSetup& setup) {
  int fork_errno = 0;
  const pid_t pid = Spawner::instance().run([&](detail::ChildStack& stack) -> pid_t {
    const pid_t p = detail::start_child(child_entry, const_cast<ChildSetup*>(&setup), stack);
    if (p < 0) {
      fork_errno = errno;
    } else if constexpr (!detail::kChildSharesMemory) {
      ::setpgid(p, p);  // also from here, so the group exists before anyone signals it
    }
    return p;
  });
  if (pid < 0) return std::unexpected(fork_errno);
  return pid;
}

// What the child reported before its exec, once the report pipe closes (a successful exec closes
// it without a word); the child that failed is reaped.
std::optional<SpawnError> child_report(const OwnFd& report_read, pid_t pid, const std::string& program) {
  ChildReport report{};
  ssize_t n;
  do {
    n = ::read(report_read.get(), &report, sizeof report);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  int st;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return SpawnError{SpawnError::Kind::ChildFailed,
                    "cannot start " + program + ": " + stage_name(report.stage) + ": " + os_error(report.err)};
}

}  // namespace

std::expected<ChildProcess, SpawnError> spawn(asio::any_io_executor ex, SpawnOptions opts) {
  ignore_sigpipe_once();
  if (opts.program.empty()) {
    return std::unexpected(SpawnError{SpawnError::Kind::EmptyName, "cannot start a program with an empty name"});
  }
  // Refused at once rather than waiting for ever: a forked child that starts programs must exec first.
  if (Spawner::lost_in_fork()) {
    return std::unexpected(setup_failed(
        opts.program, "this process is a fork of one that started programs (exec before starting any)"));
  }
  auto path = resolve_program(opts);
  if (!path) return std::unexpected(std::move(path.error()));
  if (opts.group_guard.empty() && !opts.unguarded) {
    if (auto guard = default_process_guard()) opts.group_guard = *guard;
  }
  const pid_t parent = ::getpid();
  const ChildPlan plan(opts, std::move(*path), parent);
  ChildPipes pipes;
  if (auto opened = open_pipes(opts, pipes); !opened) return std::unexpected(std::move(opened.error()));

  const int stdio[3] = {pipes.child_end[0].get(), pipes.child_end[1].get(), pipes.child_end[2].get()};
  const auto forked = fork_child(plan.setup(parent, pipes.report_write.get(), stdio));
  // Only the child keeps its ends: the report pipe then closes with its exec.
  pipes.report_write.reset();
  for (auto& c : pipes.child_end) c.reset();
  if (!forked) return std::unexpected(setup_failed(opts.program, "fork: " + os_error(forked.error())));
  const pid_t pid = *forked;
  if (auto failed = child_report(pipes.report_read, pid, opts.program)) return std::unexpected(std::move(*failed));

  OwnFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  ChildProcess child;
  child.state_ = std::make_shared<detail::ProcessState>(ex, pid, std::move(pidfd), plan.guarded(), opts.hand_over);
  try {
    if (pipes.parent_end[0].get() >= 0) child.stdin_.emplace(ex, pipes.parent_end[0].release());
    if (pipes.parent_end[1].get() >= 0) child.stdout_.emplace(ex, pipes.parent_end[1].release());
    if (pipes.parent_end[2].get() >= 0) child.stderr_.emplace(ex, pipes.parent_end[2].release());
  } catch (const std::exception& e) {
    return std::unexpected(setup_failed(opts.program, e.what()));  // the child ends with `child`
  }
  child.state_->start_watch();
  return child;
}

}  // namespace brelm::platform
