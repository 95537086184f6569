#pragma once
// What the user can do about a file or folder of the program's own that it cannot use: one run
// with sudo leaves root's folders and files behind, a chmod can shut the user out, a file can
// stand where a folder belongs. Said in a sentence and one command to run in a terminal.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brelm::desktop_client::shell {

struct RepairAdvice {
  std::string what;     // what is wrong, e.g. "该文件夹属于 root（多半是用 sudo 运行本程序留下的）"
  std::string command;  // e.g. "sudo chown -R alice: '/home/alice/.local/share/…'"
};

// `path` (a folder when `folder`, else a file) as it stands, looked at without following a final
// link, and the nearest of its folders up to `own_folder` (the top folder of the program's that
// holds it) when it is absent. Advice for: another user's file or folder (chown of all of
// `own_folder`), a file or folder of the user's whose mode shuts the user out (chmod), a file
// where a folder belongs or the other way round (moved aside with mv). Nothing otherwise.
std::optional<RepairAdvice> repair_advice(const std::filesystem::path& path, bool folder,
                                          const std::filesystem::path& own_folder);

// `text` quoted for a POSIX shell: between single quotes, each single quote written as '\''.
std::string shell_quote(std::string_view text);

}  // namespace brelm::desktop_client::shell
