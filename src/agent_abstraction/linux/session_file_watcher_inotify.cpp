// The recursive file-system watcher on inotify. inotify watches one folder at a time, so every
// subfolder gets its own watch, added as the folder appears.
#include <agent_abstraction/session_file_watcher.hpp>

#include <platform/own_fd.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace brelm::agent_abstraction {

namespace fs = std::filesystem;

namespace {

// IN_ONLYDIR makes adding a watch fail on anything but a directory; the self events are listed yet
// dropped by translate_locked, since the parent's watch reports the same change.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

std::string errno_text(int err) { return std::system_category().message(err); }

class InotifyWatcher final : public FsWatcher {
 public:
  InotifyWatcher(platform::OwnFd ifd, platform::OwnFd wake_fd, Callback cb)
      : ifd_(std::move(ifd)), wake_fd_(std::move(wake_fd)), callback_(std::move(cb)) {
    // Started in the constructor body, when every member the thread reads has been initialised.
    thread_ = std::thread([this] { run(); });
  }

  ~InotifyWatcher() override {
    // Any write to the eventfd wakes the poll in run(), which returns; the join must finish before
    // the descriptors close.
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_.get(), &one, sizeof one);
    if (thread_.joinable()) thread_.join();
  }

  std::expected<void, std::string> watch_recursive(const fs::path& dir) override {
    std::lock_guard lock(mutex_);
    const int wd = ::inotify_add_watch(ifd_.get(), dir.c_str(), kWatchMask);
    if (wd < 0) return std::unexpected(errno_text(errno) + ": " + dir.string());
    watches_[wd] = dir;
    // Existing subfolders are watched quietly: their files are not news.
    add_subtree_locked(dir, nullptr);
    return {};
  }

 private:
  // Watches every folder below `dir`; when `created` is given, reports what it finds as created.
  void add_subtree_locked(const fs::path& dir, std::vector<FsEvent>* created) {
    std::error_code ec;
    // An error opening or advancing the walk ends it quietly, keeping the watches made so far;
    // links to directories are neither followed nor watched.
    fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const fs::path p = it->path();
      std::error_code tec;
      const bool is_dir = it->is_directory(tec) && !it->is_symlink(tec);
      if (is_dir) {
        const int wd = ::inotify_add_watch(ifd_.get(), p.c_str(), kWatchMask);
        if (wd >= 0) watches_[wd] = p;
      }
      // Every entry found is reported, files as well as folders, at any depth.
      if (created) created->push_back(FsEvent{FsEventKind::Create, {p}, false});
    }
  }

  void emit(FsWatchResult r) {
    if (callback_) callback_(std::move(r));
  }

  void run() {
    // One read takes as many whole events as fit; the alignment lets the bytes be viewed as
    // inotify_event records.
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{ifd_.get(), POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
      const int rc = ::poll(fds, 2, -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        // A failed poll or read is reported once through the callback and ends the thread, so no
        // further events arrive.
        emit(std::unexpected(errno_text(errno)));
        return;
      }
      // Any readiness on the wake descriptor, an error included, ends the thread even with inotify
      // events pending.
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      // The descriptor is non-blocking, so EAGAIN after a spurious wake-up just loops back to
      // poll.
      const ssize_t len = ::read(ifd_.get(), buf, sizeof buf);
      if (len < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        emit(std::unexpected(errno_text(errno)));
        return;
      }
      std::vector<FsEvent> events;
      {
        std::lock_guard lock(mutex_);
        for (ssize_t off = 0; off < len;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
          // Each record is the fixed header plus ev->len bytes of padded name, so the offset steps
          // over both.
          off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
          translate_locked(*ev, events);
        }
      }
      // Callbacks run without the lock: they may block on a full queue.
      for (auto& e : events) emit(std::move(e));
    }
  }

  void translate_locked(const inotify_event& ev, std::vector<FsEvent>& out) {
    // An overflow means events were lost; it goes on as an Other event with its flag set and no
    // path.
    if (ev.mask & IN_Q_OVERFLOW) {
      out.push_back(FsEvent{FsEventKind::Other, {}, true});
      return;
    }
    auto it = watches_.find(ev.wd);
    // The kernel sends IN_IGNORED once a watch is gone, for example after its folder was deleted,
    // so the descriptor is forgotten here.
    if (ev.mask & IN_IGNORED) {
      if (it != watches_.end()) watches_.erase(it);
      return;
    }
    if (it == watches_.end()) return;
    if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) return;  // the parent reports it
    // A name comes only with events about an entry inside the watched folder; without one the path
    // is the folder itself.
    const fs::path path = ev.len > 0 ? it->second / ev.name : it->second;

    if (ev.mask & IN_CREATE) {
      out.push_back(FsEvent{FsEventKind::Create, {path}, false});
      if (ev.mask & IN_ISDIR) watch_new_dir_locked(path, out);
    } else if (ev.mask & IN_DELETE) {
      out.push_back(FsEvent{FsEventKind::Remove, {path}, false});
    } else if (ev.mask & (IN_MOVED_FROM | IN_MOVED_TO)) {
      // Both halves of a rename come out as Modify of their own path; a folder moved in is watched
      // with its subtree, like a created one.
      out.push_back(FsEvent{FsEventKind::Modify, {path}, false});
      if ((ev.mask & IN_MOVED_TO) && (ev.mask & IN_ISDIR)) watch_new_dir_locked(path, out);
    } else if (ev.mask & (IN_MODIFY | IN_ATTRIB)) {
      out.push_back(FsEvent{FsEventKind::Modify, {path}, false});
    }
  }

  void watch_new_dir_locked(const fs::path& dir, std::vector<FsEvent>& out) {
    const int wd = ::inotify_add_watch(ifd_.get(), dir.c_str(), kWatchMask);
    if (wd < 0) return;  // gone again already
    watches_[wd] = dir;
    // Whatever landed in the folder before its watch existed would otherwise go unseen.
    add_subtree_locked(dir, &out);
  }

  // Closed once the destructor has joined the thread that reads them.
  platform::OwnFd ifd_;
  platform::OwnFd wake_fd_;
  Callback callback_;
  std::mutex mutex_;
  std::map<int, fs::path> watches_;
  std::thread thread_;
};

}  // namespace

std::expected<std::unique_ptr<FsWatcher>, std::string> FsWatcher::create(Callback callback) {
  // Both descriptors are non-blocking, which run() relies on to treat EAGAIN as nothing to read.
  platform::OwnFd ifd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!ifd) return std::unexpected(errno_text(errno));
  platform::OwnFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return std::unexpected(errno_text(errno));
  return std::unique_ptr<FsWatcher>(std::make_unique<InotifyWatcher>(std::move(ifd), std::move(wake), std::move(callback)));
}

}  // namespace brelm::agent_abstraction
