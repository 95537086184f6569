/*
 * Resolves a program name to an executable regular file. A name containing '/' is checked as
 * given; any other name is searched for in the directory list, and the first match wins. Only
 * absolute list entries are searched.
 */
#include <platform/exec_lookup.hpp>

#include <platform/environment.hpp>

#include <sys/stat.h>
#include <unistd.h>

namespace brelm::platform {

bool is_executable_file(const std::filesystem::path& path) {
  struct stat st {};
  // stat follows symlinks, so a link to an executable regular file counts; access then checks X_OK
  // for the real user and group.
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::filesystem::path> find_executable(std::string_view name,
                                                     std::string_view path_list) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::filesystem::path p{std::string(name)};
    if (is_executable_file(p)) return p;
    return std::nullopt;
  }
  // An empty or relative entry ("", ".", "bin") names a folder under the working directory;
  // searching it is how a planted file gets run.
  while (!path_list.empty()) {
    auto sep = path_list.find(kPathListSeparator);
    std::string_view dir = path_list.substr(0, sep);
    path_list = sep == std::string_view::npos ? std::string_view{} : path_list.substr(sep + 1);
    if (dir.empty() || dir.front() != '/') continue;
    std::filesystem::path candidate = std::filesystem::path(std::string(dir)) / std::string(name);
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace brelm::platform
