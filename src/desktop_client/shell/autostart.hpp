#pragma once
// Start at login: an XDG autostart entry ($XDG_CONFIG_HOME/autostart/<name>.desktop) that runs
// the program with --minimized, for the current user only.
#include <platform/environment.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace brelm::desktop_client::shell {

class AutoLaunch {
 public:
  AutoLaunch(std::string name, std::filesystem::path program, std::vector<std::string> args,
             std::filesystem::path autostart_dir);

  std::expected<bool, std::string> is_enabled() const;
  std::expected<void, std::string> enable() const;
  std::expected<void, std::string> disable() const;

  const std::filesystem::path& entry_path() const { return entry_; }
  // The entry's text as enable() writes it.
  std::string entry_text() const;

 private:
  std::string name_;
  std::filesystem::path program_;
  std::vector<std::string> args_;
  std::filesystem::path entry_;
};

// $XDG_CONFIG_HOME/autostart when absolute, else ~/.config/autostart.
std::filesystem::path autostart_dir(const platform::Environment& env);

// The entry for this program: `name` ("Brelm Agent" when empty), the running executable and
// "--minimized". Fails with "获取应用路径失败: {}" when the executable cannot be found.
std::expected<AutoLaunch, std::string> create_auto_launch(std::string name,
                                                          const platform::Environment& env);

// One argument of a desktop entry's Exec key, quoted and escaped as that format requires.
std::string desktop_exec_quote(const std::string& arg);

}  // namespace brelm::desktop_client::shell
