// brelm-agent: the desktop program. One window with the web interface, a tray icon, and the
// services behind them. A second start hands over to the running one and ends.

#include "app_config_default.hpp"

#include <desktop_client/commands/context.hpp>
#include <desktop_client/commands/dispatcher.hpp>
#include <desktop_client/commands/mcp_config.hpp>
#include <desktop_client/commands/npm_prefix.hpp>
#include <desktop_client/commands/service_commands.hpp>
#include <desktop_client/commands/shell_relay.hpp>
#include <desktop_client/shell/app_config.hpp>
#include <desktop_client/shell/desktop_shell.hpp>
#include <desktop_client/shell/command_interface.hpp>
#include <desktop_client/shell/logging.hpp>
#include <desktop_client/shell/service_control.hpp>
#include <desktop_client/shell/single_instance.hpp>
#include <desktop_client/shell/store_access.hpp>
#include <desktop_client/shell/store_readers.hpp>
#include <desktop_client/shell/sudo_guard.hpp>
#include <desktop_client/shell/updater.hpp>

#include <platform/command_line.hpp>
#include <platform/environment.hpp>
#include <platform/folders.hpp>
#include <platform/own_file.hpp>
#include <platform/task_owner.hpp>

#include <brelm_agent_core/dependencies/path_env.hpp>
#include <brelm_agent_core/services/env_sync.hpp>
#include <brelm_agent_core/services/service_manager.hpp>

#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <charconv>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

namespace shell = brelm::desktop_client::shell;
namespace commands = brelm::desktop_client::commands;
namespace svc = brelm::brelm_agent_core::services;
namespace deps = brelm::brelm_agent_core::dependencies;

// How long the program's end waits for cancelled command tasks (and again after a second cancel).
constexpr std::chrono::milliseconds kCommandDrainDeadline{5000};
// A `--config` file is a few settings; one larger than this is not one.
constexpr std::uint64_t kMaxConfigFileBytes = 1 << 20;

constexpr const char* kUsage =
    "Usage: brelm-agent [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  --minimized          start hidden in the tray\n"
    "  --config FILE        application configuration overriding the built-in one (JSON)\n"
    "  --automation         allow WebKitWebDriver to drive the window\n"
    "  --tab PAGE, -t PAGE  accepted and ignored: the window opens on its first page\n"
    "  --help, -h           print this help and exit\n";

constexpr brelm::platform::OptionSpec kOptions[] = {
    {"--help", "-h"},
    {"--minimized"},
    {"--automation"},
    {"--config", {}, true},
    // Declared for the login entries and links that pass a page; the page shown is the window's own.
    {"--tab", "-t", true},
};

struct Options {
  shell::ShellOptions shell;
  std::optional<std::string> config_file;
  bool help = false;
};

std::expected<Options, std::string> parse_options(const std::vector<std::string>& args) {
  auto given = brelm::platform::read_options(args, kOptions);
  if (!given) return std::unexpected(given.error());
  Options o;
  for (const auto& [name, value] : *given) {
    if (name == "--help") o.help = true;
    if (name == "--minimized") o.shell.minimized = true;
    if (name == "--automation") o.shell.automation = true;
    if (name == "--config") o.config_file = *value;
  }
  return o;
}

// Lines still queued for the log file are written before the process ends or replaces itself.
void end_logging() {
  shell::flush_log_files();
  spdlog::shutdown();
}

// Ends logging on every way out of main.
struct LoggingScope {
  LoggingScope() = default;
  LoggingScope(const LoggingScope&) = delete;
  LoggingScope& operator=(const LoggingScope&) = delete;
  ~LoggingScope() { end_logging(); }
};

// Everything but stdin, stdout and stderr goes with the restart's exec: libraries open files
// without close-on-exec (the web engine its /proc and cgroup files), and every restart would hand
// them on until the descriptor limit is reached. Marked rather than closed, so that a failed exec
// still finds what it reports through.
void close_descriptors_at_exec() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels without it: each descriptor /proc/self/fd lists.
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  std::vector<int> open_fds;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    int fd = -1;
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc() || fd <= 2) continue;
    if (fd != ::dirfd(dir)) open_fds.push_back(fd);
  }
  ::closedir(dir);
  for (const int fd : open_fds) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

