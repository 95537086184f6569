#pragma once
// The known folders of the program, mapped onto the XDG base directories. Every function takes the
// environment snapshot it reads; only the home-directory fallback asks the password database.
#include <platform/environment.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace brelm::platform {

// Folder name of the program's private data (npm tree, runtimes, settings store).
inline constexpr std::string_view kAppIdentifier = "com.brelm.agent-desktop-client";
// Folder name used for logs and runtime state.
inline constexpr std::string_view kAppShortName = "brelm-agent";

// The user's home: $HOME when absolute, else the password database, else the temporary folder.
std::filesystem::path home_dir(const Environment& env);

// The roaming application-data base (what %APPDATA% is on Windows): $XDG_DATA_HOME, else
// ~/.local/share. Relative XDG values are ignored (XDG base-directory rule).
std::filesystem::path roaming_app_data_dir(const Environment& env);
// The program's own data folder: roaming_app_data_dir / kAppIdentifier.
std::filesystem::path app_data_dir(const Environment& env);
// Caches: $XDG_CACHE_HOME (else ~/.cache) / kAppIdentifier.
std::filesystem::path local_cache_dir(const Environment& env);
// Daily log files: $XDG_STATE_HOME (else ~/.local/state) / "brelm-agent" / "logs".
std::filesystem::path log_dir(const Environment& env);
// Temporary files: $TMPDIR when absolute, else /tmp.
std::filesystem::path temp_dir(const Environment& env);
// Our PID and state files: $XDG_RUNTIME_DIR / "brelm-agent", else temp_dir / "brelm-agent-<uid>".
// Create it with ensure_private_dir before use.
std::filesystem::path runtime_dir(const Environment& env);

// Why a folder is not fit to hold private files; `message` names the folder and what is wrong.
struct PrivateDirError {
  enum class Kind {
    CreateFailed,      // "cannot create folder {}: {reason}"
    InspectFailed,     // "cannot inspect folder {}: {reason}"
    SymbolicLink,      // "folder {} is a symbolic link"
    NotAFolder,        // "{} is not a folder"
    OtherOwner,        // "folder {} belongs to another user"
    OthersCanWrite,    // "folder {} is writable by other users"
  };
  Kind kind = Kind::InspectFailed;
  std::string message;
};

// Creates `dir` (and missing parents) with mode 0700 when absent, then checks that it is a real
// directory (not a symbolic link), owned by the effective user and not writable by group or
// others.
std::expected<void, PrivateDirError> ensure_private_dir(const std::filesystem::path& dir);
// The same checks without creating anything.
std::expected<void, PrivateDirError> check_private_dir(const std::filesystem::path& dir);

}  // namespace brelm::platform
