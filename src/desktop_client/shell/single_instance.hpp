#pragma once
// One running program per data folder. The first start locks the folder where its data lives and
// listens on a Unix socket in a private folder, whose path it writes into that folder; a later
// start finds the lock taken, asks the first to show its window through that socket and ends. The
// lock never depends on the socket: a start that holds it is the one program, socket or not. A
// program that is ending closes its socket first: a later start then waits for the lock and
// becomes the program.
#include <platform/environment.hpp>
#include <platform/own_fd.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace brelm::desktop_client::shell {

class SingleInstance {
 public:
  SingleInstance(SingleInstance&&) noexcept;
  SingleInstance& operator=(SingleInstance&&) = delete;
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  ~SingleInstance();

  // The lock on `lock_dir` itself, which must be private to the user (created 0700 when missing);
  // an error (a text) only when the lock cannot be taken or tested at all. No file in the folder
  // takes part in the lock, so nothing planted there can hide a lock that is held. The socket's
  // path is written whole to "instance.address" in the folder (a folder in its place is moved
  // aside, "instance.address.unreadable-<UTC time>Z", told by set_aside()). The socket goes into
  // `socket_dir` (private too): when it cannot be made there, the lock is held all the same and
  // socket_error() says why no later start can reach this one.
  static std::expected<SingleInstance, std::string> acquire(const std::filesystem::path& lock_dir,
                                                            const std::filesystem::path& socket_dir);
  static std::expected<SingleInstance, std::string> acquire(const std::filesystem::path& dir) {
    return acquire(dir, dir);
  }

  // True for the first instance; false when another instance holds the lock.
  bool primary() const { return primary_; }
  // The listening socket (primary only; -1 when it could not be made).
  int listen_fd() const { return listen_fd_.get(); }
  // Why the primary has no socket; empty when it has one.
  const std::string& socket_error() const { return socket_error_; }
  // What stood in the place of the address file or the socket and was moved aside; empty when
  // nothing.
  const std::string& set_aside() const { return set_aside_; }
  // Primary: later starts can no longer reach this program (the socket is closed and removed);
  // they wait for the lock instead, which is held until this is gone.
  void close_socket();

  // How long a later start waits for a holder that takes no hand-over to let the lock go: an
  // orderly end takes seconds.
  static constexpr std::chrono::seconds kHolderWait{30};
  enum class Notified { handed_over, took_the_lock };
  // Secondary: hands `message` ("show") to the first instance and waits for its answer. Only a
  // socket whose listener runs as our user counts as the first instance. A holder that takes no
  // hand-over (it is ending, or cannot be reached) is waited for, at most `bound`: once it lets
  // the lock go, this start takes it and is the first instance from then on (primary(), with
  // its own socket, as acquire() makes one). `waiting` hears once why the holder is waited for.
  std::expected<Notified, std::string> notify(const std::string& message, std::chrono::milliseconds bound = kHolderWait,
                                              const std::function<void(const std::string& why)>& waiting = {});

 private:
  static constexpr const char* kAddressFileName = "instance.address";
  SingleInstance(std::filesystem::path socket, std::filesystem::path address_file, platform::OwnFd lock_fd,
                 bool primary)
      : socket_(std::move(socket)), address_file_(std::move(address_file)), lock_fd_(std::move(lock_fd)),
        primary_(primary) {}
  // The lock is ours: the address written and the socket made, or socket_error() says why not.
  void become_primary();
  // The socket its holder named beside the lock (secondary).
  std::filesystem::path holder_socket() const;
  std::filesystem::path socket_;
  std::filesystem::path address_file_;
  platform::OwnFd lock_fd_;
  platform::OwnFd listen_fd_;
  bool primary_ = false;
  std::string socket_error_;
  std::string set_aside_;
};

// Where the instance socket goes: "brelm-agent" in $XDG_RUNTIME_DIR when that is set and the folder
// there is private to the user, else `data_dir` itself. Never a folder of a fixed name under /tmp,
// which another user could make first.
std::filesystem::path instance_socket_dir(const platform::Environment& env, const std::filesystem::path& data_dir);

// Reads the messages of later starts (primary only) on a thread of its own and hands each one to
// `on_message` there. Connections are read side by side, each with its own short deadline, so
// connections that send nothing delay neither the window nor a later start's message.
class InstanceListener {
 public:
  InstanceListener(const SingleInstance& instance, std::function<void(std::string)> on_message);
  ~InstanceListener();  // stops reading and joins its thread
  InstanceListener(const InstanceListener&) = delete;
  InstanceListener& operator=(const InstanceListener&) = delete;

 private:
  void run();
  int listen_fd_;
  platform::OwnFd wake_read_, wake_write_;
  std::function<void(std::string)> on_message_;
  std::thread thread_;
};

}  // namespace brelm::desktop_client::shell
