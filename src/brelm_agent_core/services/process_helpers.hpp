#pragma once
// Small process-level tools shared by the service starters and stop functions: command lines for
// log lines, child output copied into the log, the file server's PID file, the unsafe-launch
// guard, the port probe, a bounded wait and the lookup of leftover processes. None keeps state.
#include <platform/blocking_pool.hpp>
#include <platform/cancellation.hpp>
#include <platform/environment.hpp>
#include <platform/process_table.hpp>
#include <platform/task_owner.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <spdlog/fwd.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brelm::brelm_agent_core::services {

// Log target of the service helpers.
inline constexpr std::string_view kServiceLogTarget = "brelm_agent_core::service";
// The services' log (kServiceLogTarget).
std::shared_ptr<spdlog::logger> log();

// The arguments for a log line: "<none>" for an empty list; an argument holding a blank is put
// in double quotes. Secrets are masked as shared_types::mask_args does: the value of an option
// whose name looks secret (--client-key X, --token=X), credential headers and credentials inside
// URLs.
std::string format_command_line(const std::vector<std::string>& args);

enum class OutputStream { Stdout, Stderr };

// Longest piece of a line masked at once; a longer line is masked whole first, in pieces of at
// most this size (shared_types::read_masked_lines).
inline constexpr std::size_t kMaxOutputLine = 64 * 1024;

// The most of one line of a child's output that goes into the log, in its escaped form: a longer
// line is cut there, its head kept, and the log line says how many bytes of it were left out.
// One line, however long, costs the budget below at most this and its line head.
inline constexpr std::size_t kMaxLoggedLine = 16 * 1024;

// What one service's output may put into the log: `bytes` in each `window` (its standard output
// and error together, over all its starts), each line counting what the log really gets of it: its
// text and its line head (output_line_head_bytes). A program that writes more is read on, but the
// rest of the window is only counted: when the budget runs out one warning says so, and the next
// line after the window (or the end of the last of its readers) is preceded by one that says how
// much was left out. Safe to share between threads.
inline constexpr std::size_t kServiceLogBytesPerMinute = 256 * 1024;

// What the log puts before the text of one line of the service `label`'s output: its time, level
// and target, and "[<label> stdout] " or "[<label> stderr] ".
std::size_t output_line_head_bytes(std::string_view label, OutputStream which);

class OutputBudget {
 public:
  using Clock = std::chrono::steady_clock;
  // `label`: the service's tag in its lines ("[<label>] ...").
  explicit OutputBudget(std::string label, std::size_t bytes = kServiceLogBytesPerMinute,
                        Clock::duration window = std::chrono::minutes(1));

  // Whether a line of `bytes` with a line head of `head` bytes may be logged now; counts it either
  // way (a line left out by its text alone), and writes the warnings above when they are due.
  bool admit(std::size_t bytes, std::size_t head = 0);
  // Whether anything more may be logged in this window (a line that may not is only counted).
  bool open();
  // Counts a line left out without being looked at.
  void left_out(std::size_t bytes);
  // A reader of the service's output begins or ends; once the last one has ended, says how much
  // was left out since it was last said, when anything was.
  void reader_started();
  void reader_ended();

 private:
  void roll_locked(Clock::time_point now);
  void report_locked();

  const std::string label_;
  const std::size_t bytes_;
  const Clock::duration window_;
  std::mutex mu_;
  Clock::time_point window_start_;
  std::size_t used_ = 0;
  bool exhausted_ = false;
  std::size_t left_lines_ = 0, left_bytes_ = 0;
  std::size_t readers_ = 0;
};

// Copies one child stream into the log line by line until its end: "[<label> stdout] <line>" at
// info, "[<label> stderr] <line>" at warning. Trailing line feeds, then carriage returns, are
// removed and empty lines skipped. A line whose escaped form is longer than kMaxLoggedLine is cut
// at a character there, followed by "…（本行另有 N 字节未写入日志）"; the rest of it is neither
// masked nor logged. Invalid UTF-8 is replaced, never a reason to stop, and every
// control character but a tab (escape sequences, a carriage return, NUL, DEL, C1) is written as an
// escape (platform::escape_line_for_log): a program's output must not drive the terminal of whoever
// reads the log, nor overwrite a line of it. A read error ends it with one debug line; cancelling
// `token` ends it after what is already there. Every occurrence of a text of `secrets` (a key the
// child was given) is masked in each line, and so is what shared_types::mask_text finds there (URL
// credentials, credential headers, the values of secret-named flags and fields), also where a
// secret straddles the length bound. With a `budget`, only what it admits is logged; the budget
// must have been told of this reader (reader_started), which ends it.
boost::asio::awaitable<void> copy_output_lines(std::string label,
                                               boost::asio::posix::stream_descriptor stream,
                                               OutputStream which,
                                               platform::CancellationToken token = {},
                                               std::vector<std::string> secrets = {},
                                               std::shared_ptr<OutputBudget> budget = nullptr);

// Starts copy_output_lines on each stream given, as tasks of `owner` (a closed owner refuses
// them). Each reader owns its stream and ends with it; both share `budget`.
void spawn_output_readers(platform::TaskOwner& owner, std::string label,
                          std::optional<boost::asio::posix::stream_descriptor> out,
                          std::optional<boost::asio::posix::stream_descriptor> err,
                          std::vector<std::string> secrets = {}, std::shared_ptr<OutputBudget> budget = nullptr);

