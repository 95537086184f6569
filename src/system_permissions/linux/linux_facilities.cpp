/*
 * Carries out the system facilities on Linux: page names map to gnome-control-center panels and
 * their titles, each consent switch is a small file under the consent store, and settings pages
 * and the elevation prompt run as child processes. mu_ guards both the list of started children
 * and the set of failures already logged; consent reads and starts take it only for that
 * bookkeeping.
 */
#include <system_permissions/linux_facilities.hpp>

#include <map>

#include <platform/folders.hpp>
#include <platform/own_file.hpp>

#include <unistd.h>

#include <cstdint>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace brelm::system_permissions {

namespace {

// A switch file holds one word ("Allow", "Deny").
constexpr std::uint64_t kMaxSwitchBytes = 63;

}  // namespace

// Both the catalogue's page names and the bare switch names ("microphone", "camera", "location")
// are keys, so the manager can pass either; std::less<> lets find take the string_view without
// building a string.
std::optional<std::string> linux_settings_panel(std::string_view page) {
  static const std::map<std::string, std::string, std::less<>> panels{
      {"privacy-accessibility", "universal-access"},
      {"privacy-webcam", "camera"},
      {"privacy-microphone", "microphone"},
      {"privacy-location", "location"},
      {"privacy-apps", "applications"},
      {"notifications", "notifications"},
      {"graphics", "display"},
      {"microphone", "microphone"},
      {"camera", "camera"},
      {"location", "location"},
  };
  auto it = panels.find(page);
  if (it == panels.end()) return std::nullopt;
  return it->second;
}

// Example: "privacy-webcam" gives panel "camera" and "GNOME Settings > Privacy > Camera
// (gnome-control-center camera)"; a panel absent from titles would show its own name.
std::optional<std::string> linux_settings_place(std::string_view page) {
  // The panels' titles as GNOME Settings shows them.
  static const std::map<std::string, std::string, std::less<>> titles{
      {"universal-access", "Accessibility"}, {"camera", "Privacy > Camera"},
      {"microphone", "Privacy > Microphone"}, {"location", "Privacy > Location Services"},
      {"applications", "Apps"},               {"notifications", "Notifications"},
      {"display", "Displays"},
  };
  auto panel = linux_settings_panel(page);
  if (!panel) return std::nullopt;
  auto title = titles.find(*panel);
  return fmt::format("GNOME Settings > {} (gnome-control-center {})",
                     title == titles.end() ? *panel : title->second, *panel);
}

std::filesystem::path default_consent_store_dir(const platform::Environment& env) {
  std::filesystem::path base;
  // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules require.
  if (auto v = env.get_non_empty("XDG_CONFIG_HOME"); v && std::filesystem::path(*v).is_absolute()) {
    base = *v;
  } else {
    base = platform::home_dir(env) / ".config";
  }
  return base / std::string(platform::kAppIdentifier) / "consent-store";
}

LinuxSystemFacilities::LinuxSystemFacilities(LinuxFacilitiesOptions options)
    : options_(std::move(options)) {}

std::shared_ptr<LinuxSystemFacilities> LinuxSystemFacilities::with_defaults() {
  LinuxFacilitiesOptions options;
  options.env = platform::Environment::capture();
  options.consent_store_dir = default_consent_store_dir(options.env);
  return std::make_shared<LinuxSystemFacilities>(std::move(options));
}

LinuxSystemFacilities::~LinuxSystemFacilities() = default;

bool LinuxSystemFacilities::is_elevated() { return ::geteuid() == 0; }

std::string LinuxSystemFacilities::consent_location(std::string_view name) {
  return (options_.consent_store_dir / std::string(name)).string();
}

bool LinuxSystemFacilities::consent_store_allows(std::string_view name) {
  // Only plain switch names become file names.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    // Rejecting these keeps the switch name from naming the store directory itself, its parent or
    // a path outside the store.
    return false;
  }
  // Opened without waiting and without following a link: a FIFO here once held every command
  // and the exit. A switch file holds a single word: anything larger is not "Allow".
  auto read = platform::read_file(options_.consent_store_dir / std::string(name), kMaxSwitchBytes,
                                  platform::FileOrigin::Own);
  // A failed read is logged and refused; an empty result is refused without a warning.
  if (!read || !*read) {
    if (!read) {
      const std::string what = fmt::format("{}: {}", consent_location(name), read.error().reason);
      std::lock_guard lock(mu_);
      // insert reports true only for a location and reason not seen before, so each distinct
      // failure is logged once.
      if (told_unusable_.insert(what).second) SPDLOG_WARN("[Permission] 授权记录不可用，视为未授权: {}", what);
    }
    return false;
  }
  std::string text = std::move(**read);
  // Trailing newlines, carriage returns and NULs are dropped, so "Allow\r\n" grants, while "allow"
  // or " Allow" do not.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '\0')) {
    text.pop_back();
  }
  return text == "Allow";
}

std::expected<void, std::string> LinuxSystemFacilities::start(boost::asio::any_io_executor ex,
                                                              std::string program,
                                                              std::vector<std::string> args) {
  platform::SpawnOptions spawn_options;
  spawn_options.program = std::move(program);
  spawn_options.args = std::move(args);
  spawn_options.env = options_.env.vars();
  // None of the child's standard streams is connected to a pipe.
  spawn_options.pipe_stdin = spawn_options.pipe_stdout = spawn_options.pipe_stderr = false;
  auto child = platform::spawn(std::move(ex), std::move(spawn_options));
  if (!child) return std::unexpected(std::move(child.error().message));
  // The lock is taken only after the spawn, so starting a program never holds mu_.
  std::lock_guard lock(mu_);
  // Children that have already exited are reaped here, so the list holds at most the running ones
  // plus the new one.
  std::erase_if(children_, [](platform::ChildProcess& c) { return c.try_wait().has_value(); });
  children_.push_back(std::move(*child));
  return {};
}

std::expected<void, std::string> LinuxSystemFacilities::open_settings_page(
    boost::asio::any_io_executor ex, std::string_view page) {
  auto panel = linux_settings_panel(page);
  if (!panel) return std::unexpected("no settings panel for page " + std::string(page));
  return start(std::move(ex), options_.settings_program, {*panel});
}

std::expected<void, std::string> LinuxSystemFacilities::prompt_elevation(
    boost::asio::any_io_executor ex) {
  // The first word is the program and the rest are its arguments: by default pkexec runs
  // "/bin/echo" with one message.
  if (options_.elevation_command.empty()) return std::unexpected("no elevation command");
  std::vector<std::string> args(options_.elevation_command.begin() + 1,
                                options_.elevation_command.end());
  return start(std::move(ex), options_.elevation_command.front(), std::move(args));
}

}  // namespace brelm::system_permissions
