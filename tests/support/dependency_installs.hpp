#pragma once
// Helpers of the dependency-manager tests: temporary folders, fake programs (shell scripts),
// archives written with libarchive, a small HTTP server on 127.0.0.1, and running a coroutine.
#include <archive.h>
#include <archive_entry.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "loopback.hpp"
#include "run_sync.hpp"
#include "temp_dir.hpp"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace brelm::test {

namespace fs = std::filesystem;

inline void write_file(const fs::path& p, const std::string& content, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  fs::permissions(p, perms);
}

// In blocks, into room made once: a real Node.js release is 50 MB, which a character at a time
// takes seconds to read.
inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string out;
  std::error_code ec;
  if (const auto size = fs::file_size(p, ec); !ec) out.reserve(size);
  char block[1 << 16];
  while (in.read(block, sizeof block) || in.gcount() > 0) out.append(block, static_cast<std::size_t>(in.gcount()));
  return out;
}

// An executable shell script (only shell built-ins may be used: tests give children a PATH that
// holds nothing but fakes).
inline void write_script(const fs::path& p, const std::string& body) {
  write_file(p, "#!/bin/sh\n" + body + "\n", fs::perms::owner_all);
}

// A mount namespace of its own for the calling thread (all of the process when it has one
// thread), whose mounts never reach the machine's own mount table. False when the machine allows
// none.
inline bool own_mount_namespace() {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWNS) != 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    auto put = [](const char* file, const std::string& text) {
      std::ofstream(file) << text;
    };
    put("/proc/self/setgroups", "deny");
    put("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
    put("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
  }
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

inline bool mount_tmpfs(const fs::path& dir, std::size_t bytes) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  const std::string options = "size=" + std::to_string(bytes);
  return ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

// The whole test process in a mount namespace of its own, made once while it has a single thread
// (call it before main, from a namespace-scope initializer). A namespace made later holds only the
// thread that made it, and the program starts its children from one long-lived thread of its own,
// so they would not see what that thread mounts.
inline bool process_mount_namespace() {
  static const bool own = [] {
    std::error_code ec;
    std::size_t threads = 0;
    for (fs::directory_iterator it("/proc/self/task", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      ++threads;
    }
    return !ec && threads == 1 && own_mount_namespace();
  }();
  return own;
}

// A tmpfs of `bytes` at `dir` that the whole test process and its children see. False when the
// process got no mount namespace of its own (see above).
inline bool mount_small_tmpfs_for_process(const fs::path& dir, std::size_t bytes) {
  return process_mount_namespace() && mount_tmpfs(dir, bytes);
}

// A child process whose renames (rename, renameat, renameat2) each wait for the parent's word, so
// that the parent can end it (SIGKILL) at an exact step of its work whatever the machine's load:
// at each rename the child stands still and the parent looks at what is on the disk.
class RenameGate {
 public:
  // Starts a program afresh under the gate (`argv[0]` the path, `env` its whole environment, its
  // standard output quiet): a helper role of this test program (test_role.hpp), never a body of
  // this process, which a fork could not run. Its exit status is the answer (status()). False when
  // the machine has no such gate (the child then ends at once).
  bool start_exec(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    // Everything the child uses is made before the fork: after it, only system calls.
    std::vector<std::string> args = argv, vars = env;
    std::vector<char*> arg_ptrs, var_ptrs;
    for (auto& a : args) arg_ptrs.push_back(a.data());
    arg_ptrs.push_back(nullptr);
    for (auto& v : vars) var_ptrs.push_back(v.data());
    var_ptrs.push_back(nullptr);
    const std::vector<sock_filter> filter = rename_filter();
    const sock_fprog prog{static_cast<unsigned short>(filter.size()), const_cast<sock_filter*>(filter.data())};
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      ::close(pair[0]);
      const int listener = install(prog);
      send_fd(pair[1], listener);
      if (listener < 0) ::_exit(3);
      ::close(listener);
      ::close(pair[1]);
      const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (quiet >= 0) ::dup2(quiet, STDOUT_FILENO);
      ::execve(arg_ptrs[0], arg_ptrs.data(), var_ptrs.data());
      ::_exit(127);
    }
    ::close(pair[1]);
    listener_ = receive_fd(pair[0]);
    ::close(pair[0]);
    if (listener_ < 0) {
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    return listener_ >= 0;
  }
  ~RenameGate() {
    if (listener_ >= 0) ::close(listener_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  enum class Outcome { Killed, Ended, TimedOut };
  // Lets every rename through, asking `kill_here` at each (the child standing still in it); the
  // first true ends the child there with SIGKILL. Ended: the child finished first.
  Outcome run(const std::function<bool()>& kill_here, std::chrono::seconds limit) {
    return run_steps([&] { return kill_here() ? Step::Kill : Step::Let; }, limit);
  }
  // What becomes of one rename: let through, the child ended there (SIGKILL), or the rename
  // failed with EIO, as on a failing disk (the child goes on).
  enum class Step { Let, Kill, Fail };
  Outcome run_steps(const std::function<Step()>& decide, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{listener_, POLLIN, 0};
      const int ready = ::poll(&p, 1, 100);
      if (ready > 0 && (p.revents & POLLIN)) {
        seccomp_notif req{};
        if (::ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, &req) == 0) {
          const Step step = decide();
          if (step == Step::Kill) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
            return Outcome::Killed;
          }
          seccomp_notif_resp resp{};
          resp.id = req.id;
          if (step == Step::Fail) {
            resp.error = -EIO;
          } else {
            resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
          }
          ::ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, &resp);
        }
      }
      if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
        return Outcome::Ended;
      }
    }
    return Outcome::TimedOut;
  }
  int status() const { return status_; }

 private:
  // Each rename system call waits for the parent's word (a user notification); all else passes.
  static std::vector<sock_filter> rename_filter() {
    std::vector<sock_filter> f;
    f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    std::vector<long> calls{SYS_renameat, SYS_renameat2};
#ifdef SYS_rename
    calls.push_back(SYS_rename);
#endif
    for (std::size_t i = 0; i < calls.size(); ++i) {
      // To the notification when it matches, else on to the next comparison.
      f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(calls[i]),
                           static_cast<__u8>(calls.size() - i), 0));
    }
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
    return f;
  }
  // In the child: the filter on itself (kept across its exec), and the listener for the parent.
  static int install(const sock_fprog& prog) {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
    return static_cast<int>(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog));
  }
  static void send_fd(int sock, int fd) {
    char byte = fd < 0 ? 'n' : 'y';
    iovec io{&byte, 1};
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))]{};
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    if (fd >= 0) {
      msg.msg_control = space;
      msg.msg_controllen = sizeof space;
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
    }
    (void)::sendmsg(sock, &msg, 0);
  }
  static int receive_fd(int sock) {
    char byte = 0;
    iovec io{&byte, 1};
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))]{};
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = space;
    msg.msg_controllen = sizeof space;
    if (::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC) != 1 || byte != 'y') return -1;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    if (!c || c->cmsg_type != SCM_RIGHTS) return -1;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
    return fd;
  }

  pid_t pid_ = -1;
  int listener_ = -1;
  int status_ = 0;
};

