#include <desktop_client/shell/autostart.hpp>

#include <desktop_client/shell/repair_advice.hpp>

#include <platform/folders.hpp>
#include <platform/own_file.hpp>

#include <spdlog/spdlog.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <sstream>
#include <system_error>

namespace brelm::desktop_client::shell {

namespace fs = std::filesystem;

namespace {

// A desktop entry is a few lines; anything larger is not ours to read.
constexpr std::uint64_t kMaxEntryBytes = 64 * 1024;

std::string file_stem_for(const std::string& name) {
  std::string stem;
  for (unsigned char c : name) {
    if (std::isalnum(c)) {
      stem += static_cast<char>(std::tolower(c));
    } else if (!stem.empty() && stem.back() != '-') {
      stem += '-';
    }
  }
  while (!stem.empty() && stem.back() == '-') stem.pop_back();
  return stem.empty() ? "brelm-agent" : stem;
}

// Values of a desktop entry escape backslashes and line breaks.
std::string escape_value(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string desktop_exec_quote(const std::string& arg) {
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string body;
  for (char c : arg) {
    if (c == '%') {
      body += "%%";
      continue;
    }
    if (c == '"' || c == '`' || c == '$' || c == '\\') body += '\\';
    body += c;
  }
  const bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string::npos;
  return quote ? "\"" + body + "\"" : body;
}

fs::path autostart_dir(const platform::Environment& env) {
  if (auto v = env.get_non_empty("XDG_CONFIG_HOME"); v && fs::path(*v).is_absolute()) {
    return fs::path(*v) / "autostart";
  }
  return platform::home_dir(env) / ".config" / "autostart";
}

AutoLaunch::AutoLaunch(std::string name, fs::path program, std::vector<std::string> args,
                       fs::path dir)
    : name_(std::move(name)), program_(std::move(program)), args_(std::move(args)),
      entry_(std::move(dir) / (file_stem_for(name_) + ".desktop")) {}

std::string AutoLaunch::entry_text() const {
  std::string exec = desktop_exec_quote(program_.string());
  for (const auto& a : args_) exec += " " + desktop_exec_quote(a);
  return fmt::format(
      "[Desktop Entry]\nType=Application\nName={}\nExec={}\nTerminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      escape_value(name_), escape_value(exec));
}

std::expected<bool, std::string> AutoLaunch::is_enabled() const {
  // The entry may be a link kept in the user's dotfiles, so a link is followed; but only a regular
  // file is read, opened without waiting (the tray menu is built on the main thread).
  auto text = platform::read_file(entry_, kMaxEntryBytes, platform::FileOrigin::User);
  if (!text && text.error().unfit()) {
    SPDLOG_WARN("[AutoLaunch] 自启动项不可用，视为未启用: {}: {}", entry_.string(), text.error().reason);
    return false;
  }
  if (!text) return std::unexpected(fmt::format("{}: {}", entry_.string(), text.error().reason));
  if (!*text) return false;
  // A user or desktop may switch the entry off without removing it.
  bool enabled = true;
  std::istringstream in(**text);
  for (std::string line; std::getline(in, line);) {
    std::erase(line, '\r');
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") enabled = false;
  }
  return enabled;
}

std::expected<void, std::string> AutoLaunch::enable() const {
  if (program_.string().find('\n') != std::string::npos) {
    return std::unexpected(std::string("the program path holds a line break"));
  }
  std::error_code ec;
  fs::create_directories(entry_.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", entry_.parent_path().string(), ec.message()));
  // A fresh file beside the entry, renamed over it: a link at the entry is replaced, not written
  // through, and nothing a name was planted at is opened.
  if (auto written = platform::replace_file(entry_, entry_text(), 0644); !written) {
    return std::unexpected(std::move(written.error().reason));
  }
  return {};
}

std::expected<void, std::string> AutoLaunch::disable() const {
  std::error_code ec;
  fs::remove(entry_, ec);
  if (ec) {
    std::string reason = fmt::format("{}: {}", entry_.string(), ec.message());
    // An autostart folder an older run with sudo made is root's: the switch stays on until the
    // user takes the folder back, which is said with the command that does it.
    if (auto advice = repair_advice(entry_.parent_path(), true, entry_.parent_path())) {
      reason += fmt::format("；{}，可在终端运行: {}", advice->what, advice->command);
    }
    return std::unexpected(std::move(reason));
  }
  return {};
}

std::expected<AutoLaunch, std::string> create_auto_launch(std::string name,
                                                          const platform::Environment& env) {
  if (name.empty()) name = "Brelm Agent";
  std::error_code ec;
  fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(fmt::format("获取应用路径失败: {}", ec.message()));
  return AutoLaunch(std::move(name), std::move(program), {"--minimized"}, autostart_dir(env));
}

}  // namespace brelm::desktop_client::shell
