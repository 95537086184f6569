#include <brelm_agent_core/services/process_helpers.hpp>

#include <brelm_agent_core/services/executable_lookup.hpp>
#include <brelm_agent_core/services/launch_plan.hpp>

#include <platform/folders.hpp>
#include <platform/line_reader.hpp>
#include <platform/log_target.hpp>
#include <platform/port_probe.hpp>
#include <platform/text.hpp>
#include <shared_types/masking.hpp>

#include <boost/asio/error.hpp>

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>

namespace brelm::brelm_agent_core::services {

namespace asio = boost::asio;

namespace {

void log_line(spdlog::logger& log, std::string_view label, OutputStream which, std::string_view line,
              const std::vector<std::string>& secrets) {
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return;
  auto text = platform::decode_utf8_lossy(line);
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    const auto mask = shared_types::mask_secret(secret);
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + mask.size())) {
      text.replace(at, secret.size(), mask);
    }
  }
  // What the child prints may hold secrets of its own: URL credentials, headers, flag values.
  text = shared_types::mask_text(text);
  if (which == OutputStream::Stdout) {
    SPDLOG_LOGGER_INFO(&log, "[{} stdout] {}", label, text);
  } else {
    SPDLOG_LOGGER_WARN(&log, "[{} stderr] {}", label, text);
  }
}

std::string_view final_component(std::string_view program) {
  std::string_view p = program;
  while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
  auto sep = p.find_last_of("/\\");
  auto comp = sep == std::string_view::npos ? p : p.substr(sep + 1);
  if (comp.empty() || comp == "..") return program;
  return comp;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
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

asio::awaitable<void> copy_output_lines(std::string label, asio::posix::stream_descriptor stream,
                                        OutputStream which, platform::CancellationToken token,
                                        std::vector<std::string> secrets) {
  auto log = platform::target_logger(kServiceLogTarget);
  platform::LineReaderOptions options;
  options.max_line = kMaxOutputLine;
  options.on_error = [log, label, which](const boost::system::error_code& ec) {
    if (which == OutputStream::Stdout) {
      SPDLOG_LOGGER_DEBUG(log, "[{} stdout] read error: {}", label, ec.message());
    } else {
      SPDLOG_LOGGER_DEBUG(log, "[{} stderr] read error: {}", label, ec.message());
    }
  };
  // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
  platform::LineFn on_line = [log, label, which, secrets = std::move(secrets)](std::string_view line) {
    log_line(*log, label, which, line, secrets);
  };
  co_await platform::read_lines(std::move(stream), std::move(token), std::move(on_line), std::move(options));
}

void spawn_output_readers(platform::TaskOwner& owner, std::string label,
                          std::optional<asio::posix::stream_descriptor> out,
                          std::optional<asio::posix::stream_descriptor> err, std::vector<std::string> secrets) {
  if (out) owner.spawn(copy_output_lines(label, std::move(*out), OutputStream::Stdout, {}, secrets));
  if (err) owner.spawn(copy_output_lines(label, std::move(*err), OutputStream::Stderr, {}, secrets));
}

std::filesystem::path file_server_pid_file(const platform::Environment& env) {
  return platform::runtime_dir(env) / "brelm-file-server" / "server.pid";
}

std::optional<std::uint32_t> read_pid_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  text.resize(64 * 1024);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("pid");
  if (it == doc.end() || !it->is_number_unsigned()) return std::nullopt;
  auto pid = it->get<std::uint64_t>();
  if (pid == 0 || pid > 0x7fffffff) return std::nullopt;
  return static_cast<std::uint32_t>(pid);
}

bool end_pid_file_process(const std::filesystem::path& file, std::string_view program,
                          const platform::ProcessTable& table, int grace_ms) {
  auto pid = read_pid_file(file);
  return pid && table.terminate_program(*pid, program, grace_ms);
}

bool is_unsafe_file_server_launch(std::string_view program) {
  auto comp = ascii_lower(final_component(program));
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

std::optional<std::string> service_program_identity(const platform::ProcessEntry& entry, std::string_view base_name) {
  if (base_name.empty()) return std::nullopt;
  const std::string suffixed = std::string(base_name) + std::string(kTargetSuffix);
  for (const std::string& name : {std::string(base_name), suffixed}) {
    if (platform::runs_program(entry, name)) return name;
  }
  auto script = platform::interpreted_script(entry);
  if (!script) return std::nullopt;
  const std::filesystem::path path(*script);
  const auto packages = known_launch_packages(base_name);
  for (auto it = path.begin(); it != path.end(); ++it) {
    if (std::next(it) == path.end()) break;  // the script itself is no folder
    if (std::find(packages.begin(), packages.end(), it->string()) == packages.end()) continue;
    auto name = path.filename();
    for (std::string_view ext : {".js", ".mjs", ".cjs"}) {
      if (name.extension() == ext) return name.stem().string();
    }
    return name.string();
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint32_t>> find_processes_by_name(std::string_view name,
                                                                 const platform::ProcessTable& table) {
  std::vector<std::uint32_t> pids;
  for (const auto& entry : table.own_processes()) {
    if (service_program_identity(entry, name)) pids.push_back(entry.pid);
  }
  if (pids.empty()) return std::nullopt;
  return pids;
}

bool is_process_running(std::string_view name, const platform::ProcessTable& table) {
  return find_processes_by_name(name, table).has_value();
}

asio::awaitable<std::optional<std::vector<std::uint32_t>>> find_processes_by_name_async(
    std::string name, std::shared_ptr<const platform::ProcessTable> table, platform::BlockingPool& pool) {
  // Named, not temporaries inside the co_await: g++ 12 destroys such temporaries twice.
  auto scan = [name = std::move(name), table = std::move(table)] { return find_processes_by_name(name, *table); };
  auto work = pool.run(std::move(scan));
  co_return co_await std::move(work);
}

asio::awaitable<bool> is_process_running_async(std::string name, std::shared_ptr<const platform::ProcessTable> table,
                                               platform::BlockingPool& pool) {
  auto lookup = find_processes_by_name_async(std::move(name), std::move(table), pool);
  auto found = co_await std::move(lookup);
  co_return found.has_value();
}

}  // namespace brelm::brelm_agent_core::services