// `size` bytes that no compression shrinks (a package or an archive stays that large), the same
// for the same seed.
inline std::string incompressible_bytes(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  for (auto& c : bytes) c = static_cast<char>((seed = seed * 1664525u + 1013904223u) >> 24);
  return bytes;
}

struct ArchiveEntrySpec {
  enum class Type { File, Dir, Symlink, Hardlink, Fifo };
  std::string name;
  Type type = Type::File;
  std::string content;  // file data, or the link target
  int mode = 0644;
};

inline ArchiveEntrySpec file_entry(std::string name, std::string content, int mode = 0644) {
  return {std::move(name), ArchiveEntrySpec::Type::File, std::move(content), mode};
}
inline ArchiveEntrySpec dir_entry(std::string name) {
  return {std::move(name), ArchiveEntrySpec::Type::Dir, {}, 0755};
}
inline ArchiveEntrySpec symlink_entry(std::string name, std::string target) {
  return {std::move(name), ArchiveEntrySpec::Type::Symlink, std::move(target), 0777};
}
inline ArchiveEntrySpec hardlink_entry(std::string name, std::string target) {
  return {std::move(name), ArchiveEntrySpec::Type::Hardlink, std::move(target), 0644};
}

enum class ArchiveKind { TarGz, TarXz, TarZst, Zip, Tar };

