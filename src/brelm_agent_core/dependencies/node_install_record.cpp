/*
 * Lists the attempt folders inside an install target and decides whether each holds a merge record
 * this program wrote. node_merge_identity pins the attempt, staging and replaced folders by device
 * and inode. own_node_merge_recorded compares the stored record with a freshly computed identity,
 * so a record whose folders were swapped, moved or replaced by links reads as foreign.
 */
#include <brelm_agent_core/dependencies/node_install_record.hpp>

#include <platform/own_file.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <expected>
#include <system_error>

namespace brelm::brelm_agent_core::dependencies {

namespace fs = std::filesystem;

std::vector<fs::path> node_install_work_dirs(const fs::path& target) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(target, ec);
  // A listing error ends the loop quietly, so a missing or unreadable target yields an empty list
  // rather than an error.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!it->path().filename().string().starts_with(kNodeInstallWorkPrefix)) continue;
    std::error_code type_ec;
    // is_symlink looks at the entry itself, so a link named like a work folder is skipped even
    // when it points at a folder.
    if (it->is_symlink(type_ec) || !it->is_directory(type_ec)) continue;
    out.push_back(it->path());
  }
  return out;
}

fs::path node_merge_record(const fs::path& work) { return work / "merging"; }

namespace {

// "<device>:<inode>" of a folder of our own user that is no link; empty otherwise.
std::string folder_identity(const fs::path& p) {
  struct stat st {};
  // lstat does not follow links, so a link to a folder gives an empty identity, as does a folder
  // owned by another user.
  if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return {};
  return fmt::format("{}:{}", static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino));
}

// Whether `work` is an attempt this program made and recorded; the reason otherwise.
std::expected<void, std::string> own_recorded_merge(const fs::path& work) {
  const std::string expected = node_merge_identity(work);
  if (expected.empty()) return std::unexpected(std::string("安装目录或其 staging/replaced 是链接或不属于当前用户"));
  auto got = platform::read_own_file(node_merge_record(work), 4096);
  if (!got) return std::unexpected(fmt::format("无法读取合并记录: {}", got.error().reason));
  // A missing record (empty optional) and differing bytes both count as foreign; a folder
  // recreated at a new inode changes its "dev:ino" and no longer matches.
  if (!*got || **got != expected) return std::unexpected(std::string("合并记录不是本程序写下的"));
  return {};
}

}  // namespace

std::string node_merge_identity(const fs::path& work) {
  const std::string own = folder_identity(work);
  const std::string staging = folder_identity(work / "staging");
  const std::string replaced = folder_identity(work / "replaced");
  if (own.empty() || staging.empty() || replaced.empty()) return {};
  return fmt::format("attempt {}\nstaging {}\nreplaced {}\n", own, staging, replaced);
}

bool node_merge_recorded(const fs::path& work) {
  std::error_code ec;
  // Any entry named "merging" counts, whatever its type; an error reads as absent.
  return fs::exists(node_merge_record(work), ec);
}

bool own_node_merge_recorded(const fs::path& work) {
  if (!node_merge_recorded(work)) return false;
  if (auto own = own_recorded_merge(work); !own) {
    SPDLOG_WARN("[NodeInstall] 不是本程序创建的安装目录，不做处理: {}: {}", work.string(), own.error());
    return false;
  }
  return true;
}

bool node_install_unfinished(const fs::path& target) {
  const auto dirs = node_install_work_dirs(target);
  // Stops at the first owned record; every foreign record met before it logs a warning on each
  // call.
  return std::any_of(dirs.begin(), dirs.end(), own_node_merge_recorded);
}

}  // namespace brelm::brelm_agent_core::dependencies
