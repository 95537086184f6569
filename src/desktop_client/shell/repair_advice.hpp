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
// holds it) when it is absent. Advice for: another user's folder (chown -R of all of `own_folder`
// and of every other place of the program's that another user holds, in one command), another
// user's file (chown of that one file), a file or folder of the user's whose mode shuts the user
// out (chmod), a file where a folder belongs or the other way round (moved aside with mv). Nothing
// otherwise, and never a chown for root.
std::optional<RepairAdvice> repair_advice(const std::filesystem::path& path, bool folder,
                                          const std::filesystem::path& own_folder);

// `text` quoted for a POSIX shell: between single quotes, each single quote written as '\''. A
// text with a character that would not show as itself (a control, a bidirectional control, U+2028,
// U+2029, a byte that is no UTF-8) is written as $'…' instead, such bytes as \xHH: one line that
// still names the very same path in bash.
std::string shell_quote(std::string_view text);

}  // namespace brelm::desktop_client::shell
