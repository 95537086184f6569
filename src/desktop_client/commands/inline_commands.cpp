// The commands answered at once on the calling thread: a greeting, the program's folders, a local
// port probe, the firewall hint and the tray's state.
#include <desktop_client/commands/handlers.hpp>

#include <brelm_agent_core/dependencies/path_env.hpp>
#include <desktop_client/shell/store_readers.hpp>
#include <platform/folders.hpp>
#include <platform/port_probe.hpp>
#include <platform/paths.hpp>
#include <platform/text.hpp>

#include <fmt/format.h>

#include <filesystem>

namespace brelm::desktop_client::commands::handlers {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Paths are bytes; the page gets text, with undecodable parts replaced.
using platform::path_text;

// The folder answered as is when something stands at the path; otherwise created (0700).
shell::CommandResult ensured_dir(const fs::path& dir, std::string_view failure) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    if (auto made = platform::ensure_private_dir(dir); !made) {
      return std::unexpected(fmt::format(fmt::runtime(failure), made.error().message));
    }
  }
  return json(path_text(dir));
}

}  // namespace

shell::CommandResult system_greet(Call& call) {
  // The page's text is echoed as a short escaped part, never whole: a 50 MB name is no greeting.
  return json(fmt::format("Hello, {}! You've been greeted from C++!",
                          platform::quote_for_error(call.args.string("name"), 64, false)));
}

shell::CommandResult app_data_dir_get(InlineSlice ctx, Call&) {
  auto dir = shell::private_app_data_dir(ctx.environment());
  if (!dir) return std::unexpected(dir.error());
  return json(path_text(*dir));
}

shell::CommandResult cache_dir_get(InlineSlice ctx, Call&) {
  return ensured_dir(platform::local_cache_dir(ctx.environment()), "创建缓存目录失败: {}");
}

shell::CommandResult config_dir_get(InlineSlice ctx, Call&) {
  return ensured_dir(platform::app_data_dir(ctx.environment()), "创建配置目录失败: {}");
}

shell::CommandResult network_port_check(Call& call) {
  return json(platform::is_port_available(call.args.port("port")));
}

// The hint for this platform: Linux has no per-application firewall list, only ports.
shell::CommandResult firewall_guide_get(Call&) { return json(std::string(kFirewallGuide)); }

shell::CommandResult log_dir_get(InlineSlice ctx, Call&) {
  return json(path_text(brelm_agent_core::dependencies::app_logs_dir(ctx.environment())));
}

shell::CommandResult tray_status(InlineSlice ctx, Call&) {
  // Only a tray that exists counts: a window icon alone gives the user no tray to return to.
  const bool exists = ctx.tray_exists && ctx.tray_exists();
  json out = json::object();
  out["available"] = exists;
  out["reason"] = exists ? json(nullptr) : json("系统托盘图标未创建");
  return out;
}

// The installs and service operations under way (RunningWork); the page asks when it is shown.
shell::CommandResult activity_list(InlineSlice ctx, Call&) {
  return ctx.work ? ctx.work->snapshot() : shell::PageJson{{"generation", 0}, {"entries", shell::PageJson::array()}};
}

}  // namespace brelm::desktop_client::commands::handlers
