/*
 * Starts and tears down the outside processes and services the desktop tests need, and queries
 * them. Child forks a program into a process group of its own with its output appended to a log
 * file. Xvfb and SessionBus build on Child to run an X server and a dbus-daemon in temporary
 * folders, and wait until each is usable. The X functions open a fresh connection per call and
 * walk the window tree to find windows by their _NET_WM_NAME title. HttpServer answers fixed
 * bodies per path from a background thread, http_request is a libcurl client, and connect_unix and
 * ForeignOkListener handle Unix sockets.
 */
#include "desktop_support.hpp"

#include "../../support/eventually.hpp"
#include "../../support/loopback.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <curl/curl.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace brelm::test {

namespace fs = std::filesystem;

// A file that cannot be opened yields an empty string, and callers such as read_store rely on
// that.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Everything execve needs is built before fork, so the child makes only system calls. cargv and
// cenv point into argv and env_strings, which live on in both processes until execve.
Child::Child(std::vector<std::string> argv, std::map<std::string, std::string> env, fs::path log)
    : log_(std::move(log)) {
  std::vector<std::string> env_strings;
  // The child gets only these NAME=value strings, not the test's own environment.
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env_strings) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  // The log is appended to, so an existing log keeps its text. O_CLOEXEC keeps this descriptor out
  // of the new program, while the dup2 copies on 1 and 2 stay open.
  const int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  pid_ = ::fork();
  // In the child, a process group of its own lets the destructor kill the program together with
  // anything it started, and stdin reads /dev/null. Exit status 127 means execve failed, for
  // example on a wrong path.
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    const int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(out);
}

