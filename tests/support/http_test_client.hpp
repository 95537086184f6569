#pragma once
// A small blocking HTTP/1.1 client over a real socket, for tests of the agent runner's server.
// Every wait has a deadline, so a broken server fails a test instead of hanging it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace brelm::test {

using namespace std::chrono_literals;

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct SseEvent {
  std::string event;
  std::string data;
};

class HttpConnection {
 public:
  explicit HttpConnection(std::uint16_t port, const char* host = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, host, &addr.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
      throw std::runtime_error("connect failed");
    }
  }
  ~HttpConnection() { close(); }
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes with a reset (RST) rather than an orderly end, as a client that crashed or gave up.
  void reset() {
    if (fd_ < 0) return;
    const linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close();
  }
  // Ends the sending side only (`nc -N`): the answer can still be read.
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

  void send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
      auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  void send_request(const std::string& method, const std::string& target, const std::string& body = {},
                    std::optional<std::string> content_type = std::nullopt,
                    std::vector<std::pair<std::string, std::string>> extra = {}) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (content_type) req += "Content-Type: " + *content_type + "\r\n";
    bool has_length = false;
    for (auto& [k, v] : extra) {
      req += k + ": " + v + "\r\n";
      if (k == "Content-Length") has_length = true;
    }
    if (!has_length && (method == "POST" || !body.empty())) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n";
    send_raw(req);
    if (!body.empty()) send_raw(body);
  }

  // Reads one whole response (Content-Length, chunked or until close).
  HttpResponse read_response(std::chrono::milliseconds limit = 60s) {
    deadline_ = std::chrono::steady_clock::now() + limit;
    HttpResponse r = read_head();
    if (r.header("transfer-encoding") == "chunked") {
      while (auto chunk = read_chunk()) r.body += *chunk;
    } else if (auto len = r.header("content-length"); !len.empty()) {
      r.body = read_exact(std::stoul(len));
    } else {
      while (fill()) {
      }
      r.body = std::move(buf_);
      buf_.clear();
    }
    return r;
  }

  // Reads the head of a streamed response; then next_event() reads its events.
  HttpResponse read_head(std::chrono::milliseconds limit) {
    deadline_ = std::chrono::steady_clock::now() + limit;
    return read_head();
  }

  // The next server-sent event, or nullopt when the stream ended (last chunk or close).
  std::optional<SseEvent> next_event(std::chrono::milliseconds limit = 60s) {
    deadline_ = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto end = events_.find("\n\n", events_at_);
      if (end != std::string::npos) {
        std::string block = events_.substr(events_at_, end - events_at_);
        // Taken from the front without moving the rest: a chunk of thousands of events is read in
        // linear time, as a reader at full speed reads it.
        events_at_ = end + 2;
        if (events_at_ == events_.size()) {
          events_.clear();
          events_at_ = 0;
        }
        SseEvent ev;
        std::size_t pos = 0;
        while (pos <= block.size()) {
          auto nl = block.find('\n', pos);
          std::string line = block.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
          if (line.starts_with("event: ")) ev.event = line.substr(7);
          if (line.starts_with("data: ")) ev.data = line.substr(6);
          if (nl == std::string::npos) break;
          pos = nl + 1;
        }
        return ev;
      }
      if (stream_done_) return std::nullopt;
      auto chunk = read_chunk();
      if (!chunk) {
        stream_done_ = true;
        continue;
      }
      events_.erase(0, events_at_);
      events_at_ = 0;
      events_ += *chunk;
    }
  }

  // True when the peer closed the connection (waits up to `limit`).
  bool wait_closed(std::chrono::milliseconds limit) {
    deadline_ = std::chrono::steady_clock::now() + limit;
    try {
      while (fill()) buf_.clear();
      return true;
    } catch (const std::runtime_error&) {
      return false;
    }
  }

 private:
  // Appends what arrives; false on orderly close. Throws when the deadline passes.
  bool fill() {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw std::runtime_error("timed out waiting for the server");
      pollfd p{fd_, POLLIN, 0};
      int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
      if (rc == 0) continue;
      char tmp[65536];
      auto n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n < 0) return false;  // reset counts as closed
      if (n == 0) return false;
      buf_.append(tmp, static_cast<std::size_t>(n));
      return true;
    }
  }

  std::string read_line() {
    for (;;) {
      auto pos = buf_.find("\r\n");
      if (pos != std::string::npos) {
        std::string line = buf_.substr(0, pos);
        buf_.erase(0, pos + 2);
        return line;
      }
      if (!fill()) throw std::runtime_error("connection closed mid-line");
    }
  }

  std::string read_exact(std::size_t n) {
    while (buf_.size() < n) {
      if (!fill()) throw std::runtime_error("connection closed mid-body");
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

  HttpResponse read_head() {
    HttpResponse r;
    std::string status_line = read_line();
    if (status_line.size() < 12) throw std::runtime_error("bad status line: " + status_line);
    r.status = std::stoi(status_line.substr(9, 3));
    for (;;) {
      std::string line = read_line();
      if (line.empty()) break;
      auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers[name] = value;
    }
    return r;
  }

  std::optional<std::string> read_chunk() {
    std::string size_line;
    try {
      size_line = read_line();
    } catch (const std::runtime_error& e) {
      if (std::string_view(e.what()).starts_with("timed out")) throw;
      return std::nullopt;
    }
    std::size_t size = std::stoul(size_line, nullptr, 16);
    if (size == 0) {
      read_line();
      return std::nullopt;
    }
    std::string data = read_exact(size);
    read_line();
    return data;
  }

  int fd_ = -1;
  std::string buf_;
  std::string events_;
  std::size_t events_at_ = 0;  // where the next event of events_ begins
  bool stream_done_ = false;
  std::chrono::steady_clock::time_point deadline_{};
};

inline HttpResponse http_request(std::uint16_t port, const std::string& method, const std::string& target,
                                 const std::string& body = {}, std::optional<std::string> content_type = std::nullopt) {
  HttpConnection c(port);
  c.send_request(method, target, body, content_type, {{"Connection", "close"}});
  return c.read_response();
}

inline HttpResponse post_json(std::uint16_t port, const std::string& target, const std::string& body) {
  return http_request(port, "POST", target, body, "application/json");
}

}  // namespace brelm::test
