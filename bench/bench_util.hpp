#pragma once
// Small blocking helpers shared by the benchmark programs: clock, child processes on pipes,
// line and server-sent-event readers, a minimal HTTP/1.1 client and percentile statistics.
// Plain POSIX on purpose: the references must not share code paths with the host under test.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace bench {

inline std::int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// A benchmark that cannot go on. Thrown rather than exiting so that the children of the run
// (runner, agents) are ended by their owners' destructors on the way out.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] inline void die(const std::string& what) { throw Failure(what); }

// Runs a benchmark's main body; a Failure becomes a message and exit status 1.
template <class F>
int run_main(F&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench: %s\n", e.what());
    return 1;
  }
}

inline void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("write: ") + std::strerror(errno));
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A child on pipes. `own_group` makes it lead a new process group so the whole group can be ended.
struct Child {
  pid_t pid = -1;
  int in = -1;   // child's stdin (write end), -1 when not piped
  int out = -1;  // child's stdout (read end), -1 when not piped

  static Child spawn(const std::vector<std::string>& argv, bool pipe_in, bool pipe_out,
                     const char* stdout_file = nullptr, bool own_group = true) {
    int inp[2] = {-1, -1}, outp[2] = {-1, -1};
    if (pipe_in && ::pipe2(inp, O_CLOEXEC) != 0) die("pipe");
    if (pipe_out && ::pipe2(outp, O_CLOEXEC) != 0) die("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (pipe_in) posix_spawn_file_actions_adddup2(&fa, inp[0], 0);
    else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (pipe_out) posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
    else if (stdout_file) posix_spawn_file_actions_addopen(&fa, 1, stdout_file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (stdout_file) posix_spawn_file_actions_addopen(&fa, 2, stdout_file, O_WRONLY | O_APPEND, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (own_group) {
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
      posix_spawnattr_setpgroup(&attr, 0);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    Child c;
    int rc = posix_spawn(&c.pid, args[0], &fa, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) die("spawn " + argv[0] + ": " + std::strerror(rc));
    if (pipe_in) {
      ::close(inp[0]);
      c.in = inp[1];
    }
    if (pipe_out) {
      ::close(outp[1]);
      c.out = outp[0];
    }
    return c;
  }

  void close_in() {
    if (in >= 0) ::close(in);
    in = -1;
  }
  int wait() {
    int status = 0;
    if (pid > 0) {
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    pid = -1;
    if (out >= 0) ::close(out);
    out = -1;
    close_in();
    return status;
  }
  // SIGTERM to the child's group, up to `grace_ms` for the child to end, then SIGKILL; always reaps.
  void end(int grace_ms = 3000) {
    if (pid > 0) {
      ::kill(-pid, SIGTERM);
      int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      if (pfd >= 0) {
        pollfd p{pfd, POLLIN, 0};
        while (::poll(&p, 1, grace_ms) < 0 && errno == EINTR) {
        }
        if (!(p.revents & POLLIN)) ::kill(-pid, SIGKILL);
        ::close(pfd);
      }
      wait();
    }
    close_in();
    if (out >= 0) ::close(out);
    out = -1;
  }
};

// True once no process of the group exists any more (zombies included: they still count).
inline bool group_gone(pid_t pgid) { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }

// Buffered line reader over a file descriptor.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line without its newline; nullopt at end of input.
  std::optional<std::string> next() {
    for (;;) {
      auto nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        std::string line = buf_.substr(pos_, nl - pos_);
        pos_ = nl + 1;
        if (pos_ > 65536) {
          buf_.erase(0, pos_);
          pos_ = 0;
        }
        return line;
      }
      char tmp[65536];
      ssize_t n = ::read(fd_, tmp, sizeof tmp);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      last_read_ns_ = now_ns();
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }
  std::int64_t last_read_ns() const { return last_read_ns_; }

 private:
  int fd_;
  std::string buf_;
  std::size_t pos_ = 0;
  std::int64_t last_read_ns_ = 0;
};

// One server-sent event with the time its last byte was read.
struct SseEvent {
  std::string event;
  std::string data;
  std::int64_t recv_ns = 0;
};

// Incremental parser of the event-stream format (events end at an empty line).
class SseParser {
 public:
  template <class F>
  void feed(std::string_view bytes, std::int64_t recv_ns, F&& on_event) {
    buf_.append(bytes);
    std::size_t start = 0;
    for (;;) {
      auto nl = buf_.find('\n', start);
      if (nl == std::string::npos) break;
      std::string_view line(buf_.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      start = nl + 1;
      if (line.empty()) {
        if (have_) on_event(SseEvent{std::move(cur_.event), std::move(cur_.data), recv_ns});
        cur_ = {};
        have_ = false;
      } else if (line.starts_with("event:")) {
        cur_.event = std::string(trim(line.substr(6)));
        have_ = true;
      } else if (line.starts_with("data:")) {
        if (!cur_.data.empty()) cur_.data.push_back('\n');
        auto v = line.substr(5);
        if (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        cur_.data.append(v);
        have_ = true;
      }
    }
    buf_.erase(0, start);
  }

 private:
  static std::string_view trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    return s;
  }
  std::string buf_;
  SseEvent cur_;
  bool have_ = false;
};

// ---- HTTP over loopback TCP ----

inline int tcp_connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct HttpResponse {
  int status = 0;
  std::string headers;
  std::string body;
};

inline std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Reads the status line and headers; leaves what followed them in `rest`.
inline bool read_head(int fd, HttpResponse& r, std::string& rest) {
  std::string buf;
  char tmp[16384];
  for (;;) {
    auto end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      r.headers = buf.substr(0, end);
      rest = buf.substr(end + 4);
      if (r.headers.size() < 12) return false;
      r.status = std::atoi(r.headers.c_str() + 9);
      return true;
    }
    ssize_t n = ::read(fd, tmp, sizeof tmp);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
  }
}

// Decodes a chunked body incrementally; `out` receives the payload bytes.
class ChunkDecoder {
 public:
  // Returns false once the final chunk was seen.
  bool feed(std::string_view bytes, std::string& out) {
    buf_.append(bytes);
    for (;;) {
      if (remaining_ == 0) {
        auto nl = buf_.find("\r\n", pos_);
        if (nl == std::string::npos) break;
        std::string size_line = buf_.substr(pos_, nl - pos_);
        if (size_line.empty()) {  // the CRLF after a chunk's data
          pos_ = nl + 2;
          continue;
        }
        remaining_ = std::strtoul(size_line.c_str(), nullptr, 16);
        pos_ = nl + 2;
        if (remaining_ == 0) return false;
      }
      std::size_t avail = buf_.size() - pos_;
      if (avail == 0) break;
      std::size_t take = std::min(avail, remaining_);
      out.append(buf_, pos_, take);
      pos_ += take;
      remaining_ -= take;
    }
    buf_.erase(0, pos_);
    pos_ = 0;
    return true;
  }

 private:
  std::string buf_;
  std::size_t pos_ = 0;
  std::size_t remaining_ = 0;
};

inline std::optional<HttpResponse> http_request(std::uint16_t port, const std::string& method,
                                                const std::string& target, const std::string& body = {}) {
  int fd = tcp_connect(port);
  if (fd < 0) return std::nullopt;
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!body.empty() || method == "POST")
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  write_all(fd, req);
  HttpResponse r;
  std::string rest;
  if (!read_head(fd, r, rest)) {
    ::close(fd);
    return std::nullopt;
  }
  const std::string h = lower(r.headers);
  const bool chunked = h.find("transfer-encoding: chunked") != std::string::npos;
  std::optional<std::size_t> length;
  if (auto p = h.find("content-length:"); p != std::string::npos) length = std::strtoul(h.c_str() + p + 15, nullptr, 10);
  ChunkDecoder dec;
  bool more = true;
  if (chunked) more = dec.feed(rest, r.body);
  else r.body = rest;
  char tmp[16384];
  while (more) {
    if (!chunked && length && r.body.size() >= *length) break;
    ssize_t n = ::read(fd, tmp, sizeof tmp);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (chunked) more = dec.feed(std::string_view(tmp, static_cast<std::size_t>(n)), r.body);
    else r.body.append(tmp, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return r;
}

// ---- statistics ----

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return std::nan("");
  std::sort(v.begin(), v.end());
  double rank = p / 100.0 * static_cast<double>(v.size() - 1);
  auto lo = static_cast<std::size_t>(std::floor(rank));
  auto hi = static_cast<std::size_t>(std::ceil(rank));
  double frac = rank - static_cast<double>(lo);
  return v[lo] + (v[hi] - v[lo]) * frac;
}

inline double median(std::vector<double> v) { return percentile(std::move(v), 50); }

// Resident set size of a process in KiB (VmRSS), or -1.
inline long rss_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// CPU time (user + system) of a process and all its threads so far, in microseconds.
inline double cpu_us(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(f, stat);
  auto rp = stat.rfind(')');
  if (rp == std::string::npos) return -1;
  std::istringstream rest(stat.substr(rp + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Context switches (voluntary + involuntary) of all threads of a process so far.
inline long context_switches(pid_t pid) {
  long total = 0;
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = ::opendir(base.c_str())) {
    while (auto* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream f(base + "/" + e->d_name + "/status");
      std::string line;
      while (std::getline(f, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
          total += std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
      }
    }
    ::closedir(d);
  }
  return total;
}

// Processes whose process group is `pgid` (from /proc, excluding zombies already gone).
inline std::vector<pid_t> group_members(pid_t pgid) {
  std::vector<pid_t> out;
  if (DIR* d = ::opendir("/proc")) {
    while (auto* e = ::readdir(d)) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      if (*end != '\0' || pid <= 0) continue;
      std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
      std::string stat;
      std::getline(f, stat);
      auto rp = stat.rfind(')');
      if (rp == std::string::npos) continue;
      std::istringstream rest(stat.substr(rp + 2));
      char state = 0;
      long ppid = 0, pg = 0;
      rest >> state >> ppid >> pg;
      if (pg == pgid) out.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(d);
  }
  return out;
}

// "bench:<seq>:<ns>:" inside a text; returns {seq, ns}.
inline std::optional<std::pair<long, std::int64_t>> find_stamp(std::string_view s) {
  auto p = s.find("bench:");
  if (p == std::string_view::npos) return std::nullopt;
  const char* c = s.data() + p + 6;
  char* end = nullptr;
  long seq = std::strtol(c, &end, 10);
  if (*end != ':') return std::nullopt;
  long long ns = std::strtoll(end + 1, &end, 10);
  if (*end != ':') return std::nullopt;
  return std::make_pair(seq, static_cast<std::int64_t>(ns));
}

}  // namespace bench