// A child not yet reaped is killed as a whole group (-pid_) and then by its pid, which still
// reaches it if setpgid had not run yet. It is then reaped so that no zombie remains.
Child::~Child() {
  if (pid_ > 0 && !status_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

// Polls with WNOHANG through eventually until the child is reaped or the limit passes. A status
// once taken stays in status_, so later calls return it at once and running() turns false. nullopt
// means the child was still running at the limit.
std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  eventually([&] {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
    return status_.has_value();
  }, limit);
  return status_;
}

// Goes to the child's pid only, not its group. Nothing is sent after the child has been reaped, so
// a reused pid is not hit.
void Child::signal(int sig) const {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

// Starts from an empty map rather than the test's environment. Only PATH is carried over, so
// DISPLAY, HOME and the rest come from extra, which also overrides any key set here.
std::map<std::string, std::string> base_env(std::map<std::string, std::string> extra) {
  std::map<std::string, std::string> env;
  if (const char* p = std::getenv("PATH")) env["PATH"] = p;
  env["LANG"] = "C.UTF-8";
  // In sanitizer builds the program's leak report would cover GTK's and fontconfig's one-time
  // allocations and change its exit code; what the tests check is its own behaviour.
  env["ASAN_OPTIONS"] = "detect_leaks=0";
  env["UBSAN_OPTIONS"] = "print_stacktrace=1";
  // Xvfb has no GPU: WebKit's GL goes to Mesa's llvmpipe, whose LLVM shader compiler crashed the
  // web process on a busy machine when WebKit's GPU painting threads and its compositor used it
  // at once. Painting on the processor leaves the compositor the only user of GL.
  env["WEBKIT_SKIA_ENABLE_CPU_RENDERING"] = "1";
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}

// On any failure the constructor returns with child_ empty, which available() reports. The local
// Child is then destroyed, killing the server.
Xvfb::Xvfb() {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) return;
  int fds[2];
  if (::pipe(fds) != 0) return;
  // -displayfd picks a free display and writes its number once the server listens.
  const std::string fd_text = std::to_string(fds[1]);
  // pipe() sets no close-on-exec, so Xvfb inherits the write end whose number it is given. The
  // parent closes its own copy, so an exiting Xvfb gives end-of-file on the read end.
  auto child = std::make_unique<Child>(
      std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", fd_text, "-screen", "0", "1280x800x24",
                               "-nolisten", "tcp", "-noreset"},
      base_env({}), dir_.path() / "xvfb.log");
  ::close(fds[1]);
  std::string number;
  // A wait for readiness: seconds on an idle machine, minutes on a busy one.
  pollfd p{fds[0], POLLIN, 0};
  // Reads the number one byte at a time until the newline, end-of-file, or kReady of silence. For
  // example, '1', '2', '\n' gives the display ":12".
  while (::poll(&p, 1, static_cast<int>(kReady.count())) > 0) {
    char c = 0;
    if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  ::close(fds[0]);
  // Nothing was read, so Xvfb ended or stayed silent.
  if (number.empty()) return;
  display_ = ":" + number;
  // Only a display that takes a client counts (-noreset: our probe's leaving must not make the
  // server reset while the program connects).
  const bool takes_clients = eventually([&] {
    // Each probe opens and then closes a fresh connection, every 50 ms for up to kReady. Only on
    // success does child_ take over the process.
    Display* d = XOpenDisplay(display_.c_str());
    if (d) XCloseDisplay(d);
    return d != nullptr;
  }, kReady, std::chrono::milliseconds(50));
  if (takes_clients) {
    child_ = std::move(child);
    return;
  }
  // The server is killed as child goes out of scope, so available() stays false.
  std::fprintf(stderr, "Xvfb on %s takes no client: %s\n", display_.c_str(),
               read_file(dir_.path() / "xvfb.log").c_str());
}

// SIGTERM, then up to ten seconds of waiting. A server still running after that is killed by
// child_'s own destructor.
Xvfb::~Xvfb() {
  // Ended in order, it removes its socket and lock files.
  if (child_) {
    child_->signal(SIGTERM);
    child_->wait(std::chrono::seconds(10));
  }
}

// Does nothing after an earlier kill or when no server started. display_ is ":N", so substr(1)
// gives N: ":12" leads to /tmp/.X12-lock and /tmp/.X11-unix/X12. Errors from remove are ignored.
void Xvfb::kill() {
  if (!child_) return;
  child_->signal(SIGKILL);
  child_->wait(std::chrono::seconds(30));
  child_.reset();
  // What it would have removed on an orderly end.
  const std::string number = display_.substr(1);
  std::error_code ec;
  fs::remove("/tmp/.X" + number + "-lock", ec);
  fs::remove("/tmp/.X11-unix/X" + number, ec);
}

namespace {

// Windows come and go while we walk the tree: a vanished window is no reason to end the test.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

// One connection per query, closed on scope exit. d is null when the display cannot be opened, and
// every caller checks it. XSetErrorHandler replaces Xlib's handler for the whole process.
struct XDisplay {
  explicit XDisplay(const std::string& name) : d(XOpenDisplay(name.c_str())) {
    XSetErrorHandler(ignore_x_errors);
  }
  ~XDisplay() {
    if (d) XCloseDisplay(d);
  }
  Display* d;
};

// Reads up to 1024 32-bit units of _NET_WM_NAME as UTF8_STRING. A window without the property
// gives an empty title.
std::string window_title(Display* d, Window w) {
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after,
                         &data) == Success &&
      data) {
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return title;
}

// Depth-first, a window before its children, stopping at the first match. 0 means no window has
// this title or the tree query failed.
Window find_window(Display* d, Window root, const std::string& title) {
  if (window_title(d, root) == title) return root;
  Window parent, root_ret;
  Window* kids = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, root, &root_ret, &parent, &kids, &n)) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < n && !found; ++i) found = find_window(d, kids[i], title);
  if (kids) XFree(kids);
  return found;
}

// Unlike find_window, it walks the whole tree and adds one for each matching window whose map
// state is IsViewable, so two mapped windows with the same title give 2.
int count_viewable(Display* d, Window w, const std::string& title) {
  int n = 0;
  if (window_title(d, w) == title) {
    XWindowAttributes attrs{};
    if (XGetWindowAttributes(d, w, &attrs) && attrs.map_state == IsViewable) ++n;
  }
  Window parent, root_ret;
  Window* kids = nullptr;
  unsigned int count = 0;
  // A window that vanished during the walk still counts for itself, and its children are skipped.
  if (!XQueryTree(d, w, &root_ret, &parent, &kids, &count)) return n;
  for (unsigned int i = 0; i < count; ++i) n += count_viewable(d, kids[i], title);
  if (kids) XFree(kids);
  return n;
}

}  // namespace

