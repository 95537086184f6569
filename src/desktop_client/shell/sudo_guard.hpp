#pragma once
// One run with sudo leaves root's files in the user's home: a data folder, a log folder, a cache,
// a runtime folder and an autostart entry the user can no longer write. Run by root for another
// user's home the program therefore writes nothing and ends; a user who finds what an older
// version left is told every such place and one command for all of them.
#include <platform/environment.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brelm::desktop_client::shell {

// Every place the program writes in the user's home: the data folder, the log folder's own
// folder, the cache, the autostart folder and its entry, and the runtime folder when it lies in
// $XDG_RUNTIME_DIR.
std::vector<std::filesystem::path> program_places(const platform::Environment& env);

// Why this run is root's for another user's home, or nothing: run by root with SUDO_UID naming
// another user, or with HOME, $XDG_RUNTIME_DIR or one of program_places (the nearest part of it
// that exists) owned by another user.
std::optional<std::string> run_for_another_user(const platform::Environment& env);

// The one line said before such a run ends: not with sudo, and how to run the program instead.
std::string not_with_sudo_line(const std::string& why);

// Those of program_places that stand and belong to another user (what an older version's run with
// sudo left); nothing for root.
std::vector<std::filesystem::path> foreign_program_places(const platform::Environment& env);

}  // namespace brelm::desktop_client::shell
