// A minimal ACP agent for benchmarks: answers at once and, on a prompt, emits session updates
// stamped with the monotonic clock so a reader in another process can measure relay latency.
// The prompt text carries the load: "bench count=N rate=R hold=H burst=1" (R = 0: as fast as
// possible; H: milliseconds to keep the turn open after the last update, so a caller can still
// subscribe; burst=1: all N updates built first and written at once, each stamped with the time of
// that one write, as an agent that writes faster than anyone reads).
//
// One thread, like the event loop of a real agent: no thread has to be woken to start a turn, and
// a session/cancel read while the turn waits (pacing or hold) ends it early.
#include <nlohmann/json.hpp>

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <deque>
#include <optional>
#include <regex>
#include <string>
#include <vector>

using nlohmann::json;

namespace {

long long now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Writes all of `s` to standard output; a failed write ends it (the runner has gone).
void write_all(const std::string& s) {
  const char* p = s.data();
  std::size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(1, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void write_line(const json& j) {
  std::string s = j.dump();
  s.push_back('\n');
  write_all(s);
}

// Lines from standard input, with a time limit on the wait.
class Input {
 public:
  // The next line; nullopt on timeout (deadline_ns reached) or at end of input (eof() then true).
  // deadline_ns < 0 waits without limit.
  std::optional<std::string> next(long long deadline_ns) {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      if (eof_) return std::nullopt;
      int timeout = -1;
      if (deadline_ns >= 0) {
        long long left = deadline_ns - now_ns();
        if (left <= 0) return std::nullopt;
        timeout = static_cast<int>((left + 999999) / 1000000);
      }
      pollfd p{0, POLLIN, 0};
      int r = ::poll(&p, 1, timeout);
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) {
        if (deadline_ns >= 0 && now_ns() >= deadline_ns) return std::nullopt;
        continue;
      }
      char tmp[65536];
      ssize_t n = ::read(0, tmp, sizeof tmp);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        eof_ = true;
        continue;
      }
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }
  bool eof() const { return eof_ && buf_.find('\n') == std::string::npos; }

 private:
  std::string buf_;
  bool eof_ = false;
};

Input input;
std::deque<std::string> deferred;  // lines read during a turn, handled after it
long sessions = 0;

bool is_cancel(const std::string& line) {
  json msg = json::parse(line, nullptr, false);
  return !msg.is_discarded() && msg.value("method", "") == "session/cancel";
}

// Waits until `deadline_ns`; true when a cancel arrived meanwhile.
bool wait_until(long long deadline_ns) {
  while (now_ns() < deadline_ns) {
    auto line = input.next(deadline_ns);
    if (!line) {
      if (input.eof()) return true;
      continue;
    }
    if (is_cancel(*line)) return true;
    deferred.push_back(std::move(*line));
  }
  return false;
}

std::string prompt_text(const json& params) {
  std::string text;
  if (params.contains("prompt") && params["prompt"].is_array()) {
    for (const auto& block : params["prompt"]) {
      if (block.value("type", "") == "text") text += block.value("text", "");
    }
  }
  return text;
}

json update_line(const std::string& session_id, long seq, const std::string& stamp) {
  return {{"jsonrpc", "2.0"},
          {"method", "session/update"},
          {"params",
           {{"sessionId", session_id},
            {"update",
             {{"sessionUpdate", "agent_message_chunk"},
              {"content", {{"type", "text"}, {"text", "bench:" + std::to_string(seq) + ":" + stamp + ":"}}}}}}}};
}

// Every update built first, then one write; the stamps, of a fixed width, are filled in just before it.
void write_burst(const std::string& session_id, long count) {
  const std::string blank(20, '0');
  std::string out;
  std::vector<std::size_t> stamps;
  for (long i = 0; i < count; ++i) {
    std::string line = update_line(session_id, i, blank).dump();
    const std::string key = "bench:" + std::to_string(i) + ":";
    stamps.push_back(out.size() + line.find(key) + key.size());
    out += line;
    out.push_back('\n');
  }
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%020lld", now_ns());
  for (auto at : stamps) out.replace(at, blank.size(), stamp);
  write_all(out);
}

void run_turn(const json& id, const std::string& session_id, const std::string& text) {
  static const std::regex count_re("count=(\\d+)");
  static const std::regex rate_re("rate=(\\d+)");
  static const std::regex hold_re("hold=(\\d+)");
  static const std::regex burst_re("burst=1\\b");
  long count = 10, rate = 0, hold_ms = 0;
  std::smatch m;
  if (std::regex_search(text, m, count_re)) count = std::stol(m[1]);
  if (std::regex_search(text, m, rate_re)) rate = std::stol(m[1]);
  if (std::regex_search(text, m, hold_re)) hold_ms = std::stol(m[1]);
  bool cancelled = false;
  const long long start = now_ns();
  if (std::regex_search(text, burst_re)) {
    write_burst(session_id, count);
    count = 0;
  }
  for (long i = 0; i < count && !cancelled; ++i) {
    if (rate > 0 && wait_until(start + i * 1000000000LL / rate)) {
      cancelled = true;
      break;
    }
    write_line(update_line(session_id, i, std::to_string(now_ns())));
  }
  if (!cancelled && hold_ms > 0) cancelled = wait_until(now_ns() + hold_ms * 1000000LL);
  write_line({{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"stopReason", cancelled ? "cancelled" : "end_turn"}}}});
}

void handle(const std::string& line) {
  json msg = json::parse(line, nullptr, false);
  if (msg.is_discarded() || !msg.contains("method")) return;  // answers to our (no) requests
  const std::string method = msg["method"];
  const json id = msg.value("id", json());
  if (method == "initialize") {
    write_line({{"jsonrpc", "2.0"}, {"id", id},
                {"result", {{"protocolVersion", 1}, {"agentCapabilities", {{"loadSession", false}}}}}});
  } else if (method == "session/new") {
    // Unique across agents: the host looks agents up by session id.
    write_line({{"jsonrpc", "2.0"}, {"id", id},
                {"result", {{"sessionId", "bench-" + std::to_string(::getpid()) + "-" + std::to_string(++sessions)}}}});
  } else if (method == "session/prompt") {
    const json& params = msg["params"];
    run_turn(id, params.value("sessionId", ""), prompt_text(params));
  } else if (method == "session/cancel") {
    // No turn is running: nothing to cancel.
  } else if (!id.is_null()) {
    write_line({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32601}, {"message", "Method not found"}}}});
  }
}

}  // namespace

int main() {
  for (;;) {
    if (!deferred.empty()) {
      std::string line = std::move(deferred.front());
      deferred.pop_front();
      handle(line);
      continue;
    }
    auto line = input.next(-1);
    if (!line) break;
    handle(*line);
  }
  return 0;
}