// Writes an archive with exactly these entries (names unchanged, no checks).
inline void write_archive(const fs::path& path, ArchiveKind kind, const std::vector<ArchiveEntrySpec>& entries) {
  archive* a = archive_write_new();
  switch (kind) {
    case ArchiveKind::TarGz:
      archive_write_set_format_pax_restricted(a);
      archive_write_add_filter_gzip(a);
      break;
    case ArchiveKind::TarXz:
      archive_write_set_format_pax_restricted(a);
      archive_write_add_filter_xz(a);
      break;
    case ArchiveKind::TarZst:
      archive_write_set_format_pax_restricted(a);
      archive_write_add_filter_zstd(a);
      break;
    case ArchiveKind::Zip: archive_write_set_format_zip(a); break;
    case ArchiveKind::Tar: archive_write_set_format_pax_restricted(a); break;
  }
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(a));
  }
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    switch (e.type) {
      case ArchiveEntrySpec::Type::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case ArchiveEntrySpec::Type::Dir: archive_entry_set_filetype(entry, AE_IFDIR); break;
      case ArchiveEntrySpec::Type::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case ArchiveEntrySpec::Type::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        archive_entry_set_size(entry, 0);
        break;
      case ArchiveEntrySpec::Type::Fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
    }
    if (archive_write_header(a, entry) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
    if (e.type == ArchiveEntrySpec::Type::File && !e.content.empty()) {
      archive_write_data(a, e.content.data(), e.content.size());
    }
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// A minimal HTTP/1.1 server on 127.0.0.1 (port 0) answering GET requests from a table, one
// connection at a time, each closed after its answer. Unknown paths answer 404.
class LocalHttpServer {
 public:
  struct Response {
    int status = 200;
    std::string body;
    std::optional<std::string> location;  // for redirects
    // When set, a request without exactly this Authorization header is answered 401.
    std::optional<std::string> authorization = std::nullopt;
    // While set and true, the answer waits (the request is counted already): a transfer that hangs
    // until the test lets it go.
    std::shared_ptr<std::atomic<bool>> held = nullptr;
    // When set, the length the answer announces: larger than the body, the transfer is cut off.
    std::optional<std::size_t> announced = std::nullopt;
  };

  LocalHttpServer() {
    const LoopbackSocket s = listen_loopback({.reuse_address = true});
    if (s.fd < 0) throw std::runtime_error("cannot listen");
    fd_ = s.fd;
    port_ = s.port;
    thread_ = std::thread([this] { serve(); });
  }
  ~LocalHttpServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  void set(const std::string& path, Response r) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::make_shared<const Response>(std::move(r));
  }
  int hits(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
  }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      const std::string request = recv_request_head(c);
      const std::string path = request_path(request);
      // Shared, not copied: a body may be a whole Node.js release.
      std::shared_ptr<const Response> found;
      {
        std::lock_guard lock(mutex_);
        ++hits_[path];
        if (auto it = routes_.find(path); it != routes_.end()) found = it->second;
      }
      const Response* answer = found ? found.get() : &not_found_;
      if (answer->authorization &&
          request.find("\r\nauthorization: " + *answer->authorization + "\r\n") == std::string::npos &&
          request.find("\r\nAuthorization: " + *answer->authorization + "\r\n") == std::string::npos) {
        answer = &unauthorized_;
      }
      const Response& r = *answer;
      while (r.held && *r.held && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::string head = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nContent-Length: " +
                         std::to_string(r.announced.value_or(r.body.size())) + "\r\nConnection: close\r\n";
      if (r.location) head += "Location: " + *r.location + "\r\n";
      head += "\r\n";
      if (send_all(c, head)) send_all(c, r.body);
      ::close(c);
    }
  }

  int fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const Response>> routes_;
  const Response not_found_{404, "<html>not found</html>", std::nullopt};
  const Response unauthorized_{401, "unauthorized", std::nullopt};
  std::map<std::string, int> hits_;
  std::thread thread_;
};

}  // namespace brelm::test
