#include <brelm_agent_core/services/process_helpers.hpp>

#include <brelm_agent_core/services/executable_lookup.hpp>
#include <brelm_agent_core/services/launch_plan.hpp>

#include <platform/own_file.hpp>
#include <platform/folders.hpp>
#include <platform/log_target.hpp>
#include <platform/port_probe.hpp>
#include <platform/text.hpp>
#include <shared_types/masked_lines.hpp>
#include <shared_types/masking.hpp>

#include <boost/asio/error.hpp>

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <iterator>
#include <map>
#include <mutex>

namespace brelm::brelm_agent_core::services {

namespace asio = boost::asio;

namespace {

std::string_view stream_name(OutputStream which) { return which == OutputStream::Stdout ? "stdout" : "stderr"; }

// One line of a child's output on its way to the log, from its first piece to its end: the head
// that may be logged (masked, not yet escaped) and how much of the line is left out.
struct LineInProgress {
  std::string head;
  std::size_t left_out = 0;  // bytes of the line's text not in `head`
  bool full = false;         // the head is as long as it may get: the rest is only counted
  bool skipped = false;      // the budget was closed when the line began: all of it is only counted
  std::size_t skipped_bytes = 0;

  bool begun() const { return !head.empty() || left_out > 0 || full; }
  void take(std::string_view piece) {
    // Escaping never makes a text shorter: more than kMaxLoggedLine bytes can never all be shown.
    // One byte beyond it tells a line that goes on from one that ends there.
    const std::size_t room = full ? 0 : kMaxLoggedLine + 1 - head.size();
    head.append(piece.substr(0, std::min(room, piece.size())));
    if (piece.size() > room) {
      full = true;
      left_out += piece.size() - std::min(room, piece.size());
    }
  }
};

// The longest head of `text` (at a character) whose escaped form fits in `max` bytes, escaped, and
// how many bytes of `text` it holds. Each character is escaped on its own, as in the whole text.
std::pair<std::string, std::size_t> escaped_head(std::string_view text, std::size_t max) {
  std::string whole = platform::escape_line_for_log(text);
  if (whole.size() <= max) return {std::move(whole), text.size()};
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t next = at + 1;
    while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
    const std::string one = platform::escape_line_for_log(text.substr(at, next - at));
    if (out.size() + one.size() > max) break;
    out += one;
    at = next;
  }
  return {std::move(out), at};
}

// The end of a line: its head escaped (and cut to kMaxLoggedLine with how much was left out), when
// its budget admits it.
void log_line(spdlog::logger& log, std::string_view label, OutputStream which, LineInProgress& line,
              OutputBudget* budget) {
  LineInProgress done = std::exchange(line, LineInProgress{});
  if (done.skipped) {
    if (budget) budget->left_out(done.skipped_bytes + done.left_out + done.head.size());
    return;
  }
  std::string_view text = done.head;
  if (!done.full) {
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    while (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  }
  if (text.empty() && done.left_out == 0) return;
  auto [shown, kept] = escaped_head(text, kMaxLoggedLine);
  const std::size_t left_out = done.left_out + (text.size() - kept);
  if (left_out > 0) shown += fmt::format("…（本行另有 {} 字节未写入日志）", left_out);
  if (budget && !budget->admit(shown.size(), output_line_head_bytes(label, which))) return;
  if (which == OutputStream::Stdout) {
    SPDLOG_LOGGER_INFO(&log, "[{} stdout] {}", label, shown);
  } else {
    SPDLOG_LOGGER_WARN(&log, "[{} stderr] {}", label, shown);
  }
}

// The folders and, where a link leads elsewhere, their real forms too: scripts found through a
// link run under their real path (a home reached through a link).
std::vector<std::filesystem::path> with_real_forms(std::vector<std::filesystem::path> roots) {
  const auto given = roots.size();
  for (std::size_t i = 0; i < given; ++i) {
    std::error_code ec;
    auto real = std::filesystem::weakly_canonical(roots[i], ec);
    if (!ec && real != roots[i] && std::find(roots.begin(), roots.end(), real) == roots.end()) {
      roots.push_back(std::move(real));
    }
  }
  return roots;
}

std::string_view final_component(std::string_view program) {
  std::string_view p = program;
  while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
  auto sep = p.find_last_of("/\\");
  auto comp = sep == std::string_view::npos ? p : p.substr(sep + 1);
  if (comp.empty() || comp == "..") return program;
  return comp;
}

}  // namespace

std::string format_command_line(const std::vector<std::string>& args) {
  if (args.empty()) return "<none>";
  std::string out;
  const auto masked = shared_types::mask_args(args);
  for (std::size_t i = 0; i < masked.size(); ++i) {
    if (i) out += ' ';
    const auto& arg = masked[i];
    if (arg.find(' ') != std::string::npos) {
      out += '"';
      out += arg;
      out += '"';
    } else {
      out += arg;
    }
  }
  return out;
}

std::size_t output_line_head_bytes(std::string_view label, OutputStream which) {
  // "2026-01-02T03:04:05.123456Z warning <target>: ": the time, the longest level, the separators.
  constexpr std::size_t kStampAndLevel = 27 + 1 + 7 + 1;
  return kStampAndLevel + kServiceLogTarget.size() + 2 + fmt::formatted_size("[{} {}] ", label, stream_name(which));
}

OutputBudget::OutputBudget(std::string label, std::size_t bytes, Clock::duration window)
    : label_(std::move(label)), bytes_(bytes), window_(window), window_start_(Clock::now()) {}

void OutputBudget::report_locked() {
  if (left_lines_ == 0) return;
  SPDLOG_LOGGER_WARN(log(), "[{}] 输出过多：{} 行（{} 字节）未写入日志", label_, left_lines_, left_bytes_);
  left_lines_ = 0;
  left_bytes_ = 0;
}

void OutputBudget::roll_locked(Clock::time_point now) {
  if (now - window_start_ < window_) return;
  report_locked();
  window_start_ = now;
  used_ = 0;
  exhausted_ = false;
}

bool OutputBudget::admit(std::size_t bytes, std::size_t head) {
  std::lock_guard lock(mu_);
  roll_locked(Clock::now());
  if (!exhausted_ && used_ + bytes + head <= bytes_) {
    used_ += bytes + head;
    return true;
  }
  if (!exhausted_) {
    exhausted_ = true;
    SPDLOG_LOGGER_WARN(log(), "[{}] 输出过多：超过每 {} 秒 {} 字节的日志额度，其余输出暂不写入日志", label_,
                       std::chrono::duration_cast<std::chrono::seconds>(window_).count(), bytes_);
  }
  ++left_lines_;
  left_bytes_ += bytes;
  return false;
}

bool OutputBudget::open() {
  std::lock_guard lock(mu_);
  roll_locked(Clock::now());
  return !exhausted_;
}

void OutputBudget::left_out(std::size_t bytes) {
  std::lock_guard lock(mu_);
  ++left_lines_;
  left_bytes_ += bytes;
}

void OutputBudget::reader_started() {
  std::lock_guard lock(mu_);
  ++readers_;
}

void OutputBudget::reader_ended() {
  std::lock_guard lock(mu_);
  if (readers_ > 0) --readers_;
  if (readers_ == 0) report_locked();
}

asio::awaitable<void> copy_output_lines(std::string label, asio::posix::stream_descriptor stream,
                                        OutputStream which, platform::CancellationToken token,
                                        std::vector<std::string> secrets, std::shared_ptr<OutputBudget> budget) {
  auto log = platform::target_logger(kServiceLogTarget);
  shared_types::MaskedLineOptions options;
  options.max_line = kMaxOutputLine;
  // What the child prints may hold secrets of its own (URL credentials, headers, flag values) and
  // the ones it was given, printed bare; a line is masked whole before it is cut for length.
  options.secrets = std::move(secrets);
  options.on_error = [log, label, which](const boost::system::error_code& ec) {
    if (which == OutputStream::Stdout) {
      SPDLOG_LOGGER_DEBUG(log, "[{} stdout] read error: {}", label, ec.message());
    } else {
      SPDLOG_LOGGER_DEBUG(log, "[{} stderr] read error: {}", label, ec.message());
    }
  };
  // The pieces of one line gather here until its end; the reader calls these one after another.
  auto line = std::make_shared<LineInProgress>();
  // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
  std::function<void(std::string_view)> on_line = [line](std::string_view text) { line->take(text); };
  options.on_line_end = [log, label, which, budget, line](std::size_t dropped) {
    line->left_out += dropped;
    log_line(*log, label, which, *line, budget.get());
  };
  // Past its head a line is only counted, and so is everything past the budget: a flooding
  // program costs no masking.
  options.wanted = [line, budget] {
    if (line->full || line->skipped) return false;
    return line->begun() || !budget || budget->open();
  };
  options.on_skipped = [line](std::size_t bytes) {
    if (line->begun()) {
      line->left_out += bytes;
    } else {
      line->skipped = true;
      line->skipped_bytes += bytes;
    }
  };
  co_await shared_types::read_masked_lines(std::move(stream), std::move(token), std::move(on_line),
                                           std::move(options));
  if (budget) budget->reader_ended();
}

void spawn_output_readers(platform::TaskOwner& owner, std::string label,
                          std::optional<asio::posix::stream_descriptor> out,
                          std::optional<asio::posix::stream_descriptor> err, std::vector<std::string> secrets,
                          std::shared_ptr<OutputBudget> budget) {
  // Both readers are counted before either runs: the report waits for the end of the last.
  if (budget) {
    if (out) budget->reader_started();
    if (err) budget->reader_started();
  }
  if (out) owner.spawn(copy_output_lines(label, std::move(*out), OutputStream::Stdout, {}, secrets, budget));
  if (err) owner.spawn(copy_output_lines(label, std::move(*err), OutputStream::Stderr, {}, secrets, budget));
}

std::filesystem::path file_server_pid_file(const platform::Environment& env) {
  return platform::runtime_dir(env) / "brelm-file-server" / "server.pid";
}

void PidFileNotes::pass_over(const std::filesystem::path& file, std::string_view why) {
  std::lock_guard lock(mu_);
  auto& last = told_[file];
  if (last == why) return;
  last = why;
  SPDLOG_LOGGER_WARN(log(), "[FileServer] PID 文件不可用，已跳过: {}: {}", platform::escape_for_log(file.string()), why);
}

void PidFileNotes::usable(const std::filesystem::path& file) {
  std::lock_guard lock(mu_);
  told_.erase(file);
}

std::optional<std::uint32_t> read_pid_file(const std::filesystem::path& file, PidFileNotes& notes) {
  const auto pass_over = [&](std::string_view why) -> std::optional<std::uint32_t> {
    notes.pass_over(file, why);
    return std::nullopt;
  };
  const auto usable = [&] { notes.usable(file); };
  // The folder may lie in /tmp: another user could have made it, or put a link or a FIFO where
  // the file should be. Only our own closed folder and a regular file of ours count; the file is
  // opened without following a link and without waiting for a writer. No folder, no file: the
  // file server never ran, and there is nothing to say.
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(file.parent_path(), ec))) {
    usable();
    return std::nullopt;
  }
  if (auto dir = platform::check_private_dir(file.parent_path()); !dir) return pass_over(dir.error().message);
  auto read = platform::read_own_file(file, 64 * 1024);
  if (!read) return pass_over(read.error().reason);
  if (!*read) {
    usable();
    return std::nullopt;
  }
  const std::string& text = **read;
  auto doc = nlohmann::json::parse(text, nullptr, false);
  constexpr std::string_view kNotAPid = "内容不是 {\"pid\": 进程号}";
  if (!doc.is_object()) return pass_over(kNotAPid);
  auto it = doc.find("pid");
  if (it == doc.end() || !it->is_number_unsigned()) return pass_over(kNotAPid);
  auto pid = it->get<std::uint64_t>();
  if (pid == 0 || pid > 0x7fffffff) return pass_over(kNotAPid);
  usable();
  return static_cast<std::uint32_t>(pid);
}

