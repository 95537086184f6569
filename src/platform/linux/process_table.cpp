#include <platform/process_table.hpp>
#include <platform/own_file.hpp>
#include <platform/text.hpp>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <algorithm>
#include <vector>
#include <set>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brelm::platform {

namespace {

std::optional<std::uint32_t> parse_pid(std::string_view text) {
  std::uint32_t pid = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || p != text.data() + text.size() || pid == 0) return std::nullopt;
  return pid;
}

// The NUL-separated strings of a /proc file (cmdline, environ), read with read(2): a process
// that ends meanwhile reads as what was read so far. At most 8 MiB, far above what exec accepts.
std::vector<std::string> read_proc_strings(const std::string& path) {
  std::vector<std::string> out;
  const OwnFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return out;
  constexpr std::size_t kLimit = 8 << 20;
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kLimit) break;
  }
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    out.emplace_back(text, start, end - start);
    start = end + 1;
  }
  return out;
}

std::optional<ProcessEntry> read_entry(std::uint32_t pid) {
  if (pid == static_cast<std::uint32_t>(::getpid())) return std::nullopt;
  const std::string dir = "/proc/" + std::to_string(pid);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return std::nullopt;

  ProcessEntry e;
  e.pid = pid;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink(dir + "/exe", ec);
  if (!ec) {
    std::string text = exe.string();
    // A replaced or removed binary reads as "<path> (deleted)".
    constexpr std::string_view kDeleted = " (deleted)";
    if (text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
    e.exe_name = std::string(final_component(text));
  }
  e.argv = read_proc_strings(dir + "/cmdline");
  if (e.exe_name.empty() && e.argv.empty()) return std::nullopt;  // kernel thread or gone
  return e;
}

// Called through syscall(2): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

class LinuxProcessTable final : public ProcessTable {
 public:
  std::vector<ProcessEntry> own_processes() const override {
    std::vector<ProcessEntry> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      auto pid = parse_pid(it->path().filename().string());
      if (!pid) continue;
      if (auto e = read_entry(*pid)) out.push_back(std::move(*e));
    }
    return out;
  }

  std::optional<ProcessEntry> own_process(std::uint32_t pid) const override { return read_entry(pid); }

  bool terminate_program(std::uint32_t pid, std::string_view program, int grace_ms) const override {
    auto id = static_cast<pid_t>(pid);
    if (id <= 0 || id == ::getpid()) return false;
    const OwnFd fd(open_pidfd(id));
    if (fd.get() < 0) return false;
    bool ended = false;
    // The handle pins this process: checked now, it cannot become another one before the signal.
    if (auto e = read_entry(pid); e && runs_program(*e, program)) {
      if (send_signal(fd.get(), SIGTERM) == 0) {
        ended = wait_gone(fd.get(), grace_ms);
        if (!ended && send_signal(fd.get(), SIGKILL) == 0) ended = wait_gone(fd.get(), 2000);
      }
    }
    return ended;
  }

 private:
  // A pidfd turns readable when its process has ended, whoever its parent is.
  static bool wait_gone(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    int rc;
    do {
      rc = ::poll(&p, 1, ms);
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
  }
};

// Whether the environment of `pid` (as it was at its exec) holds `entry` as one whole variable.
bool environment_holds(std::uint32_t pid, std::string_view entry) {
  const auto vars = read_proc_strings("/proc/" + std::to_string(pid) + "/environ");
  return std::ranges::find(vars, entry) != vars.end();
}

}  // namespace

std::size_t kill_processes_with_environment(std::string_view entry, std::chrono::milliseconds bound) {
  if (entry.empty()) return 0;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  const auto self = static_cast<std::uint32_t>(::getpid());
  std::set<std::uint32_t> ended;
  for (;;) {
    bool found = false;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      auto pid = parse_pid(it->path().filename().string());
      if (!pid || *pid == self) continue;
      struct stat st {};
      if (::stat(it->path().c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
      const OwnFd fd(open_pidfd(static_cast<pid_t>(*pid)));
      if (fd.get() < 0) continue;
      // The handle pins the process: what is read now is the process the signal reaches.
      if (environment_holds(*pid, entry) && send_signal(fd.get(), SIGKILL) == 0) {
        found = true;
        ended.insert(*pid);
      }
    }
    if (!found || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ended.size();
}

std::shared_ptr<ProcessTable> system_process_table() {
  static auto table = std::make_shared<LinuxProcessTable>();
  return table;
}

}  // namespace brelm::platform
