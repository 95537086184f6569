// brelm-agent: the desktop program. One window with the web interface, a tray icon, and the
// services behind them. A second start hands over to the running one and ends.

#include "app_config_default.hpp"

#include <desktop_client/shell/app_config.hpp>
#include <desktop_client/shell/dispatcher.hpp>
#include <desktop_client/shell/service_control.hpp>
#include <desktop_client/shell/single_instance.hpp>
#include <desktop_client/shell/store_access.hpp>
#include <desktop_client/shell/window.hpp>

#include <platform/environment.hpp>
#include <platform/folders.hpp>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace {

namespace shell = brelm::desktop_client::shell;

constexpr const char* kUsage =
    "Usage: brelm-agent [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  --minimized      start hidden in the tray\n"
    "  --tab PAGE       page to open after start\n"
    "  --config FILE    application configuration overriding the built-in one (JSON)\n"
    "  --automation     allow WebKitWebDriver to drive the window\n"
    "  --help           print this help and exit\n";

struct Options {
  shell::ShellOptions shell;
  std::optional<std::string> config_file;
};

std::optional<Options> parse_options(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--minimized") {
      o.shell.minimized = true;
    } else if (a == "--automation") {
      o.shell.automation = true;
    } else if ((a == "--config" || a == "--tab") && i + 1 < args.size()) {
      if (a == "--config") o.config_file = args[i + 1];
      ++i;
    } else if (a.starts_with("--tab=")) {
    } else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else {
      std::fprintf(stderr, "brelm-agent: unknown option %s\n%s", a.c_str(), kUsage);
      return std::nullopt;
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto options = parse_options(args);
  if (!options) return 2;

  auto logger = spdlog::stderr_color_mt("brelm");
  spdlog::set_default_logger(logger);
  spdlog::set_pattern("%Y-%m-%d %H:%M:%S.%e %^%l%$ %v");

  auto config = shell::parse_app_config(kDefaultAppConfig);
  if (config && options->config_file) {
    std::ifstream in(*options->config_file);
    std::stringstream text;
    text << in.rdbuf();
    config = in ? shell::parse_app_config(text.str(), *config)
                : std::unexpected("cannot read " + *options->config_file);
  }
  if (!config) {
    std::fprintf(stderr, "brelm-agent: %s\n", config.error().c_str());
    return 1;
  }

  const auto env = brelm::platform::Environment::capture();
  auto instance = shell::SingleInstance::acquire(brelm::platform::runtime_dir(env));
  if (!instance) {
    spdlog::warn("[Setup] 单实例检查不可用: {}", instance.error());
  } else if (!instance->primary()) {
    if (auto shown = instance->notify("show"); !shown) {
      std::fprintf(stderr, "brelm-agent: another instance runs but did not answer: %s\n",
                   shown.error().c_str());
      return 1;
    }
    spdlog::info("[Setup] 已有实例在运行，已请求其显示主窗口");
    return 0;
  }

  if (!shell::open_display()) {
    const auto display = env.get("DISPLAY").value_or(env.get("WAYLAND_DISPLAY").value_or(""));
    std::fprintf(stderr, "brelm-agent: no display available (%s)\n",
                 display.empty() ? "neither DISPLAY nor WAYLAND_DISPLAY is set" : display.c_str());
    return 1;
  }

  shell::NoServices services;
  shell::MemoryStore store;
  shell::AppInfo info{config->product_name, config->version, config->identifier};
  shell::ShellPorts ports{services, store, [info](shell::EventSink& events) {
                            return std::make_unique<shell::PlaceholderDispatcher>(info, events);
                          }};
  const auto outcome = shell::run_desktop(*config, options->shell, std::move(ports),
                                          instance ? &*instance : nullptr, env);

  if (outcome.how == shell::ShellExit::restart) {
    // The instance lock and socket are close-on-exec: the new program takes them over.
    std::vector<char*> next{argv[0]};
    for (auto& a : args) {
      if (a != "--minimized") next.push_back(a.data());
    }
    next.push_back(nullptr);
    spdlog::info("[Process] 正在重启");
    spdlog::shutdown();
    ::execv("/proc/self/exe", next.data());
    std::perror("brelm-agent: restart");
    return 1;
  }
  spdlog::shutdown();
  return outcome.code;
}