int x_viewable_windows(const std::string& display, const std::string& title) {
  XDisplay x(display);
  return x.d ? count_viewable(x.d, DefaultRootWindow(x.d), title) : 0;
}

// Width and height are those of the first window found with the title. An unopened display or a
// missing window gives found == false.
XWindowState x_window_state(const std::string& display, const std::string& title) {
  XDisplay x(display);
  if (!x.d) return {};
  Window w = find_window(x.d, DefaultRootWindow(x.d), title);
  if (!w) return {};
  XWindowAttributes attrs{};
  XGetWindowAttributes(x.d, w, &attrs);
  return {true, attrs.map_state == IsViewable, attrs.width, attrs.height};
}

std::vector<std::pair<int, int>> x_window_icons(const std::string& display, const std::string& title) {
  std::vector<std::pair<int, int>> sizes;
  XDisplay x(display);
  if (!x.d) return sizes;
  Window w = find_window(x.d, DefaultRootWindow(x.d), title);
  if (!w) return sizes;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(x.d, w, XInternAtom(x.d, "_NET_WM_ICON", False), 0, 1L << 24, False, XA_CARDINAL, &type,
                         &format, &count, &after, &data) != Success || !data) {
    return sizes;
  }
  // CARDINAL/32 comes as longs: width, height, then width*height pixels, repeated.
  const auto* v = reinterpret_cast<const unsigned long*>(data);
  // With a 16x16 and then a 32x32 icon, entries 0 and 1 are 16, 16 and i jumps to 2+256 = 258.
  // Entries 258 and 259 are 32, 32, then i = 258+2+1024 = 1284 = count, which ends the loop. A
  // zero size, or an icon running past count, stops the walk and keeps the sizes read so far.
  for (unsigned long i = 0; i + 2 <= count;) {
    const auto w_px = v[i], h_px = v[i + 1];
    if (w_px == 0 || h_px == 0 || i + 2 + w_px * h_px > count) break;
    sizes.emplace_back(static_cast<int>(w_px), static_cast<int>(h_px));
    i += 2 + w_px * h_px;
  }
  XFree(data);
  return sizes;
}

// The daemon counts as started once its socket file appears within 30 seconds. Otherwise it is
// killed and available() is false.
SessionBus::SessionBus() {
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0) return;
  const fs::path socket = dir_.path() / "bus";
  address_ = "unix:path=" + socket.string();
  daemon_ = std::make_unique<Child>(
      std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_},
      base_env({}), dir_.path() / "dbus-daemon.log");
  if (!eventually([&] { return fs::exists(socket); }, std::chrono::seconds(30), std::chrono::milliseconds(100))) {
    daemon_.reset();
  }
}

// The watcher is killed before the daemon it is connected to.
SessionBus::~SessionBus() {
  watcher_.reset();
  daemon_.reset();
}

// Replaces any earlier watcher, whose Child destructor kills it. Readiness is the word "ready" in
// its log. The wait ends early if the watcher exits, and the log is checked once more afterwards.
bool SessionBus::start_tray_watcher(bool host) {
  if (!daemon_) return false;
  std::vector<std::string> argv{BRELM_TRAY_WATCHER_STANDIN_PATH};
  if (host) argv.push_back("--host");
  const fs::path log = dir_.path() / "watcher.log";
  watcher_ = std::make_unique<Child>(argv, base_env({{"DBUS_SESSION_BUS_ADDRESS", address_}}), log);
  const auto ready = [&] { return read_file(log).find("ready") != std::string::npos; };
  eventually([&] { return ready() || !watcher_->running(); }, std::chrono::minutes(1), std::chrono::milliseconds(100));
  return ready();
}

void SessionBus::toggle_tray_host() {
  if (watcher_) watcher_->signal(SIGUSR1);
}

