#pragma once
// Helpers of the dependency-manager tests: temporary folders, fake programs (shell scripts),
// archives written with libarchive, a small HTTP server on 127.0.0.1, and running a coroutine.
#include <archive.h>
#include <archive_entry.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "../support/loopback.hpp"
#include "../support/temp_dir.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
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

// Runs `body` in a forked child process and returns the text it returned ("<child ...>" when
// the child did not come back). The child must not use the test's assertions; what it finds it
// says in its text.
inline std::string in_child(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "<child: no pipe>";
  const pid_t pid = ::fork();
  if (pid < 0) return "<child: no fork>";
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    try {
      out = body();
    } catch (const std::exception& e) {
      out = std::string("<child threw: ") + e.what() + ">";
    }
    for (std::size_t at = 0; at < out.size();) {
      const auto n = ::write(fds[1], out.data() + at, out.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  for (;;) {
    const auto n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) return "<child died>";
  return got;
}

// In the calling process (a child of in_child): a mount namespace of its own with a tmpfs of
// `bytes` at `dir`, a full disk on demand. False when the machine allows no such namespace.
inline bool mount_small_tmpfs(const fs::path& dir, std::size_t bytes) {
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
  // Nothing mounted here may reach the machine's own mount table.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  std::error_code ec;
  fs::create_directories(dir, ec);
  const std::string options = "size=" + std::to_string(bytes);
  return ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

// Runs a coroutine on a fresh io_context to its end.
template <class T>
T run_sync(boost::asio::awaitable<T> aw) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, std::move(aw), boost::asio::use_future);
  io.run();
  return fut.get();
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
      std::string head = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nContent-Length: " +
                         std::to_string(r.body.size()) + "\r\nConnection: close\r\n";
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
