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

SingleInstance::~SingleInstance() {
  if (listen_fd_) {
    std::error_code ec;
    fs::remove(socket_, ec);
  }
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
  if (::flock(lock_fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // The holder may use another socket folder: its socket is named beside the lock.
    if (errno == EWOULDBLOCK) return SingleInstance(socket, address_file, std::move(lock_fd), false);
    return std::unexpected(os_error("instance lock"));
  }
  SingleInstance held(socket, address_file, std::move(lock_fd), true);
  // From here on the lock is ours whatever becomes of the socket: without one, a later start
  // cannot reach this program, but it still finds the lock and leaves the data alone. The path is
  // written to a fresh file renamed over the old one: whatever stood there (a link, a hard link
  // from a user file) gives way and is never written through. A folder in its place is moved
  // aside first, as it would otherwise stop every hand-over of this run.
  auto written = platform::replace_file(address_file, socket.string());
  if (!written && is_folder(address_file)) {
    auto aside = platform::set_aside(address_file);
    if (aside) {
      held.set_aside_ = fmt::format("{} 是文件夹，已移到 {}", address_file.string(), aside->string());
      written = platform::replace_file(address_file, socket.string());
    }
  }
  if (!written) {
    held.socket_error_ = std::move(written.error().reason);
    return held;
  }
  if (auto ok = platform::ensure_private_dir(socket_dir); !ok) {
    held.socket_error_ = std::move(ok.error().message);
    return held;
  }
  auto addr = address_of(socket);
  if (!addr) {
    held.socket_error_ = addr.error();
    return held;
  }
  // We hold the lock, so a socket left there belongs to an instance that is gone. Anything else of
  // that name is not ours to delete: it is moved aside.
  struct stat st {};
  if (::lstat(socket.c_str(), &st) == 0) {
    if (S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid()) {
      ::unlink(socket.c_str());
    } else if (auto aside = platform::set_aside(socket); aside) {
      const std::string moved = fmt::format("{} 不是本程序的套接字，已移到 {}", socket.string(), aside->string());
      held.set_aside_ = held.set_aside_.empty() ? moved : held.set_aside_ + "；" + moved;
    } else {
      held.socket_error_ = fmt::format("{} 不是本程序的套接字，且无法移开: {}", socket.string(), aside.error());
      return held;
    }
  }
  platform::OwnFd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listening || ::bind(listening.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::listen(listening.get(), 64) != 0) {
    held.socket_error_ = os_error("instance socket");
    return held;
  }
  held.listen_fd_ = std::move(listening);
  return held;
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

std::expected<void, std::string> SingleInstance::notify(const std::string& message) const {
  // The first instance may hold the lock but not listen yet: try for a few seconds. The named
  // socket and our own runtime folder's take turns: an address file another process wrote over
  // still leaves a holder that shares our runtime folder reachable.
  std::string last_error;
  for (int attempt = 0; attempt < 50; ++attempt) {
    const fs::path target = attempt % 2 == 0 ? holder_socket() : socket_;
    auto addr = address_of(target);
    if (!addr) {
      last_error = addr.error();
      continue;
    }
    const platform::OwnFd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int fd = connection.get();
    if (fd < 0) return std::unexpected(os_error("instance socket"));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
      // Only a program of our own user is the running one: another user's socket may answer
      // "ok", but our window was never asked for.
      if (!peer_is_us(fd)) return std::unexpected(fmt::format("{} 属于另一个用户的程序", target.string()));
      set_timeouts(fd, std::chrono::seconds(5));
      const std::string line = message + "\n";
      const bool sent = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
      const std::string answer = sent ? read_line(fd) : std::string();
      if (answer == "ok") return {};
      return std::unexpected(std::string("the running instance did not answer"));
    }
    last_error = os_error("connect to the running instance");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::unexpected(last_error);
}

}  // namespace brelm::desktop_client::shell
