#pragma once
// Turning an npm command of a Windows machine into node.exe and the package's JavaScript entry,
// so the agent starts without a console window: the ".cmd" shim is parsed, or the package's
// "bin" entry read. Pure logic over an environment and a file system with Windows path rules;
// on Linux the launch runs npm bins directly (node-shebang scripts on the child's PATH), and these
// functions serve Windows-flavoured inputs.

#include <platform/file_system.hpp>
#include <platform/environment.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brelm::agent_abstraction {

// Windows path rules on plain text: '\' and '/' both separate, a drive ("C:") starts a path.
namespace winpath {
// The last component; none for a root, a bare drive or a path ending in "..".
std::optional<std::string> file_name(std::string_view path);
// The part of the last component after its last '.'; none when there is no '.', or only a
// leading one (".bin").
std::optional<std::string> extension(std::string_view path);
// The last component without its extension.
std::optional<std::string> file_stem(std::string_view path);
// The path without its last component; none for a root or a bare drive.
std::optional<std::string> parent(std::string_view path);
// `rel` below `base`, joined with '\'; an absolute `rel` stands alone.
std::string join(std::string_view base, std::string_view rel);
// `rel` below `base` the way Windows joins them: a `rel` that begins with a separator (a rooted
// path without a drive) lands at the root of `base`'s drive.
std::string join_on_drive(std::string_view base, std::string_view rel);
// A path with a drive and a separator ("C:\\x") or a share ("\\\\host\\x"): one that no working directory
// completes.
bool is_absolute(std::string_view path);
// "." and ".." resolved lexically and separators made '\' (what canonicalisation gives for an
// existing path, short of following links).
std::string normalize(std::string_view path);
}  // namespace winpath

struct WindowsCommand {
  std::string program;
  std::vector<std::string> args;
  friend bool operator==(const WindowsCommand&, const WindowsCommand&) = default;
};

// The program's folder under %APPDATA%; none when APPDATA is unset.
std::optional<std::string> windows_app_dir(const platform::Environment& env);

// Executable lookup of a Windows machine: the directories of PATH (split at ';'), a name without
// extension tried with each extension of PATHEXT (".COM;.EXE;.BAT;.CMD" when unset).
std::optional<std::string> find_windows_executable(std::string_view command, const platform::Environment& env,
                                                   const platform::FileSystem& fs);

// The JavaScript entry named by an npm ".cmd" shim, if one of its lines names an existing one.
std::optional<std::string> parse_cmd_shim(const std::string& shim_path, const platform::FileSystem& fs);

// The JavaScript entry of an npm ".cmd" shim as the service launcher reads it. Lines that begin
// with '@' or ':', and lines that mention neither "node" nor ".js" (any case), are skipped. Each
// remaining line with a shim-folder placeholder is read twice: first each double-quoted piece
// holding the placeholder and a script extension, then the whole line up to its first script
// extension. The first candidate that exists is returned in its normalised form.
std::optional<std::string> parse_service_cmd_shim(const std::string& shim_path, const platform::FileSystem& fs);

// Classifies the command by its extension and converts ".cmd"/".bat" commands (and names that
// the lookup resolves to one); the program and arguments to start. Never fails.
std::pair<std::string, std::vector<std::string>> prepare_windows_command(std::string command,
                                                                         std::vector<std::string> args,
                                                                         const platform::Environment& env,
                                                                         const platform::FileSystem& fs);

// node.exe with the package's entry file first, then `args`; nothing when no conversion is possible.
std::optional<WindowsCommand> resolve_windows_command(const std::string& command,
                                                      const std::vector<std::string>& args,
                                                      const platform::Environment& env,
                                                      const platform::FileSystem& fs);

}  // namespace brelm::agent_abstraction
