// brelm-agent-runner: the agent runner without the desktop program. It serves the runner's HTTP API,
// logs to the console and stops cleanly on SIGINT or SIGTERM, ending every agent it started.

#include <brelm_agent_core/runner/veltra_agent_runner.hpp>
#include <agent_runner/runner_state.hpp>
#include <platform/cancellation.hpp>
#include <platform/command_line.hpp>
#include <platform/environment.hpp>
#include <platform/folders.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using brelm::brelm_agent_core::RunnerServerOptions;
using brelm::brelm_agent_core::VeltraAgentRunner;

constexpr const char* kUsage =
    "Usage: brelm-agent-runner [OPTIONS]\n"
    "\n"
    "Runs the agent runner's HTTP API without the desktop program.\n"
    "\n"
    "Options:\n"
    "  --port N             TCP port to listen on (default 60001; 0 picks a free port)\n"
    "  --bind ADDR          IP address to listen on (default 127.0.0.1; 0.0.0.0 for all interfaces)\n"
    "  --projects-dir DIR   projects root (default: the workspace's computer-project-workspace folder\n"
    "                       in the application data directory)\n"
    "  --log-level LEVEL    trace, debug, info, warn (or warning), error (or err), critical or off\n"
    "                       (default info)\n"
    "  --help, -h           print this help and exit\n"
    "\n"
    "The default agent:\n"
    "  A chat request may name its own agent (agent_config.agent_server). Otherwise the default\n"
    "  agent runs: the program that CLAUDE_CODE_ACP_PATH names, else claude-code-acp-ts found on the\n"
    "  search path (PATH). The Claude Code ACP adapter (for example @zed-industries/claude-code-acp\n"
    "  from npm) serves as that program; it refuses to run as root, so run this program as a\n"
    "  regular user.\n";

struct Options {
  std::uint16_t port = 60001;
  std::string bind = "127.0.0.1";
  std::optional<std::filesystem::path> projects_dir;
  std::string log_level = "info";
  bool help = false;
};

constexpr brelm::platform::OptionSpec kOptions[] = {
    {"--help", "-h"},
    {"--port", {}, true},
    {"--bind", {}, true},
    {"--projects-dir", {}, true},
    {"--log-level", {}, true},
};

std::expected<Options, std::string> parse_options(const std::vector<std::string>& args) {
  auto given = brelm::platform::read_options(args, kOptions);
  if (!given) return std::unexpected(given.error());
  Options o;
  for (const auto& [name, value] : *given) {
    if (name == "--help") {
      o.help = true;
    } else if (name == "--port") {
      unsigned port = 0;
      auto [p, ec] = std::from_chars(value->data(), value->data() + value->size(), port);
      if (ec != std::errc() || p != value->data() + value->size() || port > 65535) {
        return std::unexpected("invalid port: " + *value);
      }
      o.port = static_cast<std::uint16_t>(port);
    } else if (name == "--bind") {
      // Checked here, not when the listener opens: a name or a typo would otherwise end the
      // program after its start with a bare "Invalid argument".
      boost::system::error_code ec;
      asio::ip::make_address(*value, ec);
      if (ec) return std::unexpected("invalid address: " + *value + " (an IP address, such as 127.0.0.1 or 0.0.0.0)");
      o.bind = *value;
    } else if (name == "--projects-dir") {
      o.projects_dir = std::filesystem::path(*value);
    } else if (name == "--log-level") {
      if (spdlog::level::from_str(*value) == spdlog::level::off && *value != "off") {
        return std::unexpected("unknown log level: " + *value);
      }
      o.log_level = *value;
    }
  }
  return o;
}