// Where the file server keeps its PID: <runtime dir>/brelm-file-server/server.pid.
std::filesystem::path file_server_pid_file(const platform::Environment& env);
// What the log has said of unusable PID files. A PID file passed over is said with one line (a
// leftover file server then goes unseen); a stop reads the file more than once, so the same reason
// for the same file is said once, until the file is read again or found absent. Safe from any
// thread.
class PidFileNotes {
 public:
  // Says `why` of `file` unless it is what was said of it last.
  void pass_over(const std::filesystem::path& file, std::string_view why);
  // The file was read, or found absent: a reason is news again.
  void usable(const std::filesystem::path& file);

 private:
  std::mutex mu_;
  std::map<std::filesystem::path, std::string> told_;
};

// The positive "pid" of a PID file holding a JSON object; nothing when absent or malformed, when
// it is no regular file of ours (a link, a FIFO, a folder, another user's file) or when its folder
// is not our own or is writable by others (platform::check_private_dir). Never blocks on the file.
// Why a file is passed over goes to the log through `notes`.
std::optional<std::uint32_t> read_pid_file(const std::filesystem::path& file, PidFileNotes& notes);
// The file server's PID, only while the runtime folder above its PID file passes the same check.
std::optional<std::uint32_t> read_file_server_pid(const platform::Environment& env, PidFileNotes& notes);

// Whether starting `program` as the file server would go through a command interpreter or a
// command-script shim (cmd, cmd.exe, any *.cmd, a POSIX shell or *.sh script). Windows and POSIX
// separators both count. The extension-less "brelm-file-server" is the companion executable on
// this system, so it is allowed.
bool is_unsafe_file_server_launch(std::string_view program);

// Whether 127.0.0.1:`port` can be listened on now.
bool is_port_available(std::uint16_t port);

// The folders whose package folders (<root>/<package>/...) hold the scripts the program can start
// as the service program `base_name`: launch_package_roots (every folder the launch's lookups
// start a package from) and the install's own folder; each also in its real form when a link
// leads there.
std::vector<std::filesystem::path> own_package_roots(const platform::Environment& env,
                                                     const std::filesystem::path& exe_dir,
                                                     std::string_view base_name);

// The package folders of npx's cache (<npm cache>/_npx/<hash>/node_modules; the cache that
// npm_config_cache names, else ~/.npm), from which the MCP servers the program starts through npx
// run: only the leftover checks of those servers look there.
std::vector<std::filesystem::path> npx_package_roots(const platform::Environment& env);

// The name to check `entry` by (platform::runs_program) when it runs the service program
// `base_name` in a form that lookup can start: the plain name or the name with the build-target
// suffix (a program that is no script interpreter), or a script interpreter (node, python, bun,
// deno) running a script inside <root>/<package> for one of `own_roots` and one of the program's
// npm packages (the script's own file name is then the name). Nothing otherwise: a user's script
// in a folder that merely shares a package's or the program's name is never a service.
std::optional<std::string> service_program_identity(const platform::ProcessEntry& entry, std::string_view base_name,
                                                    const std::vector<std::filesystem::path>& own_roots);

// PIDs of our own processes that run `name` in any form service_program_identity accepts, in
// table order; nothing when there are none or the table cannot be read.
std::optional<std::vector<std::uint32_t>> find_processes_by_name(std::string_view name,
                                                                 const platform::ProcessTable& table,
                                                                 const std::vector<std::filesystem::path>& own_roots);

// The same without blocking an io thread: the table is read on the blocking pool, and the
// caller resumes on its own executor.
boost::asio::awaitable<std::optional<std::vector<std::uint32_t>>> find_processes_by_name_async(
    std::string name, std::shared_ptr<const platform::ProcessTable> table,
    std::vector<std::filesystem::path> own_roots, platform::BlockingPool& pool);
boost::asio::awaitable<bool> is_process_running_async(std::string name,
                                                      std::shared_ptr<const platform::ProcessTable> table,
                                                      std::vector<std::filesystem::path> own_roots,
                                                      platform::BlockingPool& pool);

struct WaitTimedOut {
  std::uint64_t seconds = 0;
};

// Awaits `wait` for at most `seconds`: its own result, or WaitTimedOut when the time ran out
// first (then `wait` is abandoned; ending the child is the caller's task). A limit too large for
// the clock means no limit.
template <class T>
boost::asio::awaitable<std::expected<T, WaitTimedOut>> wait_with_timeout(std::uint64_t seconds,
                                                                         boost::asio::awaitable<T> wait) {
  using namespace boost::asio::experimental::awaitable_operators;
  using Clock = std::chrono::steady_clock;
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - Clock::now());
  if (seconds >= static_cast<std::uint64_t>(room.count())) co_return co_await std::move(wait);
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                  std::chrono::seconds(static_cast<std::int64_t>(seconds)));
  auto first = co_await (std::move(wait) || timer.async_wait(boost::asio::use_awaitable));
  if (first.index() == 0) co_return std::get<0>(std::move(first));
  co_return std::unexpected(WaitTimedOut{seconds});
}

}  // namespace brelm::brelm_agent_core::services
