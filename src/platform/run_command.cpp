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

// Reads `pipe` (if there is one) to its end.
asio::awaitable<void> read_all(std::optional<asio::posix::stream_descriptor>& pipe,
                               std::string& into) {
  if (!pipe) co_return;
  std::array<char, 16 * 1024> buf{};
  for (;;) {
    boost::system::error_code ec;
    const std::size_t got = co_await pipe->async_read_some(
        asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    into.append(buf.data(), got);
    if (ec == asio::error::eof) co_return;
    if (ec) throw boost::system::system_error(ec);
  }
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

  CommandOutput output;
  // The streams are read while waiting: the leader's end also ends the rest of its group, so a
  // grandchild that kept a pipe open cannot hold the read past the exit.
  auto run = [](ChildProcess& c, std::optional<asio::posix::stream_descriptor>& out, std::string& out_bytes,
                std::optional<asio::posix::stream_descriptor>& err,
                std::string& err_bytes) -> asio::awaitable<ExitStatus> {
    co_return co_await (read_all(out, out_bytes) && read_all(err, err_bytes) && c.wait());
  };
  std::expected<ExitStatus, RunCommandError> ended;
  try {
    ended = co_await detail::race_time_limit(
        run(*child, out_pipe, output.stdout_bytes, err_pipe, output.stderr_bytes), spec.time_limit);
  } catch (...) {
    child->kill_group();  // the awaiting coroutine was cancelled
    throw;
  }
  if (!ended) {
    child->kill_group();
    ended.error().stdout_bytes = std::move(output.stdout_bytes);
    ended.error().stderr_bytes = std::move(output.stderr_bytes);
    co_return std::unexpected(std::move(ended.error()));
  }
  output.exit_code = ended->code;
  output.signal = ended->signal;
  co_return output;
}

}  // namespace brelm::platform