std::optional<std::uint32_t> read_file_server_pid(const platform::Environment& env, PidFileNotes& notes) {
  // The runtime folder is /tmp/brelm-agent-<uid> without XDG_RUNTIME_DIR: a folder of another
  // user's with that name is never trusted.
  if (!platform::check_private_dir(platform::runtime_dir(env))) return std::nullopt;
  return read_pid_file(file_server_pid_file(env), notes);
}

bool is_unsafe_file_server_launch(std::string_view program) {
  auto comp = platform::ascii_lower(final_component(program));
  std::string ext;
  if (comp != "..") {
    auto dot = comp.find_last_of('.');
    if (dot != std::string::npos && dot != 0) ext = comp.substr(dot + 1);
  }
  if (comp == "cmd.exe" || comp == "cmd" || ext == "cmd") return true;
  // Without an extension the name is the Windows npm shell shim; here it is the companion
  // executable itself (or npm's link to a node script), started without any interpreter.
  if (comp == "brelm-file-server.cmd") return true;
  // The POSIX command interpreters and shell scripts are this system's form of the same chain.
  for (std::string_view shell : {"sh", "bash", "dash", "zsh", "ksh"}) {
    if (comp == shell) return true;
  }
  return ext == "sh";
}

bool is_port_available(std::uint16_t port) { return platform::is_port_available(port); }