// true means the window was found and the message flushed, not that the window closed.
bool x_request_close(const std::string& display, const std::string& title) {
  XDisplay x(display);
  if (!x.d) return false;
  Window w = find_window(x.d, DefaultRootWindow(x.d), title);
  if (!w) return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(x.d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(x.d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(x.d, w, False, NoEventMask, &ev);
  XFlush(x.d);
  return true;
}

// The socket already listens before the thread starts, so url() and requests work at once.
HttpServer::HttpServer() {
  const LoopbackSocket s = listen_loopback();
  fd_ = s.fd;
  port_ = s.port;
  thread_ = std::thread([this] { serve(); });
}

// serve sees stop_ within its 100 ms poll timeout. The socket is closed only after the join, so
// the thread never uses a closed descriptor.
HttpServer::~HttpServer() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

void HttpServer::set(const std::string& path, Answer answer) {
  std::lock_guard lock(mutex_);
  answers_[path] = std::move(answer);
}

std::string HttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

int HttpServer::requests(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(path);
  return it == counts_.end() ? 0 : it->second;
}

// Handles one connection at a time on this thread: read the head, answer, close. An unknown path
// gets 404 "not found" and is still counted. The answer is copied under the lock, so set() may run
// meanwhile. Content-Length and Connection: close tell the client where the body ends.
void HttpServer::serve() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    const std::string path = request_path(recv_request_head(c));
    Answer answer{404, "not found"};
    {
      std::lock_guard lock(mutex_);
      ++counts_[path];
      if (auto it = answers_.find(path); it != answers_.end()) answer = it->second;
    }
    std::string response = "HTTP/1.1 " + std::to_string(answer.status) +
                           " X\r\nContent-Length: " + std::to_string(answer.body.size()) +
                           "\r\nConnection: close\r\n\r\n" + answer.body;
    send_all(c, response);
    ::close(c);
  }
}

// Uses a fresh easy handle per call. The JSON content type goes with every method, but a body goes
// only with POST and PUT. NOSIGNAL keeps libcurl's timeouts from using signals in a threaded test.
// After a failed transfer, out may still hold partial text.
std::pair<long, std::string> http_request(const std::string& method, const std::string& url,
                                          const std::string& body, std::chrono::milliseconds limit) {
  CURL* c = curl_easy_init();
  std::string out;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (method == "POST" || method == "PUT") curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION,
                   +[](char* d, size_t s, size_t n, void* u) -> size_t {
                     static_cast<std::string*>(u)->append(d, s * n);
                     return s * n;
                   });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  long status = 0;
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return {status, out};
}

int free_tcp_port() { return free_loopback_port(); }

// Returns -1 when the path does not fit sun_path with its terminating NUL, when socket creation
// fails, or when the connect is refused or times out.
int connect_unix(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  if (p.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // A full backlog holds a connect for at most this long.
  timeval limit{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The last byte of the zeroed sun_path stays 0, so an over-long path is cut short. listening_
// needs all four steps to succeed, and chmod 0777 lets another user connect.
ForeignOkListener::ForeignOkListener(const std::filesystem::path& path) : path_(path) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  listening_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
               ::listen(fd_, 4) == 0 && ::chmod(path.c_str(), 0777) == 0;
  if (!listening_) return;
  // Serves a single connection and then ends. heard_ goes up if one read got any bytes, and "ok"
  // is sent either way. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
  thread_ = std::thread([this] {
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    char buf[64];
    if (::read(fd, buf, sizeof buf) > 0) ++heard_;
    (void)!::send(fd, "ok\n", 3, MSG_NOSIGNAL);
    ::close(fd);
  });
}

// The thread blocks in accept, so stop makes one silent connection itself. That connection reads 0
// bytes and is not counted. If the connect fails, shutdown makes the accept return instead. fd_ is
// closed after the join and set to -1, so a second stop, as from the destructor, closes nothing.
void ForeignOkListener::stop() {
  if (thread_.joinable()) {
    const int fd = connect_unix(path_);
    if (fd >= 0) {
      ::close(fd);
    } else {
      ::shutdown(fd_, SHUT_RDWR);  // wakes the accept all the same
    }
    thread_.join();
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace brelm::test
