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
    co_return std::unexpected(RunCommandError{RunCommandError::Kind::SpawnFailed, child.error()});
  }
  auto out_pipe = child->take_stdout();
  auto err_pipe = child->take_stderr();

  CommandOutput output;
  asio::steady_timer timer(ex, spec.time_limit);
  std::exception_ptr failure;
  bool timed_out = false;
  try {
    // The streams are read while waiting: the leader's end also ends the rest of its group, so a
    // grandchild that kept a pipe open cannot hold the read past the exit.
    auto result = co_await ((read_all(out_pipe, output.stdout_bytes) &&
                             read_all(err_pipe, output.stderr_bytes) && child->wait()) ||
                            timer.async_wait(asio::use_awaitable));
    if (result.index() == 0) {
      const ExitStatus& status = std::get<0>(result);
      output.exit_code = status.code;
      output.signal = status.signal;
    } else {
      timed_out = true;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (timed_out || failure) child->kill_group();
  if (timed_out) {
    co_return std::unexpected(
        RunCommandError{RunCommandError::Kind::TimedOut, describe_limit(spec.time_limit)});
  }
  if (failure) {
    std::string detail;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      detail = e.what();
    } catch (...) {
      detail = "unknown error";
    }
    co_return std::unexpected(RunCommandError{RunCommandError::Kind::WaitFailed, std::move(detail)});
  }
  co_return output;
}

}  // namespace brelm::platform