// The built-in configuration, with the one `--config` names laid over it.
std::expected<shell::AppConfig, std::string> read_app_config(const std::optional<std::string>& file) {
  auto config = shell::parse_app_config(kDefaultAppConfig);
  if (!config || !file) return config;
  // The user's choice: a link is followed, but only a regular file within the bound is read.
  auto text = brelm::platform::read_file(*file, kMaxConfigFileBytes, brelm::platform::FileOrigin::User);
  if (!text || !*text) {
    return std::unexpected("cannot read " + *file + ": " +
                           (text ? std::string(std::strerror(ENOENT)) : text.error().reason));
  }
  return shell::parse_app_config(**text, *config);
}

// One program per data folder: two on one store would each save over the other's values,
// whatever runtime folders they have. The lock goes where the data lives and is taken whatever
// becomes of the socket; the socket goes where no other user can have made the folder first.
// The instance when this start is the first, or has become it once the holder ended; otherwise
// the exit code of this start, which has asked the running program to show its window (0) or
// could not (1).
std::expected<shell::SingleInstance, int> take_instance(const brelm::platform::Environment& env) {
  const auto data_dir = shell::private_app_data_dir(env);
  if (!data_dir) SPDLOG_WARN("[Setup] 应用数据目录不可用: {}", data_dir.error());
  std::error_code real_ec;
  const auto data_folder = data_dir ? std::filesystem::canonical(*data_dir, real_ec) : std::filesystem::path();
  // Without a usable data folder there is no store to share; the runtime folder's lock then keeps
  // two starts apart where it can.
  const auto lock_folder = data_dir && !real_ec ? data_folder : brelm::platform::runtime_dir(env);
  auto instance = shell::SingleInstance::acquire(lock_folder, shell::instance_socket_dir(env, lock_folder));
  if (!instance) {
    // Never unlocked: two programs on one data folder would save over each other's values.
    const std::string text =
        fmt::format("无法获取单实例锁（{}），为免两个程序同时写入数据目录 {}，本次启动已退出", instance.error(),
                    lock_folder.string());
    SPDLOG_ERROR("[Setup] {}", text);
    std::fprintf(stderr, "brelm-agent: %s\n", text.c_str());
    return std::unexpected(1);
  }
  if (!instance->primary()) {
    // A program that is ending takes no hand-over: this start waits for it and runs in its place.
    constexpr auto wait = shell::SingleInstance::kHolderWait;
    auto told = instance->notify("show", wait, [&](const std::string& why) {
      SPDLOG_INFO("[Setup] 另一个 Brelm Agent 仍在使用数据目录 {}，但没有接受请求（{}），等待它结束（最多 {} 秒）",
                  lock_folder.string(), why, wait.count());
    });
    if (!told) {
      // Nothing of the data folder is touched: the running program owns it.
      const std::string text = fmt::format("另一个 Brelm Agent 正在使用数据目录 {}，但无法联系它（{}），本次启动已退出",
                                           lock_folder.string(), told.error());
      SPDLOG_ERROR("[Setup] {}", text);
      std::fprintf(stderr, "brelm-agent: %s\n", text.c_str());
      return std::unexpected(1);
    }
    if (*told == shell::SingleInstance::Notified::handed_over) {
      SPDLOG_INFO("[Setup] 已有实例在运行，已请求其显示主窗口");
      return std::unexpected(0);
    }
    SPDLOG_INFO("[Setup] 先前的实例已结束，本次启动接替运行");
  }
  if (!instance->set_aside().empty()) {
    SPDLOG_WARN("[Setup] 单实例文件的位置被占用，已移开: {}", instance->set_aside());
  }
  if (!instance->socket_error().empty()) {
    SPDLOG_WARN("[Setup] 单实例套接字不可用，之后的启动无法唤起本窗口: {}", instance->socket_error());
  }
  return std::move(*instance);
}

bool open_display_or_say_why(const brelm::platform::Environment& env) {
  if (shell::open_display()) return true;
  const auto display = env.get("DISPLAY").value_or(env.get("WAYLAND_DISPLAY").value_or(""));
  std::fprintf(stderr, "brelm-agent: no display available (%s)\n",
               display.empty() ? "neither DISPLAY nor WAYLAND_DISPLAY is set" : display.c_str());
  return false;
}

