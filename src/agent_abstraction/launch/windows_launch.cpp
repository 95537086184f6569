/*
 * Rewrites an agent's Windows command so that a .cmd or .bat npm shim runs as node.exe plus the
 * shim's JavaScript entry. The winpath helpers treat drive and separator forms as plain strings.
 * find_windows_executable resolves a bare name over PATHEXT and PATH. resolve_windows_command then
 * finds a shim, a node and an entry, first by reading the shim's lines and otherwise from the
 * package's manifest. prepare_windows_command is the entry point: it leaves .exe and other forms
 * as given, converts .cmd and .bat, and keeps the original command whenever conversion fails.
 */
#include <agent_abstraction/launch/windows_launch.hpp>

#include <agent_abstraction/launch/node_choice.hpp>
#include <agent_abstraction/launch/runtime_vars.hpp>
#include <platform/text.hpp>
#include <shared_types/debug_form.hpp>
#include <shared_types/package_manifest.hpp>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <vector>

namespace brelm::agent_abstraction {

namespace winpath {

namespace {

bool is_sep(char c) { return c == '\\' || c == '/'; }

bool is_drive(std::string_view s) {
  return s.size() == 2 && s[1] == ':' && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'));
}

// Length of the root: "C:\" = 3, "C:" = 2, "\" = 1, none = 0.
std::size_t root_len(std::string_view p) {
  // A UNC prefix of two separators counts as a root of only 1 here; is_absolute checks that case
  // on its own.
  if (p.size() >= 2 && is_drive(p.substr(0, 2))) return p.size() >= 3 && is_sep(p[2]) ? 3 : 2;
  return !p.empty() && is_sep(p[0]) ? 1 : 0;
}

std::string_view strip_trailing(std::string_view p) {
  // Separators that belong to the root are kept, so "C:\\\" strips to "C:\" and "\" stays "\".
  auto root = root_len(p);
  while (p.size() > root && is_sep(p.back())) p.remove_suffix(1);
  return p;
}

// The last component and what stands before it, "." components skipped.
std::optional<std::pair<std::string_view, std::string_view>> split_last(std::string_view p) {
  // Trailing separators and "." names are peeled off. "C:\a\b\" gives before "C:\a\" and name "b",
  // while "a\." gives before "" and name "a". A bare root, an empty path or a lone "." gives
  // nullopt.
  for (;;) {
    p = strip_trailing(p);
    auto root = root_len(p);
    if (p.size() <= root) return std::nullopt;
    std::size_t at = p.size();
    while (at > root && !is_sep(p[at - 1])) --at;
    auto name = p.substr(at);
    auto before = p.substr(0, at);
    if (name == ".") {
      if (before.empty()) return std::nullopt;
      p = before;
      continue;
    }
    return std::pair{before, name};
  }
}

}  // namespace

std::optional<std::string> file_name(std::string_view path) {
  auto split = split_last(path);
  // ".." names a step up rather than a file, so it has no file name.
  if (!split || split->second == "..") return std::nullopt;
  return std::string(split->second);
}

std::optional<std::string> extension(std::string_view path) {
  auto name = file_name(path);
  if (!name) return std::nullopt;
  auto dot = name->rfind('.');
  // A lone leading dot, as in ".npmrc", is not an extension. "a.tar.gz" gives "gz", and "a." gives
  // an extension that is present but empty.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

std::optional<std::string> file_stem(std::string_view path) {
  auto name = file_name(path);
  if (!name) return std::nullopt;
  auto dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name->substr(0, dot);
}

std::optional<std::string> parent(std::string_view path) {
  auto split = split_last(path);
  if (!split) return std::nullopt;
  auto before = split->first;
  // Separators left above the root are dropped. "C:\a\b" gives "C:\a", "C:\a" gives "C:\", and a
  // bare relative name gives an empty string, not nullopt.
  auto root = root_len(before);
  while (before.size() > root && is_sep(before.back())) before.remove_suffix(1);
  return std::string(before);
}

std::string join(std::string_view base, std::string_view rel) {
  // A rel with any root, including "\x" or "C:x", replaces base entirely. No separator is added
  // after a bare drive, so "C:" with "x" gives the drive-relative "C:x".
  if (root_len(rel) > 0 || base.empty()) return std::string(rel);
  std::string out(base);
  if (!is_sep(out.back()) && !(out.size() == 2 && is_drive(out))) out += '\\';
  out += rel;
  return out;
}

std::string join_on_drive(std::string_view base, std::string_view rel) {
  // Unlike join, a rel that starts with a separator keeps base's drive: "D:\tools" with
  // "\lib\x.js" gives "D:\lib\x.js".
  if (!rel.empty() && is_sep(rel[0]) && base.size() >= 2 && is_drive(base.substr(0, 2))) {
    return std::string(base.substr(0, 2)) + std::string(rel);
  }
  return join(base, rel);
}

bool is_absolute(std::string_view path) {
  if (path.size() >= 2 && is_sep(path[0]) && is_sep(path[1])) return true;
  return root_len(path) == 3;
}

std::string normalize(std::string_view path) {
  // Separators in the root become backslashes and the rest is rebuilt from its parts, so
  // "C:/a/./b/../c/" gives "C:\a\c". A ".." that has nothing to pop is dropped under a root but
  // kept on a relative path, so "../x" gives "..\x".
  auto root = root_len(path);
  std::string prefix(path.substr(0, root));
  for (auto& c : prefix) {
    if (c == '/') c = '\\';
  }
  std::vector<std::string_view> parts;
  std::size_t at = root;
  while (at <= path.size()) {
    auto end = path.find_first_of("\\/", at);
    if (end == std::string_view::npos) end = path.size();
    auto part = path.substr(at, end - at);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (root == 0) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = end + 1;
  }
  std::string out = prefix;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '\\';
    out += parts[i];
  }
  return out;
}

}  // namespace winpath

namespace {
constexpr std::string_view kAppIdentifier = "com.brelm.agent-desktop-client";
}  // namespace

std::optional<std::string> windows_app_dir(const platform::Environment& env) {
  // An unset or non-UTF-8 APPDATA gives no app folder, and every candidate built from that folder
  // is then skipped.
  auto appdata = unicode_var(env, "APPDATA");
  if (!appdata) return std::nullopt;
  return winpath::join(*appdata, kAppIdentifier);
}

namespace {

// BRELM_APP_RUNTIME_PATH as a Windows machine holds it: ';'-separated.
std::vector<std::string> windows_runtime_dirs(const platform::Environment& env) {
  auto raw = unicode_var(env, kRuntimePathVar);
  if (!raw) return {};
  // Split at ';' whatever the platform's own list separator is.
  return platform::split_path_list(*raw, {.separator = ';', .trim = true});
}

bool has_cmd_extension(std::string_view path) {
  auto ext = winpath::extension(path);
  return ext && platform::ascii_iequals(*ext, "cmd");
}

// The node becomes the program and the entry script its first argument, followed by the caller's
// args in order.
WindowsCommand build_result(const std::string& node, const std::string& entry, const std::vector<std::string>& args) {
  WindowsCommand r;
  r.program = node;
  r.args.reserve(args.size() + 1);
  r.args.push_back(entry);
  r.args.insert(r.args.end(), args.begin(), args.end());
  return r;
}

std::optional<std::string> find_node_exe(const platform::Environment& env, const platform::FileSystem& fs) {
  auto hit = find_node(NodeUse::windows_agent, {env, fs, {}});
  if (!hit) return std::nullopt;
  // Every source other than the three variables is logged as the APPDATA default.
  switch (hit->source) {
    case NodeSource::node_path_var: SPDLOG_INFO("[ZURA] Windows node 解析命中 BRELM_NODE_PATH: {}", hit->path); break;
    case NodeSource::node_exe_var: SPDLOG_INFO("[ZURA] Windows node 解析命中 BRELM_NODE_EXE: {}", hit->path); break;
    case NodeSource::runtime_dirs:
      SPDLOG_INFO("[ZURA] Windows node 解析命中 BRELM_APP_RUNTIME_PATH: {}", hit->path);
      break;
    default: SPDLOG_INFO("[ZURA] Windows node 解析命中 APPDATA 默认路径: {}", hit->path); break;
  }
  return hit->path;
}

std::optional<std::string> find_shim(const std::string& resolved, const platform::Environment& env,
                                     const platform::FileSystem& fs) {
  // A resolved path with any extension counts as a shim only if it is a .cmd, and in that case it
  // is returned without an existence check.
  if (winpath::extension(resolved)) {
    if (has_cmd_extension(resolved)) return resolved;
    return std::nullopt;
  }
  // Candidates are tried in order: the resolved name plus ".cmd", then the app folder's
  // node_modules\.bin, then each runtime directory. The first that exists wins.
  std::vector<std::string> candidates{resolved + ".cmd"};
  if (auto name = winpath::file_name(resolved)) {
    if (auto a = windows_app_dir(env)) {
      candidates.push_back(winpath::join(winpath::join(winpath::join(*a, "node_modules"), ".bin"), *name + ".cmd"));
    }
    for (auto& dir : windows_runtime_dirs(env)) candidates.push_back(winpath::join(dir, *name + ".cmd"));
  }
  for (auto& c : candidates) {
    if (fs.exists(c)) return c;
  }
  return std::nullopt;
}

std::optional<WindowsCommand> from_package_json(const std::string& command, const std::string& resolved,
                                                const std::vector<std::string>& args, const std::string& node,
                                                const platform::Environment& env, const platform::FileSystem& fs) {
  auto ext = winpath::extension(resolved);
  // Only an extensionless name or a .cmd shim can name a package: both "x.cmd" and "x" give the
  // package "x".
  if (ext && !platform::ascii_iequals(*ext, "cmd")) return std::nullopt;
  auto package = ext ? winpath::file_stem(resolved) : winpath::file_name(resolved);
  if (!package) return std::nullopt;

  std::vector<std::string> dirs;
  if (auto bin_dir = winpath::parent(resolved)) {
    auto bin_name = winpath::file_name(*bin_dir);
    // A shim inside a ".bin" folder points at a sibling package folder:
    // "...\node_modules\.bin\x.cmd" gives "...\node_modules\x", which is tried before the app
    // folder's node_modules\x.
    if (bin_name && platform::ascii_iequals(*bin_name, ".bin")) {
      if (auto root = winpath::parent(*bin_dir)) dirs.push_back(winpath::join(*root, *package));
    }
  }
  if (auto a = windows_app_dir(env)) dirs.push_back(winpath::join(winpath::join(*a, "node_modules"), *package));

  for (auto& dir : dirs) {
    if (!fs.exists(dir)) {
      SPDLOG_INFO("[ZURA] package 目录不存在，跳过: {}", dir);
      continue;
    }
    std::optional<std::string> entry;
    if (auto manifest = shared_types::read_package_manifest(fs, dir, platform::FileOrigin::User)) {
      if (auto rel = shared_types::package_entry(*manifest, *package)) {
        auto candidate = winpath::join(dir, *rel);
        // The manifest's bin entry must name a file that exists; otherwise the next folder is
        // tried.
        if (fs.exists(candidate)) entry = candidate;
      }
    }
    if (entry) {
      SPDLOG_INFO("[ZURA] package.json bin 解析成功: {} -> {}", *package, *entry);
      return build_result(node, *entry, args);
    }
    SPDLOG_INFO("[ZURA] package.json bin 解析失败: package={}, dir={}", *package, dir);
  }
  SPDLOG_WARN("[ZURA] Windows 命令解析失败，未找到可直连 node 的 JS 入口: command={}", command);
  return std::nullopt;
}

// Order matters here: "%dp0%" is tried before "%dp0", which it contains, so its closing "%" is not
// left in the path.
constexpr std::array<std::string_view, 3> kShimMarkers{"%~dp0", "%dp0%", "%dp0"};

std::optional<std::string_view> first_marker(std::string_view text) {
  for (auto m : kShimMarkers) {
    if (text.find(m) != std::string_view::npos) return m;
  }
  return std::nullopt;
}

// The path a whole shim line names: the text after its marker up to the earliest JavaScript
// extension, quotes removed, leading slashes dropped, below the shim's folder. Not checked.
std::optional<std::string> whole_line_candidate(std::string_view line, std::string_view marker, const std::string& base) {
  static constexpr std::array<std::string_view, 3> kEntryExtensions{".js", ".mjs", ".cjs"};
  std::string unquoted;
  std::copy_if(line.begin(), line.end(), std::back_inserter(unquoted), [](char c) { return c != '"'; });
  auto lower = platform::ascii_lower(unquoted);
  // The path ends at the earliest end among the extensions' first occurrences. These are found in
  // a lower-cased copy whose positions match the unquoted text, so the path keeps its case. The
  // line "%~dp0\node_modules\x\cli.js" %* ends after cli.js and gives base plus
  // node_modules\x\cli.js.
  std::optional<std::size_t> end;
  for (auto ext : kEntryExtensions) {
    auto at = lower.find(ext);
    if (at != std::string::npos) end = std::min(end.value_or(std::string::npos), at + ext.size());
  }
  auto marker_at = unquoted.find(marker);
  if (!end || marker_at == std::string::npos) return std::nullopt;
  auto start = marker_at + marker.size();
  if (*end <= start) return std::nullopt;
  std::string rel = unquoted.substr(start, *end - start);
  auto first = rel.find_first_not_of("\\/");
  if (first == std::string::npos) return std::nullopt;
  rel.erase(0, first);
  std::replace(rel.begin(), rel.end(), '/', '\\');
  return winpath::join(base, rel);
}

// The existing entry one shim line names (the agent launcher's reading).
std::optional<std::string> shim_line_entry(std::string_view line, const std::string& base, const platform::FileSystem& fs) {
  // This reading needs only a marker and an existing file, and it returns the path without
  // normalizing it.
  auto marker = first_marker(line);
  if (!marker) return std::nullopt;
  auto candidate = whole_line_candidate(line, *marker, base);
  if (!candidate || !fs.exists(*candidate)) return std::nullopt;
  return candidate;
}

// The service launcher's reading of one trimmed line: quoted pieces first, then the whole line.
std::optional<std::string> service_shim_line_entry(std::string_view t, const std::string& base,
                                                   const platform::FileSystem& fs) {
  // Lines that start with '@' or ':' are skipped, and so is any line that mentions neither "node"
  // nor ".js" in any case.
  if (t.empty() || t.front() == '@' || t.front() == ':') return std::nullopt;
  auto low = platform::ascii_lower(t);
  if (low.find("node") == std::string::npos && low.find(".js") == std::string::npos) return std::nullopt;
  auto marker = first_marker(t);
  if (!marker) return std::nullopt;

  std::size_t at = 0;
  // Pieces alternate between text outside and inside double quotes. Each piece that holds the
  // line's marker and a script extension, matched case-sensitively here, is tried before the whole
  // line.
  for (;;) {
    auto quote = t.find('"', at);
    auto piece = t.substr(at, quote == std::string_view::npos ? std::string_view::npos : quote - at);
    const bool scripted = piece.find(".js") != std::string_view::npos || piece.find(".mjs") != std::string_view::npos ||
                          piece.find(".cjs") != std::string_view::npos;
    if (!platform::trim(piece).empty() && piece.find(*marker) != std::string_view::npos && scripted) {
      if (auto own = first_marker(piece)) {
        std::string rel(piece);
        // Every occurrence of the piece's own first marker is erased and the rest is joined with
        // join_on_drive, so a rest that starts with a separator keeps only base's drive.
        for (auto pos = rel.find(*own); pos != std::string::npos; pos = rel.find(*own, pos)) rel.erase(pos, own->size());
        auto candidate = winpath::join_on_drive(base, rel);
        if (fs.exists(candidate)) return winpath::normalize(candidate);
      }
    }
    if (quote == std::string_view::npos) break;
    at = quote + 1;
  }

  // When no piece matches, the whole line is read as the agent reading does, but the hit is
  // normalized.
  auto candidate = whole_line_candidate(t, *marker, base);
  if (candidate && fs.exists(*candidate)) return winpath::normalize(*candidate);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> find_windows_executable(std::string_view command, const platform::Environment& env,
                                                   const platform::FileSystem& fs) {
  if (command.empty()) return std::nullopt;
  std::vector<std::string> names;
  if (winpath::extension(command)) {
    names.emplace_back(command);
  } else {
    // Without an extension, each PATHEXT entry is appended in order with duplicates removed; the
    // default list is used when the variable is unset or not UTF-8.
    auto pathext = unicode_var(env, "PATHEXT").value_or(".COM;.EXE;.BAT;.CMD");
    for (auto& ext : platform::split_path_list(pathext, {.separator = ';', .trim = true, .dedupe = true})) {
      names.push_back(std::string(command) + ext);
    }
  }
  // A separator or a colon means the caller gave a location, so the names are checked only as
  // given and PATH is not searched.
  const bool has_dir = std::any_of(command.begin(), command.end(), [](char c) { return c == '\\' || c == '/' || c == ':'; });
  if (has_dir) {
    for (auto& n : names) {
      if (fs.is_file(n)) return n;
    }
    return std::nullopt;
  }
  // Directories are searched in PATH order, and within each directory the names are tried in
  // PATHEXT order.
  for (auto& dir : platform::split_path_list(unicode_var(env, "PATH").value_or(""), {.separator = ';', .trim = true})) {
    for (auto& n : names) {
      auto candidate = winpath::join(dir, n);
      if (fs.is_file(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

namespace {

// The first line of the shim that names an existing entry, as `line_entry` reads a line; `tag`
// marks whose lookup the debug lines belong to.
template <class LineEntry>
std::optional<std::string> scan_cmd_shim(const std::string& shim_path, const platform::FileSystem& fs,
                                         std::string_view tag, LineEntry line_entry) {
  // A shim that cannot be read yields nothing, and the error goes only to the debug log.
  auto text = fs.read_text(shim_path);
  if (!text) {
    SPDLOG_DEBUG("{} cmd shim 读取失败: {} ({})", tag, shim_path, text.error().message);
    return std::nullopt;
  }
  auto base = winpath::parent(shim_path);
  if (!base) return std::nullopt;

  const std::string_view all = *text;
  std::size_t pos = 0;
  for (;;) {
    auto nl = all.find('\n', pos);
    auto raw = all.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // Lines are split on '\n', stripped of a trailing '\r' and trimmed, so CRLF and LF shims read
    // alike; the first line whose reader returns an entry wins.
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (auto entry = line_entry(platform::trim(raw), *base, fs)) {
      SPDLOG_DEBUG("{} cmd shim 解析命中入口: {} -> {}", tag, shim_path, *entry);
      return entry;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  SPDLOG_DEBUG("{} cmd shim 未解析到入口: {}", tag, shim_path);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> parse_cmd_shim(const std::string& shim_path, const platform::FileSystem& fs) {
  return scan_cmd_shim(shim_path, fs, "[ZURA]", shim_line_entry);
}

std::optional<std::string> parse_service_cmd_shim(const std::string& shim_path, const platform::FileSystem& fs) {
  return scan_cmd_shim(shim_path, fs, "[Service]", service_shim_line_entry);
}

std::optional<WindowsCommand> resolve_windows_command(const std::string& command, const std::vector<std::string>& args,
                                                      const platform::Environment& env, const platform::FileSystem& fs) {
  // A command that cannot be resolved is kept as given, so the shim and package lookups still work
  // from the bare name.
  auto resolved = find_windows_executable(command, env, fs).value_or(command);
  SPDLOG_INFO("[ZURA] Windows 命令解析开始: input={}, resolved={}", command, resolved);
  auto shim = find_shim(resolved, env, fs);

  // The shim is looked up before node, but a missing node fails the whole conversion even when a
  // shim was found.
  auto node = find_node_exe(env, fs);
  if (!node) {
    SPDLOG_WARN(
        "[ZURA] Windows node 解析失败: BRELM_NODE_PATH、BRELM_NODE_EXE、BRELM_APP_RUNTIME_PATH 和 APPDATA "
        "默认路径均未命中");
    return std::nullopt;
  }
  SPDLOG_INFO("[ZURA] Windows node.exe 已找到: {}", *node);

  if (!shim) {
    SPDLOG_INFO("[ZURA] 未找到 cmd shim，转 package.json bin 解析: command={}", command);
  } else {
    SPDLOG_INFO("[ZURA] 找到 cmd shim: {}", *shim);
    if (auto entry = parse_cmd_shim(*shim, fs)) {
      SPDLOG_INFO("[ZURA] cmd shim 解析成功: {} -> {}", *shim, *entry);
      return build_result(*node, *entry, args);
    }
    SPDLOG_INFO("[ZURA] cmd shim 存在但未解析到 JS 入口，转 package.json bin 解析: {}", *shim);
  }
  return from_package_json(command, resolved, args, *node, env, fs);
}

std::pair<std::string, std::vector<std::string>> prepare_windows_command(std::string command,
                                                                         std::vector<std::string> args,
                                                                         const platform::Environment& env,
                                                                         const platform::FileSystem& fs) {
  // convert reads the current args by reference and, on success, replaces both command and args;
  // on failure it changes neither.
  auto convert = [&](const std::string& from) -> bool {
    if (auto r = resolve_windows_command(from, args, env, fs)) {
      SPDLOG_INFO("[ZURA] ✅ 转换成功: {} + {}", r->program, shared_types::debug_string(r->args));
      command = std::move(r->program);
      args = std::move(r->args);
      return true;
    }
    return false;
  };

  auto ext = winpath::extension(command);
  // A command with an extension is never looked up on PATH: .exe and other forms run as given, and
  // only .cmd or .bat are converted.
  if (ext) {
    auto lower = platform::ascii_lower(*ext);
    if (lower == "exe") {
      SPDLOG_INFO("[ZURA] ✅ Windows 检测到原生 .exe: {} - 不会弹窗", command);
    } else if (lower == "cmd" || lower == "bat") {
      SPDLOG_INFO("[ZURA] 🔍 Windows 检测到 .cmd/.bat: {}", command);
      SPDLOG_INFO("[ZURA] 🔄 正在转换为 node.exe + JS 形式...");
      const std::string original = command;
      if (!convert(original)) {
        SPDLOG_WARN("[ZURA] ⚠️ 转换失败，将直接运行原命令 (可能会弹窗): {}", original);
      }
    } else {
      SPDLOG_INFO("[ZURA] ℹ️ Windows 检测到其他格式 .{}: {} - 尝试直接运行", lower, command);
    }
    return {std::move(command), std::move(args)};
  }

  SPDLOG_INFO("[ZURA] 🔍 Windows 检测到无扩展名命令: {}", command);
  auto found = find_windows_executable(command, env, fs);
  if (!found) {
    SPDLOG_WARN("[ZURA] ⚠️ 无法解析命令路径: {}", command);
    return {std::move(command), std::move(args)};
  }
  SPDLOG_INFO("[ZURA] 🔄 已解析为: {}", *found);
  auto found_ext = winpath::extension(*found);
  auto lower = found_ext ? platform::ascii_lower(*found_ext) : std::string();
  if (found_ext && lower == "exe") {
    SPDLOG_INFO("[ZURA] ✅ 解析后是原生 .exe - 不会弹窗");
    command = *found;
  } else if (found_ext && (lower == "cmd" || lower == "bat")) {
    SPDLOG_INFO("[ZURA] 🔍 解析后发现是 .cmd/.bat，正在转换...");
    if (!convert(*found)) SPDLOG_WARN("[ZURA] ⚠️ 转换失败");
  } else {
    SPDLOG_INFO("[ZURA] ℹ️ 解析后无扩展名或其他格式，将直接运行");
    command = *found;
  }
  return {std::move(command), std::move(args)};
}

}  // namespace brelm::agent_abstraction
