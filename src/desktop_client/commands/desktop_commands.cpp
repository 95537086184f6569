// Start at login, and the small desktop utilities: the folder picker, the log folder, the newest
// log file's tail and the network probe.
#include <desktop_client/commands/handlers.hpp>

#include <brelm_agent_core/dependencies/path_env.hpp>
#include <desktop_client/shell/autostart.hpp>
#include <desktop_client/shell/log_files.hpp>
#include <desktop_client/shell/store_readers.hpp>
#include <platform/folders.hpp>
#include <platform/http_client.hpp>
#include <platform/oneshot.hpp>
#include <platform/own_file.hpp>
#include <platform/paths.hpp>
#include <platform/text.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>

namespace brelm::desktop_client::commands {

std::vector<std::string> default_network_probe_urls() {
  return {"https://223.5.5.5/resolve?name=www.baidu.com&type=1", "https://www.baidu.com/favicon.ico",
          "https://www.aliyun.com/"};
}

namespace handlers {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// How much of the newest log file read_logs reads, from its end.
constexpr std::uint64_t kLogTailBytes = 4 * 1024 * 1024;
// The logger's files are named after the program (shell::LoggerConfig::app_name).
constexpr std::string_view kLogAppName = "brelm-agent";

std::expected<shell::AutoLaunch, std::string> make_entry(const DesktopSlice& ctx) {
  return shell::create_auto_launch(ctx.desktop.product_name, ctx.environment());
}

// One GET; true for a 2xx answer within the time limit. The body is read and dropped. `stop`
// ends the transfer early (the pool it runs on is stopping).
bool probe_ok(const std::string& url, std::chrono::milliseconds limit, const platform::CancellationToken& stop) {
  platform::HttpFetchLimits limits;
  limits.stop = stop;
  limits.total_timeout = limit;
  limits.connect_timeout = std::min(limits.connect_timeout, limit);
  return platform::http_get_to(url, limits, [](const char*, std::size_t) { return true; }).has_value();
}

}  // namespace

// ---- start at login ----

Task autolaunch_get(DesktopSlice ctx, Call&) {
  auto entry = make_entry(ctx);
  if (!entry) co_return std::unexpected(entry.error());
  auto enabled = entry->is_enabled();
  if (!enabled) co_return std::unexpected(fmt::format("获取开机自启动状态失败: {}", enabled.error()));
  SPDLOG_INFO("[autolaunch_get] 当前状态: {}", *enabled);
  co_return json(*enabled);
}

Task autolaunch_set(DesktopSlice ctx, Call& call) {
  auto entry = make_entry(ctx);
  if (!entry) co_return std::unexpected(entry.error());
  if (call.args.boolean("enabled")) {
    if (auto r = entry->enable(); !r) co_return std::unexpected(fmt::format("启用开机自启动失败: {}", r.error()));
    SPDLOG_INFO("[autolaunch_set] 已启用开机自启动");
  } else {
    if (auto r = entry->disable(); !r) co_return std::unexpected(fmt::format("禁用开机自启动失败: {}", r.error()));
    SPDLOG_INFO("[autolaunch_set] 已禁用开机自启动");
  }
  co_return json(nullptr);
}

Task autolaunch_diagnose(DesktopSlice ctx, Call&) {
  auto entry = make_entry(ctx);
  if (!entry) co_return std::unexpected(entry.error());
  auto enabled = entry->is_enabled();
  if (!enabled) co_return std::unexpected(fmt::format("获取状态失败: {}", enabled.error()));
  // The start entry here is an XDG autostart file; its location is what the page can show.
  std::error_code ec;
  json out = json::object();
  out["enabled"] = *enabled;
  // The folder actually used: $XDG_CONFIG_HOME moves it away from ~/.config.
  out["backend"] =
      fmt::format("XDG autostart ({})", platform::path_text(entry->entry_path().parent_path()));
  out["config_path"] = platform::path_text(entry->entry_path());
  out["config_exists"] = fs::exists(entry->entry_path(), ec);
  co_return out;
}

// ---- utilities ----

Task dialog_select_directory(DesktopSlice ctx, Call&) {
  if (!ctx.desktop.pick_folder) co_return std::unexpected(std::string("目录选择被取消"));
  // The picker opens where the user would look (not on "Recent"): the workspace folder saved in
  // the store when it exists, else the home folder.
  fs::path start = platform::home_dir(ctx.environment());
  if (ctx.store) {
    if (auto store = ctx.store()) {
      if (auto saved = (*store)->get(shell::kWorkspaceDirKey); saved && *saved && (*saved)->is_string()) {
        const fs::path folder((*saved)->get<std::string>());
        std::error_code ec;
        if (folder.is_absolute() && fs::is_directory(folder, ec)) start = folder;
      }
    }
  }
  auto channel = platform::make_oneshot<std::optional<std::string>>();
  // Only the picker's callback holds the sender: a picker that drops it unanswered ends the wait.
  std::function<void(FolderChoice)> done =
      [sender = std::make_shared<platform::OneshotSender<std::optional<std::string>>>(std::move(channel.first))](
          FolderChoice choice) {
        if (choice) sender->send(std::move(*choice));
        *sender = {};
      };
  ctx.desktop.pick_folder(start, std::move(done));
  auto answer = co_await channel.second.recv();
  if (!answer) co_return std::unexpected(std::string("目录选择被取消"));
  co_return *answer ? json(**answer) : json(nullptr);
}

Task open_log_directory(DesktopSlice ctx, Call&) {
  const auto dir = brelm_agent_core::dependencies::app_logs_dir(ctx.environment());
  std::error_code ec;
  const auto st = fs::status(dir, ec);
  if (ec || !fs::exists(st)) {
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    co_return std::unexpected(fmt::format("Failed to open log directory: {}", ec.message()));
  }
  if (!ctx.desktop.open_folder) co_return std::unexpected(std::string("Failed to open log directory: no file manager"));
  auto channel = platform::make_oneshot<std::expected<void, std::string>>();
  shell::FolderOpened done =
      [sender = std::make_shared<platform::OneshotSender<std::expected<void, std::string>>>(std::move(channel.first))](
          std::expected<void, std::string> r) { sender->send(std::move(r)); };
  ctx.desktop.open_folder(dir, std::move(done));
  auto opened = co_await channel.second.recv();
  if (!opened) co_return std::unexpected(std::string("Failed to open log directory: the opener gave no answer"));
  if (!*opened) co_return std::unexpected(fmt::format("Failed to open log directory: {}", opened->error()));
  co_return json(true);
}

Task read_logs(DesktopSlice ctx, Call& call) {
  const std::uint32_t count = call.args.optional_count("count").value_or(100);
  // A run without a log file says so: an empty list would read as a quiet program.
  if (auto off = ctx.desktop.file_log_off ? ctx.desktop.file_log_off() : std::nullopt) {
    co_return std::unexpected(fmt::format("Failed to read log file: 本次运行没有写入日志文件（{}）", *off));
  }
  const auto dir = brelm_agent_core::dependencies::app_logs_dir(ctx.environment());
  struct Candidate {
    fs::path path;
    fs::file_time_type written;
  };
  std::vector<Candidate> candidates;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) co_return std::unexpected(fmt::format("Failed to read log directory: {}", ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Only the logger's own day files: never a file someone else named *.log, nor one set aside.
    if (!shell::is_log_file_name(it->path().filename().string(), kLogAppName)) continue;
    // Only regular files, never through a link: a FIFO named like a log would hold a pool thread
    // for good.
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    std::error_code time_ec;
    auto written = it->last_write_time(time_ec);
    if (time_ec) continue;
    candidates.push_back({it->path(), written});
  }
  if (candidates.empty()) co_return json::array();
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.written > b.written; });

  // The file's last part only: the lines asked for are at its end, and a day's file may be large.
  auto tail = platform::read_own_file_tail(candidates.front().path, kLogTailBytes);
  if (!tail) co_return std::unexpected(fmt::format("Failed to read log file: {}", tail.error().reason));
  if (!*tail) co_return json::array();
  std::string_view bytes((*tail)->text);
  if (!(*tail)->whole) {
    // The first line is cut: it starts before the part read.
    const auto nl = bytes.find('\n');
    bytes.remove_prefix(nl == std::string_view::npos ? bytes.size() : nl + 1);
  }
  // A line cut by a crash or written by a child in another encoding must not hide the others.
  const std::string text = platform::decode_utf8_lossy(bytes);

  std::vector<std::string> lines;
  std::string_view rest(text);
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  json out = json::array();
  for (auto l = lines.rbegin(); l != lines.rend() && out.size() < count; ++l) out.push_back(*l);
  co_return out;
}

Task check_network_cn(DesktopSlice ctx, Call&) {
  // Built before the co_await: g++ 12 mishandles lambda temporaries inside co_await expressions.
  // Held by this frame, so that the pool outlives the probe even when the context goes first.
  const std::shared_ptr<platform::BlockingPool> pool = ctx.desktop.blocking;
  if (!pool) co_return std::unexpected(std::string("network probe unavailable: no thread pool"));
  std::function<bool()> probe = [urls = ctx.desktop.network_probe_urls, limit = ctx.desktop.network_probe_timeout,
                                 stop = pool->stopping()] {
    for (const auto& url : urls) {
      if (probe_ok(url, limit, stop)) return true;
    }
    return false;
  };
  const bool reachable = co_await pool->run(std::move(probe));
  co_return json(reachable);
}

}  // namespace handlers
}  // namespace brelm::desktop_client::commands