// SIGINT and SIGTERM, watched on a thread of their own for as long as the program runs: the first
// asks for the orderly stop; a second ends the program at once, also once the stop itself is over
// and the last of its work drains (agents given their grace). Agents end with us: their process
// guards see us go.
class SignalWatch {
 public:
  // Made before the program's other threads: no signal finds the program unwatched.
  SignalWatch() : signals_(io_, SIGINT, SIGTERM) {
    wait();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SignalWatch() {
    io_.stop();
    thread_.join();
  }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // Cancelled at the first signal.
  const brelm::platform::CancellationToken& stop_asked() const { return stop_asked_; }
  int signal() const { return signal_.load(); }

 private:
  void wait() {
    signals_.async_wait([this](const boost::system::error_code& ec, int signal) {
      if (ec) return;
      if (!stop_asked_.is_cancelled()) {
        signal_ = signal;
        stop_asked_.cancel();
        wait();
        return;
      }
      // Every line is flushed as it is written (flush_on), and the loggers stay: other threads
      // may be logging right now.
      SPDLOG_WARN("[Signal] 再次收到信号，立即退出");
      std::_Exit(130);
    });
  }

  asio::io_context io_;
  asio::signal_set signals_;
  brelm::platform::CancellationToken stop_asked_;
  std::atomic<int> signal_{0};
  std::thread thread_;
};

asio::awaitable<void> run(VeltraAgentRunner& runner, const SignalWatch& signals, std::string bind, int& exit_code) {
  auto started = co_await runner.start();
  if (!started) {
    SPDLOG_ERROR("[VeltraAgentRunner] {}", started.error().text());
    exit_code = 1;
    co_await runner.stop();
    co_return;
  }
  SPDLOG_INFO("brelm-agent-runner {} 监听 {}:{}", BRELM_VERSION, bind, *runner.port());
  co_await signals.stop_asked().cancelled();
  SPDLOG_INFO("[Signal] 收到信号 {}，正在停止...", signals.signal());
  co_await runner.stop();
  auto ended = brelm::brelm_agent_core::end_all_agents(runner.state()->registry);
  SPDLOG_INFO("[Exit] 已结束 {} 个 Agent", ended);
}

// Progress messages may be hundreds of KiB each. A fixed threshold keeps every big block in its
// own mapping, given back to the system when freed; glibc would otherwise raise the threshold
// after the first big free and serve later ones from a heap that seldom shrinks.
void keep_big_blocks_mapped() { ::mallopt(M_MMAP_THRESHOLD, 128 * 1024); }

void start_console_logging(const std::string& level) {
  try {
    auto logger = spdlog::stdout_color_mt("brelm-agent-runner");
    spdlog::set_default_logger(logger);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "brelm-agent-runner: console logging unavailable: %s\n", e.what());
  }
  spdlog::set_level(spdlog::level::from_str(level));
  spdlog::flush_on(spdlog::level::trace);
}

// The runner's configuration from the options, its projects folder made; nothing when the folder
// cannot be made (said in the log).
std::optional<brelm::agent_runner::VeltraAgentRunnerConfig> runner_config(const Options& options) {
  auto env = brelm::platform::Environment::capture();
  auto app_data = brelm::platform::app_data_dir(env);
  brelm::agent_runner::VeltraAgentRunnerConfig config;
  config.app_data_dir = app_data;
  config.backend_port = options.port;
  config.projects_dir = options.projects_dir.value_or(app_data / "workspace" / "computer-project-workspace");
  std::error_code ec;
  std::filesystem::create_directories(config.projects_dir, ec);
  if (ec) {
    SPDLOG_ERROR("无法创建项目目录 {}: {}", config.projects_dir.string(), ec.message());
    return std::nullopt;
  }
  SPDLOG_INFO("项目目录: {}", config.projects_dir.string());
  return config;
}

// Serves until a signal stops the runner (or it cannot start); every agent it started has ended
// when this returns. The program's exit code.
int serve(const brelm::agent_runner::VeltraAgentRunnerConfig& config, const std::string& bind) {
  const SignalWatch signals;
  asio::io_context io;
  RunnerServerOptions server_options;
  server_options.bind_address = bind;
  VeltraAgentRunner runner(io.get_executor(), config, server_options);

  int exit_code = 0;
  asio::co_spawn(io, run(runner, signals, bind, exit_code), [&](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        SPDLOG_ERROR("[Exit] 运行失败: {}", ex.what());
      }
      exit_code = 1;
      // A broken invariant: the runner's tasks cannot be drained in order, so stop at once.
      io.stop();
    }
  });

  // One io thread. Handlers never block (blocking work has its own pool), and the busy path, an
  // agent's lines relayed to its progress stream, is a pipeline of short handlers: spread over
  // several threads, each hand-off between them wakes a sleeping thread, which cost more than
  // twice the relaying itself. On one thread the stream writer takes what the agent's reader has
  // queued in whole batches.
  io.run();
  // Agents still held by pending work end with it here.
  brelm::brelm_agent_core::end_all_agents(runner.state()->registry);
  return exit_code;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto options = parse_options(args);
  if (!options) {
    std::fprintf(stderr, "brelm-agent-runner: %s\n\n%s", options.error().c_str(), kUsage);
    return 2;
  }
  if (options->help) {
    std::fputs(kUsage, stdout);
    return 0;
  }

  keep_big_blocks_mapped();
  start_console_logging(options->log_level);
  const auto config = runner_config(*options);
  if (!config) return 1;
  const int exit_code = serve(*config, options->bind);
  SPDLOG_INFO("[Exit] 已退出");
  spdlog::shutdown();
  return exit_code;
}
