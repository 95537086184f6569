#pragma once
// The Linux implementation of the system facilities: a stand-in for what Linux does not have.
//  - elevation is an effective user id of 0;
//  - the privacy switches (microphone, camera, location) come from a consent store of our own,
//    one file per switch whose whole content is "Allow" (a trailing newline is ignored): Linux
//    has no system-wide per-user privacy switch for desktop programs;
//  - a settings page is shown by starting the desktop's settings program (GNOME's by default) on
//    the matching panel, with an argument vector and never a shell;
//  - the elevation prompt is polkit's pkexec running a harmless echo.
#include <system_permissions/system_facilities.hpp>

#include <platform/environment.hpp>
#include <platform/process.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace brelm::system_permissions {

// The settings program's argument for each page name, e.g. "privacy-microphone" -> "microphone";
// nullopt for a page the settings program does not have.
std::optional<std::string> linux_settings_panel(std::string_view page);

struct LinuxFacilitiesOptions {
  std::filesystem::path consent_store_dir;              // one file per switch
  std::string settings_program = "gnome-control-center";  // a name on PATH or an absolute path
  std::vector<std::string> elevation_command = {"pkexec", "/bin/echo", "Admin rights required"};
  platform::Environment env;                            // the children's environment (and PATH)
};

// What the user sees of the settings panel for `page`: "GNOME Settings > Privacy > Camera
// (gnome-control-center camera)"; nullopt for a page without a panel.
std::optional<std::string> linux_settings_place(std::string_view page);

// $XDG_CONFIG_HOME (else ~/.config) / kAppIdentifier / "consent-store".
std::filesystem::path default_consent_store_dir(const platform::Environment& env);

class LinuxSystemFacilities final : public SystemFacilities {
 public:
  explicit LinuxSystemFacilities(LinuxFacilitiesOptions options);
  // The options above with the consent store in its default place and the current environment.
  static std::shared_ptr<LinuxSystemFacilities> with_defaults();
  ~LinuxSystemFacilities() override;

  bool is_elevated() override;
  bool consent_store_allows(std::string_view name) override;
  std::string consent_location(std::string_view name) override;
  std::expected<void, std::string> open_settings_page(boost::asio::any_io_executor ex,
                                                      std::string_view page) override;
  std::expected<void, std::string> prompt_elevation(boost::asio::any_io_executor ex) override;

 private:
  std::expected<void, std::string> start(boost::asio::any_io_executor ex, std::string program,
                                         std::vector<std::string> args);

  LinuxFacilitiesOptions options_;
  // Started settings programs and prompts: reaped once they end (checked at each start), ended
  // with the facilities object. They also die with us (parent-death signal).
  std::mutex mu_;
  std::vector<platform::ChildProcess> children_;
  // Switch files already reported as unusable ("<name>: <reason>"): the monitor reads them often.
  std::set<std::string> told_unusable_;
};

}  // namespace brelm::system_permissions