// Where the program is installed, read before an update can replace the file: a restart runs
// what is there then (/proc/self/exe would still name the replaced program).
std::filesystem::path installed_program_path() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec);
}

deps::RuntimeLocations runtime_locations() {
  deps::RuntimeLocations runtime = deps::installed_locations();
  // No packaged runtime: the Node.js the dependency manager downloads into ~/.local serves.
  runtime.private_node_dir = brelm::platform::home_dir(brelm::platform::Environment::capture()) / ".local";
  return runtime;
}

// What the page's commands work with: the pool, the settings, the runtime and the services.
std::shared_ptr<commands::CommandContext> make_command_context(boost::asio::thread_pool& pool,
                                                               const deps::RuntimeLocations& runtime,
                                                               const shell::AppConfig& config) {
  auto ctx = std::make_shared<commands::CommandContext>();
  ctx->executor = pool.get_executor();
  ctx->tasks = std::make_shared<brelm::platform::TaskOwner>(pool.get_executor(), "[Command]");
  ctx->environment = [] { return brelm::platform::Environment::capture(); };
  ctx->desktop.blocking = std::make_shared<brelm::platform::BlockingPool>(commands::kDesktopBlockingThreads);
  ctx->desktop.file_log_off = [] { return shell::file_log_off(); };
  ctx->store = [] { return shell::open_store(brelm::platform::Environment::capture()); };
  ctx->env_sync = [runtime] { return svc::env_sync(runtime); };
  ctx->service.set_process_variable = [](std::string name, std::string value) {
    brelm::platform::Environment::set_process_variable(std::move(name), std::move(value));
  };
  ctx->runtime = runtime;
  ctx->desktop.product_name = config.product_name;
  ctx->desktop.network_probe_urls =
      config.network_probe_urls.empty() ? commands::default_network_probe_urls() : config.network_probe_urls;
  if (config.npm_install_seconds > 0) ctx->npm.install_limit = std::chrono::seconds(config.npm_install_seconds);
  ctx->npm.packages = commands::private_prefix_packages(ctx);
  ctx->states.services = std::make_shared<commands::ServiceOperations>(std::make_shared<svc::ServiceManager>(
      svc::system_service_host(pool.get_executor()), svc::FileServerConfig{}, std::nullopt, svc::McpProxyConfig{}));
  ctx->states.permissions = std::make_shared<commands::PermissionsState>();
  ctx->states.monitor = std::make_shared<commands::MonitorState>();
  return ctx;
}

// The commands reach the window (events, tray, folder picker, file manager) through the relay,
// which the shell attaches once the window exists.
std::shared_ptr<commands::ShellRelay> relay_to_shell(commands::CommandContext& ctx) {
  auto relay = std::make_shared<commands::ShellRelay>();
  ctx.events = relay.get();
  ctx.tray_exists = [relay] { return relay->tray_exists(); };
  ctx.desktop.pick_folder = [relay](const std::filesystem::path& start, std::function<void(commands::FolderChoice)> done) {
    relay->pick_folder(start, std::move(done));
  };
  ctx.desktop.open_folder = [relay](const std::filesystem::path& dir, shell::FolderOpened done) {
    relay->open_folder(dir, std::move(done));
  };
  return relay;
}

// `commands_ended` turns false when a command task outlives its time limit at the end.
shell::ShellPorts shell_ports(commands::ServiceSupervisor& services, shell::StoreAccess& store,
                              std::shared_ptr<commands::CommandContext> ctx,
                              std::shared_ptr<commands::ShellRelay> relay, shell::AppInfo info, bool automation,
                              bool& commands_ended) {
  return {services, store,
          [ctx, relay, info, automation](shell::EventSink& events, shell::ShellFacilities& facilities) {
            relay->attach(&events, &facilities);
            return commands::make_page_dispatcher(ctx, info, events, automation);
          },
          [relay, ctx, &commands_ended] {
            // Command tasks end before the window and the pool they run on go.
            commands_ended = commands::shutdown_command_tasks(*ctx, kCommandDrainDeadline);
            relay->attach(nullptr, nullptr);
          }};
}

// Stops the pool; joins it unless a task is `stuck` (it may never return).
void end_pool(boost::asio::thread_pool& pool, bool stuck) {
  pool.stop();
  if (!stuck) pool.join();
  if (stuck) SPDLOG_WARN("[Exit] 仍有后台任务未在时限内结束，程序不再等待，直接结束");
}