std::vector<std::filesystem::path> own_package_roots(const platform::Environment& env,
                                                     const std::filesystem::path& exe_dir, std::string_view base_name) {
  namespace fs = std::filesystem;
  const LaunchContext ctx{env, nullptr, exe_dir};
  std::vector<fs::path> roots = launch_package_roots(base_name, ctx);
  if (!exe_dir.empty()) roots.push_back(exe_dir.lexically_normal());
  return with_real_forms(std::move(roots));
}

std::vector<std::filesystem::path> npx_package_roots(const platform::Environment& env) {
  namespace fs = std::filesystem;
  // npm's cache: npm_config_cache in any spelling, else ~/.npm.
  fs::path cache = platform::home_dir(env) / ".npm";
  for (const auto& [name, value] : env.vars()) {
    std::string key = platform::ascii_lower(name);
    std::replace(key.begin(), key.end(), '-', '_');
    if (key == "npm_config_cache" && !value.empty() && fs::path(value).is_absolute()) cache = value;
  }
  std::vector<fs::path> roots;
  std::error_code ec;
  for (fs::directory_iterator it(cache / "_npx", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) roots.push_back((it->path() / "node_modules").lexically_normal());
  }
  return with_real_forms(std::move(roots));
}

std::optional<std::string> service_program_identity(const platform::ProcessEntry& entry, std::string_view base_name,
                                                    const std::vector<std::filesystem::path>& own_roots) {
  if (base_name.empty()) return std::nullopt;
  const bool interpreter =
      platform::is_script_interpreter(entry.exe_name) ||
      (!entry.argv.empty() && platform::is_script_interpreter(std::filesystem::path(entry.argv[0]).filename().string()));
  if (!interpreter) {
    const std::string suffixed = std::string(base_name) + std::string(kTargetSuffix);
    for (const std::string& name : {std::string(base_name), suffixed}) {
      if (platform::runs_program(entry, name)) return name;
    }
    return std::nullopt;
  }
  // An interpreter counts only with a script inside one of the program's own package folders: a
  // user's script elsewhere is never taken for a service, whatever its folder or file is named.
  auto script = platform::interpreted_script(entry);
  if (!script) return std::nullopt;
  const std::filesystem::path path = std::filesystem::path(*script).lexically_normal();
  if (!path.is_absolute()) return std::nullopt;
  const auto packages = known_launch_packages(base_name);
  const auto is_package = [&](const std::filesystem::path& p) {
    return std::find(packages.begin(), packages.end(), p.string()) != packages.end();
  };
  for (const auto& root : own_roots) {
    const auto rel = path.lexically_relative(root);
    if (rel.empty() || *rel.begin() == ".." || *rel.begin() == ".") continue;
    // A package's folder, or its link in the folder's .bin (<root>/.bin/<package>).
    const bool in_bin = *rel.begin() == ".bin" && std::distance(rel.begin(), rel.end()) == 2 &&
                        (rel.filename().string() == base_name || is_package(rel.filename()));
    if (!in_bin && !is_package(*rel.begin())) continue;
    auto name = path.filename();
    for (std::string_view ext : {".js", ".mjs", ".cjs"}) {
      if (name.extension() == ext) return name.stem().string();
    }
    return name.string();
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint32_t>> find_processes_by_name(std::string_view name,
                                                                 const platform::ProcessTable& table,
                                                                 const std::vector<std::filesystem::path>& own_roots) {
  std::vector<std::uint32_t> pids;
  for (const auto& entry : table.own_processes()) {
    if (service_program_identity(entry, name, own_roots)) pids.push_back(entry.pid);
  }
  if (pids.empty()) return std::nullopt;
  return pids;
}

asio::awaitable<std::optional<std::vector<std::uint32_t>>> find_processes_by_name_async(
    std::string name, std::shared_ptr<const platform::ProcessTable> table, std::vector<std::filesystem::path> own_roots,
    platform::BlockingPool& pool) {
  // Named, not temporaries inside the co_await: g++ 12 destroys such temporaries twice.
  auto scan = [name = std::move(name), table = std::move(table), roots = std::move(own_roots)] {
    return find_processes_by_name(name, *table, roots);
  };
  auto work = pool.run(std::move(scan));
  co_return co_await std::move(work);
}

asio::awaitable<bool> is_process_running_async(std::string name, std::shared_ptr<const platform::ProcessTable> table,
                                               std::vector<std::filesystem::path> own_roots,
                                               platform::BlockingPool& pool) {
  auto lookup = find_processes_by_name_async(std::move(name), std::move(table), std::move(own_roots), pool);
  auto found = co_await std::move(lookup);
  co_return found.has_value();
}

}  // namespace brelm::brelm_agent_core::services
