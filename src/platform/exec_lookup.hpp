#pragma once
// Finding an executable the way a shell would, but in-process: no shell, no `which`.
#include <filesystem>
#include <optional>
#include <string_view>

namespace brelm::platform {

// Looks `name` up on `path_list` (directories separated by kPathListSeparator). Empty and relative
// entries are skipped rather than meaning folders under the working directory. A name that contains '/' is not searched: it
// is checked as it stands. A match is a regular file (after following links) that we may execute.
std::optional<std::filesystem::path> find_executable(std::string_view name,
                                                     std::string_view path_list);

// Whether `path` is a regular file (after following links) that we may execute.
bool is_executable_file(const std::filesystem::path& path);

}  // namespace brelm::platform