// Replaces the process with the installed program, given the same options but --minimized. Returns
// only when that fails.
int restart(char* argv0, std::vector<std::string> args, const std::filesystem::path& installed_program,
            bool stuck) {
  // The instance lock and socket are close-on-exec: the new program takes them over.
  std::vector<char*> next{argv0};
  for (auto& a : args) {
    if (a != "--minimized") next.push_back(a.data());
  }
  next.push_back(nullptr);
  // The new program gets this one's environment, the variables set while running included
  // (the runtime path, the saved original PATH), so it composes the same search path.
  // The snapshot is named: ranging over a member of the temporary would read freed memory.
  const auto current = brelm::platform::Environment::capture();
  std::vector<std::string> vars;
  for (const auto& [name, value] : current.vars()) vars.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  SPDLOG_INFO("[Process] 正在重启");
  end_logging();
  const std::string program = installed_program.empty() ? std::string("/proc/self/exe") : installed_program.string();
  close_descriptors_at_exec();
  ::execve(program.c_str(), next.data(), envp.data());
  std::perror("brelm-agent: restart");
  if (stuck) std::_Exit(1);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The search path first, while no thread runs: every tool lookup and child from here on sees
  // our runtime folders ahead of the user's own PATH (kept, and saved for later restarts).
  brelm::brelm_agent_core::dependencies::apply_startup_path(brelm::platform::Environment::capture());

  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto options = parse_options(args);
  if (!options) {
    std::fprintf(stderr, "brelm-agent: %s\n%s", options.error().c_str(), kUsage);
    return 2;
  }
  if (options->help) {
    std::fputs(kUsage, stdout);
    return 0;
  }

  // Root for another user's home: every file made from here on (the log folder first) would be
  // root's in that home, and the user's later starts would fail on them. Nothing is written.
  if (const auto why = shell::run_for_another_user(brelm::platform::Environment::capture())) {
    std::fprintf(stderr, "%s\n", shell::not_with_sudo_line(*why).c_str());
    return 1;
  }

  // Console plus daily files. Nothing turns logging off: without a usable log file the console
  // still logs, after one line saying why.
  shell::start_logging(shell::LoggerConfig{}, brelm::platform::Environment::capture());
  const LoggingScope logging;

  const auto config = read_app_config(options->config_file);
  if (!config) {
    std::fprintf(stderr, "brelm-agent: %s\n", config.error().c_str());
    return 1;
  }
  const auto env = brelm::platform::Environment::capture();
  auto instance = take_instance(env);
  if (!instance) return instance.error();
  if (!open_display_or_say_why(env)) return 1;

  // Task commands and the services run on this pool; the window's thread never waits for them.
  boost::asio::thread_pool pool(4);
  const auto installed_program = installed_program_path();
  shell::remove_leftover_updates(installed_program);
  auto ctx = make_command_context(pool, runtime_locations(), *config);
  commands::ServiceSupervisor services(ctx);
  // The page's stores are files in the data folder; brelm_store.bin is the object the back end reads.
  shell::FileStoreAccess store(
      [](const std::string& name) -> std::expected<std::shared_ptr<shell::SettingsStore>, std::string> {
        return shell::open_store(brelm::platform::Environment::capture(), name);
      },
      [] { return shell::data_folder_advice(brelm::platform::Environment::capture()); });
  bool commands_ended = true;
  auto ports = shell_ports(services, store, ctx, relay_to_shell(*ctx),
                           shell::AppInfo{config->product_name, config->version, config->identifier},
                           options->shell.automation, commands_ended);
  const auto outcome = shell::run_desktop(*config, options->shell, std::move(ports), &*instance, env);
  // The shell has stopped every service and the command tasks have ended, unless one of them
  // outlived its time limit: then nothing is joined (it may never return) and the process ends
  // here, as it was asked to.
  const bool stuck = outcome.stuck || !commands_ended;
  end_pool(pool, stuck);

  if (outcome.how == shell::ShellExit::restart) return restart(argv[0], args, installed_program, stuck);
  if (stuck) {
    end_logging();
    std::_Exit(outcome.code);
  }
  return outcome.code;
}
