#pragma once
// Helpers of the desktop tests: temporary folders, child processes with their output in a file,
// an Xvfb display of their own, X window queries, and a small HTTP server on 127.0.0.1.
#include "../../support/process_state.hpp"
#include "../../support/temp_dir.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brelm::test {

// How long a wait for readiness lasts: the program started, its page loaded, an element shown, a
// script answered, a program ended. None of these is what a test judges, and a busy machine takes
// minutes where an idle one takes seconds; a test that judges a time says so with a limit of its own.
inline constexpr std::chrono::milliseconds kReady = std::chrono::minutes(3);

std::string read_file(const std::filesystem::path& p);

// A child in a process group of its own; stdout and stderr go to `log`. Killed (the whole group)
// and reaped on destruction.
class Child {
 public:
  Child(std::vector<std::string> argv, std::map<std::string, std::string> env,
        std::filesystem::path log);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  int pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !status_; }
  // The wait status once the child ended within `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit);
  void signal(int sig) const;
  const std::filesystem::path& log() const { return log_; }

 private:
  int pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path log_;
};

// The current environment's PATH and LANG plus `extra`.
std::map<std::string, std::string> base_env(std::map<std::string, std::string> extra);

// An Xvfb server on a free display. available() is false when none could be started.
class Xvfb {
 public:
  Xvfb();
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  bool available() const { return child_ != nullptr; }
  const std::string& display() const { return display_; }
  // Ends the server at once (SIGKILL), as a crash would: its clients lose the display.
  void kill();

 private:
  TempDir dir_;
  std::unique_ptr<Child> child_;
  std::string display_;
};

// X queries on `display` (":N"). Windows are found by title.
struct XWindowState {
  bool found = false;
  bool viewable = false;
  int width = 0;
  int height = 0;
};
XWindowState x_window_state(const std::string& display, const std::string& title);
// How many windows with this title are viewable.
int x_viewable_windows(const std::string& display, const std::string& title);
// The sizes (width, height) of the icons in the window's _NET_WM_ICON; empty when it has none.
std::vector<std::pair<int, int>> x_window_icons(const std::string& display, const std::string& title);
// Sends the window manager's close request (WM_DELETE_WINDOW) to the window with this title.
bool x_request_close(const std::string& display, const std::string& title);

// A private session bus (dbus-daemon) in a folder of its own, with a stand-in StatusNotifierWatcher
// on it when asked. available() is false when dbus-daemon is missing.
class SessionBus {
 public:
  SessionBus();
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;
  bool available() const { return daemon_ != nullptr; }
  const std::string& address() const { return address_; }
  // Starts the stand-in watcher; `host`: a tray host counts as registered. Waits until it owns
  // its name. Returns false when it could not.
  bool start_tray_watcher(bool host);
  // Switches the stand-in's host on or off.
  void toggle_tray_host();

 private:
  TempDir dir_;
  std::unique_ptr<Child> daemon_;
  std::unique_ptr<Child> watcher_;
  std::string address_;
};

// Serves fixed answers on 127.0.0.1 until destroyed; one request per connection.
class HttpServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
  };
  HttpServer();
  ~HttpServer();
  void set(const std::string& path, Answer answer);
  std::string url(const std::string& path) const;
  int requests(const std::string& path) const;

 private:
  void serve();
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, int> counts_;
  std::thread thread_;
};

// A blocking HTTP request with libcurl: {status, body}; status 0 when no answer came within
// `limit`.
std::pair<long, std::string> http_request(const std::string& method, const std::string& url,
                                          const std::string& body = {},
                                          std::chrono::milliseconds limit = std::chrono::seconds(60));

int free_tcp_port();

// A connection to the Unix socket at `path`, or -1 (also when a full backlog holds the connect
// for a second). The caller closes it.
int connect_unix(const std::filesystem::path& path);

// Another program's listener at the Unix socket `path` (mode 0777: any user reaches it) that
// answers "ok" to its first connection, whatever it is told, and counts the connections that told
// it anything. A program that takes that "ok" for its own running instance is fooled.
class ForeignOkListener {
 public:
  explicit ForeignOkListener(const std::filesystem::path& path);
  ForeignOkListener(const ForeignOkListener&) = delete;
  ForeignOkListener& operator=(const ForeignOkListener&) = delete;
  ~ForeignOkListener() { stop(); }
  // Whether the socket is bound and listening.
  bool listening() const { return listening_; }
  // Lets the listener go (by a connection of its own that says nothing) and waits for it.
  void stop();
  // Connections that said something before stop().
  int heard() const { return heard_.load(); }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool listening_ = false;
  std::atomic<int> heard_{0};
  std::thread thread_;
};

}  // namespace brelm::test
