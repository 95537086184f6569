#include <desktop_client/shell/single_instance.hpp>

#include <platform/folders.hpp>
#include <platform/own_file.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace brelm::desktop_client::shell {

namespace fs = std::filesystem;

namespace {

std::string os_error(const char* what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

bool is_folder(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether the process at the other end of `fd` runs as our user.
bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

std::expected<sockaddr_un, std::string> address_of(const fs::path& socket) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string s = socket.string();
  if (s.size() >= sizeof(addr.sun_path)) {
    return std::unexpected(fmt::format("socket path too long: {}", s));
  }
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

void set_timeouts(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (line.size() < 256 && ::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// How long one message waits for the holder's answer.
constexpr std::chrono::milliseconds kAskAtLeast{100};
constexpr std::chrono::milliseconds kAskAtMost{5000};

enum class Answer { ok, none, foreign };

// One message to the socket at `target`; `why` says what came instead of "ok".
Answer ask(const fs::path& target, const std::string& message, std::chrono::milliseconds limit, std::string& why) {
  auto addr = address_of(target);
  if (!addr) {
    why = addr.error();
    return Answer::none;
  }
  const platform::OwnFd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = connection.get();
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    why = os_error("connect to the running instance");
    return Answer::none;
  }
  // Only a program of our own user is the running one: another user's socket may answer "ok",
  // but our window was never asked for.
  if (!peer_is_us(fd)) {
    why = fmt::format("{} 属于另一个用户的程序", target.string());
    return Answer::foreign;
  }
  set_timeouts(fd, limit);
  const std::string line = message + "\n";
  const bool sent = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
  if (sent && read_line(fd) == "ok") return Answer::ok;
  why = "the running instance did not answer";
  return Answer::none;
}

}  // namespace

fs::path SingleInstance::holder_socket() const {
  auto named = platform::read_own_file(address_file_, sizeof(sockaddr_un::sun_path));
  // Not written yet (the holder is starting) or unusable: the holder may share our runtime folder.
  if (!named || !*named || (*named)->empty()) return socket_;
  return fs::path(**named);
}

SingleInstance::SingleInstance(SingleInstance&& o) noexcept
    : socket_(std::move(o.socket_)), address_file_(std::move(o.address_file_)), lock_fd_(std::move(o.lock_fd_)),
      listen_fd_(std::move(o.listen_fd_)), primary_(std::exchange(o.primary_, false)),
      socket_error_(std::move(o.socket_error_)), set_aside_(std::move(o.set_aside_)) {}

SingleInstance::~SingleInstance() { close_socket(); }

void SingleInstance::close_socket() {
  if (!listen_fd_) return;
  std::error_code ec;
  fs::remove(socket_, ec);
  // Connections still waiting to be taken end with it: their starts learn at once.
  listen_fd_ = platform::OwnFd();
}

fs::path instance_socket_dir(const platform::Environment& env, const fs::path& data_dir) {
  const auto runtime = env.get_non_empty("XDG_RUNTIME_DIR");
  if (runtime && fs::path(*runtime).is_absolute()) {
    const fs::path dir = platform::runtime_dir(env);
    if (platform::ensure_private_dir(dir)) return dir;
  }
  return data_dir;
}

std::expected<SingleInstance, std::string> SingleInstance::acquire(const fs::path& lock_dir,
                                                                  const fs::path& socket_dir) {
  if (auto ok = platform::ensure_private_dir(lock_dir); !ok) return std::unexpected(std::move(ok.error().message));
  const fs::path address_file = lock_dir / kAddressFileName;
  const fs::path socket = socket_dir / "instance.sock";

  // The lock is the folder itself: no file in it (a link, a hard link, a chmod 000, a FIFO) can
  // make the lock unfit, so a lock that is held is always found held and never set aside.
  platform::OwnFd lock_fd = platform::open_fd(lock_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!lock_fd) return std::unexpected(fmt::format("无法打开目录 {}: {}", lock_dir.string(), std::strerror(errno)));
  SingleInstance instance(socket, address_file, std::move(lock_fd), false);
  if (::flock(instance.lock_fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    // The holder may use another socket folder: its socket is named beside the lock.
    if (errno == EWOULDBLOCK) return instance;
    return std::unexpected(os_error("instance lock"));
  }
  instance.become_primary();
  return instance;
}

void SingleInstance::become_primary() {
  primary_ = true;
  // From here on the lock is ours whatever becomes of the socket: without one, a later start
  // cannot reach this program, but it still finds the lock and leaves the data alone. The path is
  // written to a fresh file renamed over the old one: whatever stood there (a link, a hard link
  // from a user file) gives way and is never written through. A folder in its place is moved
  // aside first, as it would otherwise stop every hand-over of this run.
  auto written = platform::replace_file(address_file_, socket_.string());
  if (!written && is_folder(address_file_)) {
    auto aside = platform::set_aside(address_file_);
    if (aside) {
      set_aside_ = fmt::format("{} 是文件夹，已移到 {}", address_file_.string(), aside->string());
      written = platform::replace_file(address_file_, socket_.string());
    }
  }
  if (!written) {
    socket_error_ = std::move(written.error().reason);
    return;
  }
  if (auto ok = platform::ensure_private_dir(socket_.parent_path()); !ok) {
    socket_error_ = std::move(ok.error().message);
    return;
  }
  auto addr = address_of(socket_);
  if (!addr) {
    socket_error_ = addr.error();
    return;
  }
  // We hold the lock, so a socket left there belongs to an instance that is gone. Anything else of
  // that name is not ours to delete: it is moved aside.
  struct stat st {};
  if (::lstat(socket_.c_str(), &st) == 0) {
    if (S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid()) {
      ::unlink(socket_.c_str());
    } else if (auto aside = platform::set_aside(socket_); aside) {
      const std::string moved = fmt::format("{} 不是本程序的套接字，已移到 {}", socket_.string(), aside->string());
      set_aside_ = set_aside_.empty() ? moved : set_aside_ + "；" + moved;
    } else {
      socket_error_ = fmt::format("{} 不是本程序的套接字，且无法移开: {}", socket_.string(), aside.error());
      return;
    }
  }
  platform::OwnFd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listening || ::bind(listening.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::listen(listening.get(), 64) != 0) {
    socket_error_ = os_error("instance socket");
    return;
  }
  listen_fd_ = std::move(listening);
}

InstanceListener::InstanceListener(const SingleInstance& instance, std::function<void(std::string)> on_message)
    : listen_fd_(instance.listen_fd()), on_message_(std::move(on_message)) {
  int wake[2];
  if (listen_fd_ < 0 || ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return;
  wake_read_ = platform::OwnFd(wake[0]);
  wake_write_ = platform::OwnFd(wake[1]);
  thread_ = std::thread([this] { run(); });
}

InstanceListener::~InstanceListener() {
  if (thread_.joinable()) {
    (void)!::write(wake_write_.get(), "x", 1);
    thread_.join();
  }
}

void InstanceListener::run() {
  using Clock = std::chrono::steady_clock;
  // A later start writes one short line at once; whoever says nothing for this long is dropped.
  constexpr auto kDeadline = std::chrono::seconds(2);
  // Connections read at the same time; beyond this the oldest is dropped for the newest.
  constexpr std::size_t kMaxOpen = 64;
  struct Connection {
    platform::OwnFd fd;
    Clock::time_point deadline;
    std::string line;
  };
  // A connection closes when it leaves `open`.
  std::deque<Connection> open;

  for (;;) {
    std::vector<pollfd> fds{{wake_read_.get(), POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (const auto& c : open) fds.push_back({c.fd.get(), POLLIN, 0});
    int timeout = -1;
    if (!open.empty()) {
      auto next = open.front().deadline;
      for (const auto& c : open) next = std::min(next, c.deadline);
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) break;

    // Read what has come on the connections already open (before new ones shift the indexes).
    std::deque<Connection> still;
    for (std::size_t i = 0; i < open.size(); ++i) {
      auto& c = open[i];
      bool done = false;
      if (fds[i + 2].revents != 0) {
        char buf[256];
        const ssize_t n = ::read(c.fd.get(), buf, sizeof buf);
        if (n <= 0) {
          done = n == 0 || (errno != EAGAIN && errno != EINTR);
        } else {
          c.line.append(buf, static_cast<std::size_t>(n));
          done = c.line.find('\n') != std::string::npos || c.line.size() >= 256;
        }
        if (done) {
          std::string message = c.line.substr(0, std::min(c.line.find('\n'), std::size_t{256}));
          if (!message.empty()) {
            // A peer that hung up meanwhile must cost an EPIPE here, never the program's life.
            (void)!::send(c.fd.get(), "ok\n", 3, MSG_NOSIGNAL);
            on_message_(std::move(message));
          }
        }
      }
      if (!done && Clock::now() >= c.deadline) done = true;
      if (!done) still.push_back(std::move(c));
    }
    open = std::move(still);

    if (fds[1].revents != 0) {
      for (;;) {
        platform::OwnFd fd(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd) break;
        // Only our own user may ask (the folder is private too).
        if (!peer_is_us(fd.get())) continue;
        if (open.size() >= kMaxOpen) open.pop_front();
        open.push_back({std::move(fd), Clock::now() + kDeadline, {}});
      }
    }
  }
}

std::expected<SingleInstance::Notified, std::string> SingleInstance::notify(
    const std::string& message, std::chrono::milliseconds bound,
    const std::function<void(const std::string& why)>& waiting) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + bound;
  // The holder may not listen yet (it is starting) or no more (it is ending, and lets the lock go
  // soon): try until it answers or the lock is free. The named socket and our own runtime
  // folder's take turns: an address file another process wrote over still leaves a holder that
  // shares our runtime folder reachable.
  bool told = false;
  for (int attempt = 0;; ++attempt) {
    if (::flock(lock_fd_.get(), LOCK_EX | LOCK_NB) == 0) {
      become_primary();
      return Notified::took_the_lock;
    }
    if (errno != EWOULDBLOCK) return std::unexpected(os_error("instance lock"));
    const fs::path target = attempt % 2 == 0 ? holder_socket() : socket_;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    std::string why;
    switch (ask(target, message, std::clamp<std::chrono::milliseconds>(left, kAskAtLeast, kAskAtMost), why)) {
      case Answer::ok:
        return Notified::handed_over;
      case Answer::foreign:
        return std::unexpected(std::move(why));
      case Answer::none:
        break;
    }
    if (waiting && !std::exchange(told, true)) waiting(why);
    if (Clock::now() >= deadline) return std::unexpected(std::move(why));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace brelm::desktop_client::shell
