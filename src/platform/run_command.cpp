#include <platform/run_command.hpp>

#include <platform/process.hpp>
#include <platform/text.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <exception>
#include <variant>

namespace brelm::platform {

namespace asio = boost::asio;

std::string CommandOutput::stdout_text() const { return decode_utf8_lossy(stdout_bytes); }
std::string CommandOutput::stderr_text() const { return decode_utf8_lossy(stderr_bytes); }
std::string CommandOutput::stderr_shown() const { return OutputTail{stderr_bytes, stderr_dropped}.shown(); }

std::string OutputTail::shown() const {
  if (dropped == 0) return decode_utf8_lossy(bytes);
  // The kept bytes start at a line start, so never inside a character.
  return "…（输出过长，已省略前 " + std::to_string(dropped) + " 字节）" + decode_utf8_lossy(bytes);
}

std::string command_line(std::string_view program, const std::vector<std::string>& args) {
  std::string line(program);
  line += ' ';
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) line += ' ';
    line += args[i];
  }
  return line;
}

namespace {

// Leaves at most `keep` bytes of `into`, starting at a line start: a line cut anywhere else could
// show the end of a secret whose start (the name that says it is one) was dropped. A line longer
// than the whole tail goes with the rest of it; `in_cut_line` says that the bytes still to come
// finish such a line and are dropped up to its end.
void keep_tail(OutputTail& into, std::size_t keep, bool& in_cut_line) {
  if (in_cut_line) {
    const auto nl = into.bytes.find('\n');
    const std::size_t cut = nl == std::string::npos ? into.bytes.size() : nl + 1;
    into.bytes.erase(0, cut);
    into.dropped += cut;
    in_cut_line = nl == std::string::npos;
  }
  if (into.bytes.size() <= keep) return;
  std::size_t cut = into.bytes.size() - keep;
  if (into.bytes[cut - 1] != '\n') {
    const auto nl = into.bytes.find('\n', cut);
    in_cut_line = nl == std::string::npos;
    cut = in_cut_line ? into.bytes.size() : nl + 1;
  }
  into.bytes.erase(0, cut);
  into.dropped += cut;
}

// Reads `pipe` (if there is one) to its end, keeping the last `keep` bytes when `keep` is set.
asio::awaitable<void> read_all(std::optional<asio::posix::stream_descriptor>& pipe, std::size_t keep,
                               OutputTail& into) {
  if (!pipe) co_return;
  std::array<char, 16 * 1024> buf{};
  bool in_cut_line = false;
  for (;;) {
    boost::system::error_code ec;
    const std::size_t got = co_await pipe->async_read_some(
        asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    into.bytes.append(buf.data(), got);
    // Cut in batches, so that a flood costs no more than copying it once.
    if (keep > 0 && (in_cut_line || into.bytes.size() >= 2 * keep)) keep_tail(into, keep, in_cut_line);
    if (ec == asio::error::eof) break;
    if (ec) throw boost::system::system_error(ec);
  }
  if (keep > 0) keep_tail(into, keep, in_cut_line);
}

std::string describe_limit(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  if (ms % 1000 == 0) return "timed out after " + std::to_string(ms / 1000) + " s";
  return "timed out after " + std::to_string(ms) + " ms";
}

}  // namespace

namespace detail {

asio::awaitable<std::expected<ExitStatus, RunCommandError>> race_time_limit(asio::awaitable<ExitStatus> run,
                                                                           std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  // `||` waits for the first operation that *succeeds*: a failure of `run` left as an exception
  // would wait out the limit and be reported as a time-out. Caught here, it ends the race.
  struct Ended {  // a struct, not a variant: `||` would flatten a variant into its own result
    ExitStatus status;
    std::optional<std::string> failure;
  };
  auto guarded = [](asio::awaitable<ExitStatus> inner) -> asio::awaitable<Ended> {
    try {
      co_return Ended{co_await std::move(inner), std::nullopt};
    } catch (const std::exception& e) {
      co_return Ended{{}, std::string(e.what())};
    } catch (...) {
      co_return Ended{{}, std::string("unknown error")};
    }
  };
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto result = co_await (guarded(std::move(run)) || timer.async_wait(asio::use_awaitable));
  if (result.index() == 1) {
    co_return std::unexpected(RunCommandError{RunCommandError::Kind::TimedOut, describe_limit(limit)});
  }
  auto& ended = std::get<0>(result);
  if (ended.failure) {
    co_return std::unexpected(RunCommandError{RunCommandError::Kind::WaitFailed, std::move(*ended.failure)});
  }
  if (!ended.status.known()) {
    co_return std::unexpected(
        RunCommandError{RunCommandError::Kind::WaitFailed, "the exit status could not be learned"});
  }
  co_return ended.status;
}

}  // namespace detail

asio::awaitable<std::expected<CommandOutput, RunCommandError>> run_command(CommandSpec spec) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;

  SpawnOptions opts;
  opts.program = spec.program;
  opts.args = spec.args;
  opts.cwd = spec.cwd;
  opts.env = std::move(spec.env);
  opts.pipe_stdin = false;  // a command that asks for input must not wait on us
  auto child = spawn(ex, std::move(opts));
  if (!child) {
    co_return std::unexpected(RunCommandError{RunCommandError::Kind::SpawnFailed, child.error().message});
  }
  auto out_pipe = child->take_stdout();
  auto err_pipe = child->take_stderr();

  OutputTail out, err;
  // The streams are read while waiting: the leader's end also ends the rest of its group, so a
  // grandchild that kept a pipe open cannot hold the read past the exit.
  auto run = [](ChildProcess& c, std::optional<asio::posix::stream_descriptor>& o_pipe, std::size_t o_keep,
                OutputTail& o, std::optional<asio::posix::stream_descriptor>& e_pipe, std::size_t e_keep,
                OutputTail& e) -> asio::awaitable<ExitStatus> {
    co_return co_await (read_all(o_pipe, o_keep, o) && read_all(e_pipe, e_keep, e) && c.wait());
  };
  std::expected<ExitStatus, RunCommandError> ended;
  try {
    ended = co_await detail::race_time_limit(
        run(*child, out_pipe, spec.keep_stdout_tail, out, err_pipe, spec.keep_stderr_tail, err), spec.time_limit);
  } catch (...) {
    child->kill_group();  // the awaiting coroutine was cancelled
    throw;
  }
  if (!ended) {
    child->kill_group();
    ended.error().stdout_bytes = std::move(out.bytes);
    ended.error().stderr_bytes = std::move(err.bytes);
    ended.error().stdout_dropped = out.dropped;
    ended.error().stderr_dropped = err.dropped;
    co_return std::unexpected(std::move(ended.error()));
  }
  CommandOutput output;
  output.exit_code = ended->code;
  output.signal = ended->signal;
  output.stdout_bytes = std::move(out.bytes);
  output.stderr_bytes = std::move(err.bytes);
  output.stdout_dropped = out.dropped;
  output.stderr_dropped = err.dropped;
  co_return output;
}

}  // namespace brelm::platform
