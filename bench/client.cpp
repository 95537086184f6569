// The measuring side of the host benchmarks: a server-sent-event reader, a chat client of the
// headless runner, and the direct reference driver that speaks ACP to the stub over pipes itself.
//
//   bench_client progress    --runner PATH --stub PATH --relay PATH --work DIR --out FILE
//   bench_client first-event --runner PATH --stub PATH --work DIR --out FILE
//   bench_client idle-rss    --runner PATH --work DIR --out FILE
// progress and first-event take --port N --pid P instead of --runner to measure a runner that is
// already running (for profiling it from outside), and --skip-pipe 1 to leave out the reference.
// progress measures throughput in --tp-samples samples per side (default 7) of at least
// --tp-min-ms of traffic each (default 1000), in bursts of --tp-burst updates (default and most
// 998: with the turn's start and end, the stream's backlog bound); --tp-only 1 leaves out the
// latency runs.
//   bench_client health-burst --runner PATH --stub PATH --work DIR --out FILE
// health-burst times GET /health, one request at a time, while --chats chats (default 120) for
// as many new projects start their agents at once (the chats' answers are not waited for in
// turn: all are sent together); --quiet-ms of probes before the burst (default 1000) give the
// baseline.
//   bench_client burst --runner PATH --stub PATH --relay PATH --work DIR --out FILE
// burst times --count updates (default 10,000) that the agent writes at once, delivered to a reader
// at full speed, per update, host and reference alternated over --reps bursts each (default 5).
//   bench_client stop --runner PATH --stub PATH --work DIR --out FILE
// stop times SIGTERM to the runner's exit with --agents live agents (default 4), each in a turn held
// open with its progress stream, every stream read at full speed but one, whose reader stopped in
// the middle of a burst; the reference starts the same agents directly, in held turns, and times
// SIGTERM to their groups until the last has exited. --reps runs of each (default 5).
//   bench_client free-port | get --port N --path P
//
// Every run prints its numbers as JSON to --out; bench_report turns them into the report.
#include "bench_util.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

struct Args {
  std::map<std::string, std::string> kv;
  std::string get(const std::string& k, std::string def = {}) const {
    auto it = kv.find(k);
    return it == kv.end() ? def : it->second;
  }
  long num(const std::string& k, long def) const {
    auto it = kv.find(k);
    return it == kv.end() ? def : std::stol(it->second);
  }
};

Args parse_args(int argc, char** argv, int from) {
  Args a;
  for (int i = from; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (!k.starts_with("--")) bench::die("bad argument " + k);
    a.kv[k.substr(2)] = argv[i + 1];
  }
  return a;
}

void write_json(const std::string& path, const json& j) {
  std::ofstream f(path);
  f << j.dump(2) << "\n";
  if (!f) bench::die("cannot write " + path);
}

// ---- the headless runner as a child of ours ----

class Runner {
 public:
  Runner(const std::string& exe, const fs::path& work, const std::string& log_level) {
    fs::create_directories(work / "data");
    fs::create_directories(work / "projects");
    log_ = (work / "runner.log").string();
    // Keep the runner's files out of the user's folders.
    ::setenv("XDG_DATA_HOME", (work / "data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (work / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (work / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (work / "data").c_str(), 1);
    child_ = bench::Child::spawn({exe, "--port", "0", "--projects-dir", (work / "projects").string(), "--log-level",
                                  log_level},
                                 false, false, log_.c_str());
    try {
      await_listening();
    } catch (...) {
      child_.end(5000);  // a runner that never answered is not left running
      throw;
    }
  }
  // Uses a runner that is already listening (for profiling it from outside).
  Runner(std::uint16_t port, pid_t pid) : port_(port), attached_pid_(pid) {}
  ~Runner() { child_.end(5000); }
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return attached_pid_ > 0 ? attached_pid_ : child_.pid; }
  // SIGTERM to the runner alone, as a service manager sends it; returns once it has exited.
  void terminate_and_wait() {
    ::kill(child_.pid, SIGTERM);
    child_.wait();
  }

 private:
  // Reads the runner's port from its start line, then waits until it answers /health.
  void await_listening() {
    const auto deadline = bench::now_ns() + 60'000'000'000LL;
    while (bench::now_ns() < deadline) {
      std::ifstream f(log_);
      std::string line;
      while (std::getline(f, line)) {
        // "brelm-agent-runner <version> 监听 <addr>:<port>"
        auto p = line.find("监听 ");
        if (p == std::string::npos) continue;
        auto colon = line.rfind(':');
        port_ = static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
      }
      if (port_ != 0) break;
      int status = 0;
      if (::waitpid(child_.pid, &status, WNOHANG) == child_.pid) {
        child_.pid = -1;  // reaped: nothing of it is left to end
        bench::die("runner exited at start; see " + log_);
      }
      ::usleep(20000);
    }
    if (port_ == 0) bench::die("runner did not report its port; see " + log_);
    for (int i = 0; i < 500; ++i) {
      auto r = bench::http_request(port_, "GET", "/health");
      if (r && r->status == 200) return;
      ::usleep(10000);
    }
    bench::die("runner does not answer /health");
  }

  bench::Child child_;
  std::string log_;
  std::uint16_t port_ = 0;
  pid_t attached_pid_ = 0;
};

std::unique_ptr<Runner> make_runner(const Args& a, const fs::path& work) {
  if (!a.get("port").empty())
    return std::make_unique<Runner>(static_cast<std::uint16_t>(a.num("port", 0)), static_cast<pid_t>(a.num("pid", 0)));
  return std::make_unique<Runner>(a.get("runner"), work, a.get("log-level", "info"));
}

json chat_body(const std::string& stub, const std::string& project, const std::optional<std::string>& session,
               const std::string& prompt) {
  json body = {{"user_id", "bench"},
               {"project_id", project},
               {"prompt", prompt},
               {"agent_config", {{"agent_server", {{"agent_id", "bench-stub"}, {"command", stub}, {"args", json::array()}}}}}};
  if (session) body["session_id"] = *session;
  return body;
}

// POSTs a chat; returns the session id of a success envelope. A busy answer ("9010": the previous
// turn's end was streamed a moment before the agent was marked idle) is retried; `t0`, when given,
// is set to the start of the attempt that was taken.
std::string post_chat(std::uint16_t port, const json& body, std::int64_t* t0 = nullptr) {
  for (int attempt = 0;; ++attempt) {
    if (t0) *t0 = bench::now_ns();
    auto r = bench::http_request(port, "POST", "/computer/chat", body.dump());
    if (!r) bench::die("chat: no answer");
    auto j = json::parse(r->body, nullptr, false);
    if (r->status == 200 && !j.is_discarded() && j.value("code", "") == "9010" && attempt < 2000) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    if (r->status != 200 || j.is_discarded() || j.value("code", "") != "0000")
      bench::die("chat refused: " + std::to_string(r->status) + " " + r->body);
    return j["data"]["session_id"].get<std::string>();
  }
}

void post_stop(std::uint16_t port, const std::string& project) {
  json body = {{"user_id", "bench"}, {"project_id", project}};
  bench::http_request(port, "POST", "/computer/agent/stop", body.dump());
}

// ---- what the reader keeps of each event ----

struct Rec {
  std::string event;
  std::int64_t recv_ns = 0;
  long seq = -1;
  std::int64_t sent_ns = 0;
  bool update = false;  // an agent session update (host) or a relayed agent line (pipe)
  bool end = false;     // the prompt's end
};

Rec classify(const bench::SseEvent& e) {
  Rec r;
  r.event = e.event;
  r.recv_ns = e.recv_ns;
  if (auto s = bench::find_stamp(e.data)) {
    r.seq = s->first;
    r.sent_ns = s->second;
  }
  r.end = e.event == "end_turn" || e.data.find("\"messageType\":\"sessionPromptEnd\"") != std::string::npos;
  r.update = !r.end && (e.data.find("\"messageType\":\"agentSessionUpdate\"") != std::string::npos ||
                        e.event == "agent_message_chunk");
  return r;
}

// Collects events from a thread; the measuring thread waits on it.
class Collector {
 public:
  // Wakes the waiter only for what its predicates look at (an end, the first update): a wake-up
  // per message would put the measuring thread on the CPUs under test at the message rate.
  void add(const Rec& r) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      recs_.push_back(r);
      if (r.end) ++ends_, wake = true;
      if (r.update && ++updates_ == 1) wake = true;
    }
    if (wake) cv_.notify_all();
  }
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  // Waits until `pred(updates, ends)` or the stream closed or the deadline passed.
  template <class P>
  bool wait(P pred, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return closed_ || pred(updates_, ends_); }) && !closed_;
  }
  std::vector<Rec> take() {
    std::lock_guard lock(mu_);
    std::vector<Rec> out;
    out.swap(recs_);
    updates_ = 0;
    ends_ = 0;
    return out;
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Rec> recs_;
  long updates_ = 0, ends_ = 0;
  bool closed_ = false;
};

// A progress stream of the runner, read on a thread of its own.
class SseStream {
 public:
  SseStream(std::uint16_t port, const std::string& session_id) {
    fd_ = bench::tcp_connect(port);
    if (fd_ < 0) bench::die("progress: connect failed");
    bench::write_all(fd_, "GET /computer/progress/" + session_id +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n");
    bench::HttpResponse head;
    std::string rest;
    if (!bench::read_head(fd_, head, rest) || head.status != 200) bench::die("progress: bad answer");
    chunked_ = bench::lower(head.headers).find("transfer-encoding: chunked") != std::string::npos;
    thread_ = std::thread([this, rest] { run(rest); });
  }
  ~SseStream() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  Collector& events() { return col_; }

 private:
  void run(std::string first) {
    bench::SseParser parser;
    bench::ChunkDecoder dec;
    auto on = [this](const bench::SseEvent& e) { col_.add(classify(e)); };
    auto feed = [&](std::string_view bytes, std::int64_t t) {
      if (!chunked_) return parser.feed(bytes, t, on), true;
      std::string payload;
      bool more = dec.feed(bytes, payload);
      parser.feed(payload, t, on);
      return more;
    };
    bool more = feed(first, bench::now_ns());
    char buf[65536];
    while (more) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      more = feed(std::string_view(buf, static_cast<std::size_t>(n)), bench::now_ns());
    }
    col_.close();
  }
  int fd_ = -1;
  bool chunked_ = false;
  Collector col_;
  std::thread thread_;
};

// ---- progress relay ----

struct RelayRun {
  long count = 0, rate = 0;
  long received = 0, lost = 0, duplicates = 0;
  std::vector<double> latency_us;
  double throughput = 0;  // messages per second, first send to last receipt
  std::int64_t span_ns = 0;  // first send to last receipt
  bool ended = false;
  double host_cpu_us = -1;         // CPU time the runner spent during the run
  long host_context_switches = -1;  // context switches of the runner's threads during the run
};

RelayRun summarise(const std::vector<Rec>& recs, long count, long rate) {
  RelayRun r;
  r.count = count;
  r.rate = rate;
  std::set<long> seen;
  std::int64_t first_sent = 0, last_recv = 0;
  for (const auto& e : recs) {
    if (e.end) r.ended = true;
    if (!e.update || e.seq < 0) continue;
    if (!seen.insert(e.seq).second) {
      ++r.duplicates;
      continue;
    }
    ++r.received;
    r.latency_us.push_back(static_cast<double>(e.recv_ns - e.sent_ns) / 1000.0);
    if (first_sent == 0 || e.sent_ns < first_sent) first_sent = e.sent_ns;
    last_recv = std::max(last_recv, e.recv_ns);
  }
  r.lost = count - r.received;
  if (r.received > 0 && last_recv > first_sent) r.span_ns = last_recv - first_sent;
  if (r.span_ns > 0)
    r.throughput = static_cast<double>(r.received) / (static_cast<double>(last_recv - first_sent) / 1e9);
  return r;
}

json to_json(const RelayRun& r) {
  return {{"count", r.count},
          {"rate", r.rate},
          {"received", r.received},
          {"lost", r.lost},
          {"duplicates", r.duplicates},
          {"ended", r.ended},
          {"p50_us", bench::percentile(r.latency_us, 50)},
          {"p90_us", bench::percentile(r.latency_us, 90)},
          {"p99_us", bench::percentile(r.latency_us, 99)},
          {"max_us", r.latency_us.empty() ? 0.0 : *std::max_element(r.latency_us.begin(), r.latency_us.end())},
          {"throughput_per_s", r.throughput},
          {"host_cpu_us_per_msg", r.host_cpu_us < 0 || r.received == 0 ? -1.0 : r.host_cpu_us / static_cast<double>(r.received)},
          {"host_ctx_switches_per_msg",
           r.host_context_switches < 0 || r.received == 0 ? -1.0
                                                         : static_cast<double>(r.host_context_switches) / static_cast<double>(r.received)}};
}

std::string load_prompt(long count, long rate) {
  return "bench count=" + std::to_string(count) + " rate=" + std::to_string(rate);
}

RelayRun pipe_run(const std::string& relay, const std::string& stub, long count, long rate,
                  const std::string& prompt) {
  auto child = bench::Child::spawn({relay, stub, prompt}, false, true);
  Collector col;
  bench::SseParser parser;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(child.out, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    parser.feed(std::string_view(buf, static_cast<std::size_t>(n)), bench::now_ns(),
                [&](const bench::SseEvent& e) { col.add(classify(e)); });
  }
  child.wait();
  return summarise(col.take(), count, rate);
}

RelayRun pipe_run(const std::string& relay, const std::string& stub, long count, long rate) {
  return pipe_run(relay, stub, count, rate, load_prompt(count, rate));
}

// ---- throughput: many bursts per sample, host and reference alternated ----

constexpr long kStreamBacklog = 1000;  // messages a live stream may fall behind before it ends

// The reference kept running across bursts: one relay, one agent, one session; a line on the
// relay's standard input starts the next burst.
class PipeSession {
 public:
  PipeSession(const std::string& relay, const std::string& stub, const std::string& prompt)
      : child_(bench::Child::spawn({relay, stub, prompt, "--stdin"}, true, true)) {
    thread_ = std::thread([this] {
      bench::SseParser parser;
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(child_.out, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        parser.feed(std::string_view(buf, static_cast<std::size_t>(n)), bench::now_ns(),
                    [&](const bench::SseEvent& e) { col_.add(classify(e)); });
      }
      col_.close();
    });
  }
  ~PipeSession() {
    child_.close_in();  // the relay ends at the end of its input
    thread_.join();
    child_.wait();
  }
  void start_burst() { bench::write_all(child_.in, "\n"); }
  Collector& events() { return col_; }

 private:
  bench::Child child_;
  Collector col_;
  std::thread thread_;
};

// One sample of each side: bursts until each side's summed burst time (first send to last
// receipt of each burst) reaches `min_ns`, the two sides interleaved burst by burst, the one with
// less time so far going next, so that both meet the same neighbours on the machine. The gaps
// between bursts (starting the next one) are not counted: the figure is the relay rate while
// messages flow, not the rate of starting prompts.
struct Sample {
  long bursts = 0, messages = 0, lost = 0, duplicates = 0;
  std::int64_t flowing_ns = 0;
  double throughput = 0;
  double host_cpu_us = -1;
  long host_context_switches = -1;
};

template <class Start>
void run_burst(Sample& s, Start start_burst, Collector& events, long count) {
  start_burst();
  if (!events.wait([](long, long ends) { return ends >= 1; }, std::chrono::seconds(30)))
    bench::die(events.closed() ? "throughput: the stream ended during a burst" : "throughput: a burst did not end");
  auto r = summarise(events.take(), count, 0);
  if (r.received == 0 || r.span_ns <= 0) bench::die("throughput: a burst carried nothing");
  ++s.bursts;
  s.messages += r.received;
  s.lost += r.lost;
  s.duplicates += r.duplicates;
  s.flowing_ns += r.span_ns;
  s.throughput = static_cast<double>(s.messages) / (static_cast<double>(s.flowing_ns) / 1e9);
}

json to_json(const Sample& s) {
  return {{"bursts", s.bursts},
          {"messages", s.messages},
          {"lost", s.lost},
          {"duplicates", s.duplicates},
          {"burst_seconds", static_cast<double>(s.flowing_ns) / 1e9},
          {"throughput_per_s", s.throughput},
          {"host_cpu_us_per_msg", s.host_cpu_us < 0 || s.messages == 0 ? -1.0 : s.host_cpu_us / static_cast<double>(s.messages)},
          {"host_ctx_switches_per_msg", s.host_context_switches < 0 || s.messages == 0
                                            ? -1.0
                                            : static_cast<double>(s.host_context_switches) / static_cast<double>(s.messages)}};
}

// The stream is opened while a warm-up prompt holds the agent busy, and then kept for every run.
struct HostSession {
  std::string session_id;
  std::unique_ptr<SseStream> stream;
};

HostSession open_host_session(std::uint16_t port, const std::string& stub, const std::string& project) {
  HostSession s;
  s.session_id = post_chat(port, chat_body(stub, project, std::nullopt, "bench count=1 rate=0 hold=1500"));
  s.stream = std::make_unique<SseStream>(port, s.session_id);
  if (!s.stream->events().wait([](long, long ends) { return ends >= 1; }, std::chrono::seconds(30)))
    bench::die("warm-up prompt did not end on the stream");
  s.stream->events().take();
  return s;
}

RelayRun host_run(std::uint16_t port, pid_t runner_pid, const std::string& stub, const std::string& project,
                  HostSession& s, long count, long rate) {
  const double cpu0 = bench::cpu_us(runner_pid);
  const long cs0 = bench::context_switches(runner_pid);
  post_chat(port, chat_body(stub, project, s.session_id, load_prompt(count, rate)));
  const auto limit = std::chrono::seconds(30 + (rate > 0 ? count / rate : 0));
  s.stream->events().wait([](long, long ends) { return ends >= 1; }, limit);
  // Lost messages can follow the end on a detached stream; give stragglers a moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto r = summarise(s.stream->events().take(), count, rate);
  r.host_cpu_us = bench::cpu_us(runner_pid) - cpu0;
  r.host_context_switches = bench::context_switches(runner_pid) - cs0;
  return r;
}

int cmd_progress(const Args& a) {
  const std::string stub = a.get("stub", BENCH_STUB_AGENT_PATH);
  const std::string relay = a.get("relay");
  const fs::path work = a.get("work", "/tmp/brelm-bench");
  const long reps = a.num("reps", 5);
  struct Load {
    long count, rate;
    const char* name;
  };
  const std::vector<Load> loads = {{a.num("count100", 500), 100, "rate_100"},
                                   {a.num("count1000", 5000), 1000, "rate_1000"},
                                   {a.num("count_max", 1000), 0, "rate_max"}};
  json out = {{"benchmark", "progress_relay"}};

  // The bare pipe first: it needs nothing of the host.
  const bool tp_only = a.num("tp-only", 0) != 0;  // throughput alone, for iterating on it
  json pipe = json::object();
  if (a.num("skip-pipe", 0) == 0 && !tp_only) {
    for (const auto& l : loads) {
      json runs = json::array();
      for (long i = 0; i < (l.rate == 0 ? reps : 1); ++i) runs.push_back(to_json(pipe_run(relay, stub, l.count, l.rate)));
      pipe[l.name] = runs;
    }
    pipe["rate_max_long"] = json::array({to_json(pipe_run(relay, stub, a.num("count_long", 20000), 0))});
  }
  out["pipe"] = pipe;
  if (a.get("runner").empty() && a.get("port").empty()) {
    write_json(a.get("out"), out);
    return 0;
  }

  auto runner_ptr = make_runner(a, work / "progress");
  Runner& runner = *runner_ptr;
  out["runner_rss_idle_kib"] = bench::rss_kib(runner.pid());
  auto session = open_host_session(runner.port(), stub, "progress");
  json host = json::object();
  for (const auto& l : tp_only ? std::vector<Load>{} : loads) {
    json runs = json::array();
    for (long i = 0; i < (l.rate == 0 ? reps : 1); ++i)
      runs.push_back(to_json(host_run(runner.port(), runner.pid(), stub, "progress", session, l.count, l.rate)));
    host[l.name] = runs;
  }
  if (!tp_only)
    host["rate_max_long"] = json::array(
        {to_json(host_run(runner.port(), runner.pid(), stub, "progress", session, a.num("count_long", 20000), 0))});
  out["host"] = host;

  // Throughput: samples of at least `tp-min-ms` of traffic per side, in bursts within the bounds
  // (a burst's updates plus the turn's start and end fit the stream's backlog even when its
  // reader stalls), reference and host interleaved.
  const long burst = std::min<long>(a.num("tp-burst", 998), kStreamBacklog - 2);
  const long samples = a.num("tp-samples", 7);
  const std::int64_t min_ns = a.num("tp-min-ms", 1000) * 1'000'000LL;
  const bool with_pipe = a.num("skip-pipe", 0) == 0;
  std::unique_ptr<PipeSession> pipe_session;
  if (with_pipe) pipe_session = std::make_unique<PipeSession>(relay, stub, load_prompt(burst, 0));
  // A session of its own: the run beyond the bound above has ended the first one's stream.
  auto tp_session = open_host_session(runner.port(), stub, "throughput");
  auto host_burst = [&] {
    post_chat(runner.port(), chat_body(stub, "throughput", tp_session.session_id, load_prompt(burst, 0)));
  };
  auto pipe_burst = [&] { pipe_session->start_burst(); };
  auto pair_sample = [&](std::int64_t traffic_ns) {
    Sample p, h;
    double cpu = 0;
    long switches = 0;
    while (h.flowing_ns < traffic_ns || (with_pipe && p.flowing_ns < traffic_ns)) {
      if (with_pipe && p.flowing_ns <= h.flowing_ns && p.flowing_ns < traffic_ns) {
        run_burst(p, pipe_burst, pipe_session->events(), burst);
      } else {
        const double cpu0 = bench::cpu_us(runner.pid());
        const long cs0 = bench::context_switches(runner.pid());
        run_burst(h, host_burst, tp_session.stream->events(), burst);
        cpu += bench::cpu_us(runner.pid()) - cpu0;
        switches += bench::context_switches(runner.pid()) - cs0;
      }
    }
    h.host_cpu_us = cpu;
    h.host_context_switches = switches;
    return std::pair{p, h};
  };
  pair_sample(min_ns / 5);  // warm-up, not counted
  json tp_pipe = json::array(), tp_host = json::array();
  for (long i = 0; i < samples; ++i) {
    auto [p, h] = pair_sample(min_ns);
    if (with_pipe) tp_pipe.push_back(to_json(p));
    tp_host.push_back(to_json(h));
  }
  pipe_session.reset();
  tp_session.stream.reset();
  post_stop(runner.port(), "throughput");
  out["throughput"] = {{"burst", burst}, {"min_sample_ms", min_ns / 1'000'000}, {"pipe", tp_pipe}, {"host", tp_host}};
  out["runner_rss_after_kib"] = bench::rss_kib(runner.pid());
  session.stream.reset();
  post_stop(runner.port(), "progress");
  write_json(a.get("out"), out);
  return 0;
}

// ---- a burst to a reader at full speed ----

// The agent writes --count updates at once (default 10,000); the reader takes them as fast as they
// come. Per burst: the time from that write to the last update's receipt, per update. Host and
// reference alternate over --reps bursts each (default 5). The host's stream stays open across its
// bursts; one cut as fallen behind is counted and opened again.
int cmd_burst(const Args& a) {
  const std::string stub = a.get("stub", BENCH_STUB_AGENT_PATH);
  const std::string relay = a.get("relay");
  const fs::path work = a.get("work", "/tmp/brelm-bench");
  const long count = a.num("count", 10000);
  const long reps = a.num("reps", 5);
  const std::string prompt = load_prompt(count, 0) + " burst=1";
  auto runner_ptr = make_runner(a, work / "burst");
  Runner& runner = *runner_ptr;
  auto session = open_host_session(runner.port(), stub, "burst");
  auto with_per_update = [count](const RelayRun& r, bool cut) {
    json j = to_json(r);
    j["per_update_us"] = r.span_ns > 0 ? static_cast<double>(r.span_ns) / 1000.0 / static_cast<double>(count) : -1.0;
    j["cut"] = cut;
    return j;
  };
  auto host_burst = [&] {
    const double cpu0 = bench::cpu_us(runner.pid());
    const long cs0 = bench::context_switches(runner.pid());
    post_chat(runner.port(), chat_body(stub, "burst", session.session_id, prompt));
    session.stream->events().wait([](long, long ends) { return ends >= 1; }, std::chrono::seconds(60));
    auto recs = session.stream->events().take();
    const bool cut = session.stream->events().closed() ||
                     std::any_of(recs.begin(), recs.end(), [](const Rec& e) { return e.event == "stream_closed"; });
    auto r = summarise(recs, count, 0);
    r.host_cpu_us = bench::cpu_us(runner.pid()) - cpu0;
    r.host_context_switches = bench::context_switches(runner.pid()) - cs0;
    if (cut) session = open_host_session(runner.port(), stub, "burst");
    return with_per_update(r, cut);
  };
  json pipe = json::array(), host = json::array();
  host_burst();  // warm-up, not counted
  for (long i = 0; i < reps; ++i) {
    // Each side first in turn, so that neither always meets the other's leftovers.
    if (i % 2 == 0) pipe.push_back(with_per_update(pipe_run(relay, stub, count, 0, prompt), false));
    host.push_back(host_burst());
    if (i % 2 == 1) pipe.push_back(with_per_update(pipe_run(relay, stub, count, 0, prompt), false));
  }
  session.stream.reset();
  post_stop(runner.port(), "burst");
  write_json(a.get("out"), {{"benchmark", "burst"}, {"count", count}, {"pipe", pipe}, {"host", host}});
  return 0;
}

// ---- chat to first progress event ----

// The reference: spawn the stub and speak ACP over its pipes ourselves.
class DirectAgent {
 public:
  explicit DirectAgent(const std::string& stub) : child_(bench::Child::spawn({stub}, true, true)), lines_(child_.out) {}
  ~DirectAgent() {
    child_.close_in();
    child_.wait();
  }
  json request(const std::string& method, json params) {
    const int id = next_id_++;
    bench::write_all(child_.in, json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}}
                                        .dump() +
                                    "\n");
    return await_id(id);
  }
  // Sends a prompt whose turn stays open (the stub holds it), without waiting.
  void prompt_held(const std::string& text) {
    bench::write_all(child_.in, json{{"jsonrpc", "2.0"},
                                     {"id", next_id_++},
                                     {"method", "session/prompt"},
                                     {"params", {{"sessionId", session_}, {"prompt", {{{"type", "text"}, {"text", text}}}}}}}
                                        .dump() +
                                    "\n");
  }
  void terminate() { ::kill(-child_.pid, SIGTERM); }
  void reap() { child_.wait(); }
  void open_session() {
    request("initialize", {{"protocolVersion", 1}, {"clientCapabilities", json::object()}});
    session_ = request("session/new", {{"cwd", "/tmp"}, {"mcpServers", json::array()}})["result"]["sessionId"];
  }
  // Sends a prompt; returns when the first update has arrived, then drains the turn.
  std::int64_t prompt_first_update(std::int64_t t0) {
    const int id = next_id_++;
    bench::write_all(child_.in, json{{"jsonrpc", "2.0"},
                                     {"id", id},
                                     {"method", "session/prompt"},
                                     {"params", {{"sessionId", session_}, {"prompt", {{{"type", "text"}, {"text", "bench count=1 rate=0"}}}}}}}
                                        .dump() +
                                    "\n");
    std::int64_t first = 0;
    while (auto line = lines_.next()) {
      auto j = json::parse(*line, nullptr, false);
      if (j.is_discarded()) continue;
      if (first == 0 && j.value("method", "") == "session/update") first = bench::now_ns();
      if (!j.contains("method") && j.contains("id") && j["id"] == id) break;
    }
    return first - t0;
  }

 private:
  json await_id(int id) {
    while (auto line = lines_.next()) {
      auto j = json::parse(*line, nullptr, false);
      if (!j.is_discarded() && !j.contains("method") && j.contains("id") && j["id"] == id) return j;
    }
    bench::die("direct: agent ended");
  }
  bench::Child child_;
  bench::LineReader lines_;
  int next_id_ = 0;
  std::string session_;
};

json stats_us(const std::vector<double>& v) {
  return {{"n", v.size()},
          {"p50_us", bench::percentile(v, 50)},
          {"p90_us", bench::percentile(v, 90)},
          {"p99_us", bench::percentile(v, 99)},
          {"min_us", v.empty() ? 0.0 : *std::min_element(v.begin(), v.end())}};
}

int cmd_first_event(const Args& a) {
  const std::string stub = a.get("stub", BENCH_STUB_AGENT_PATH);
  const fs::path work = a.get("work", "/tmp/brelm-bench");
  const long cold_n = a.num("cold", 30);
  const long warm_n = a.num("warm", 200);
  json out = {{"benchmark", "first_event"}};

  std::vector<double> dcold, dwarm;
  for (long i = 0; i < cold_n; ++i) {
    const auto t0 = bench::now_ns();
    DirectAgent agent(stub);
    agent.open_session();
    dcold.push_back(static_cast<double>(agent.prompt_first_update(t0)) / 1000.0);
  }
  {
    DirectAgent agent(stub);
    agent.open_session();
    for (long i = 0; i < warm_n; ++i) dwarm.push_back(static_cast<double>(agent.prompt_first_update(bench::now_ns())) / 1000.0);
  }
  out["direct"] = {{"cold", stats_us(dcold)}, {"warm", stats_us(dwarm)}};

  auto runner_ptr = make_runner(a, work / "first_event");
  Runner& runner = *runner_ptr;
  std::vector<double> hcold, hcold_chat, hwarm;
  for (long i = 0; i < cold_n; ++i) {
    const std::string project = "cold-" + std::to_string(i);
    const auto t0 = bench::now_ns();
    // The turn is held open so that the session is still running when the stream subscribes.
    const auto sid = post_chat(runner.port(), chat_body(stub, project, std::nullopt, "bench count=1 rate=0 hold=5000"));
    const auto t_chat = bench::now_ns();
    SseStream stream(runner.port(), sid);
    std::int64_t t1 = 0;
    if (stream.events().wait([](long updates, long) { return updates >= 1; }, std::chrono::seconds(30))) {
      for (const auto& r : stream.events().take())
        if (r.update) {
          t1 = r.recv_ns;
          break;
        }
    }
    if (t1 == 0) bench::die("cold: no update on the stream");
    hcold.push_back(static_cast<double>(t1 - t0) / 1000.0);
    hcold_chat.push_back(static_cast<double>(t_chat - t0) / 1000.0);
    post_stop(runner.port(), project);
  }
  {
    auto s = open_host_session(runner.port(), stub, "warm");
    for (long i = 0; i < warm_n; ++i) {
      std::int64_t t0 = 0;
      post_chat(runner.port(), chat_body(stub, "warm", s.session_id, "bench count=1 rate=0"), &t0);
      if (!s.stream->events().wait([](long, long ends) { return ends >= 1; }, std::chrono::seconds(30)))
        bench::die("warm: the prompt did not end on the stream");
      std::int64_t t1 = 0;
      auto recs = s.stream->events().take();
      for (const auto& r : recs)
        if (r.update) {
          t1 = r.recv_ns;
          break;
        }
      if (t1 == 0) {
        for (const auto& r : recs) std::fprintf(stderr, "event %s end=%d\n", r.event.c_str(), r.end);
        bench::die("warm: no update on the stream (iteration " + std::to_string(i) + ")");
      }
      hwarm.push_back(static_cast<double>(t1 - t0) / 1000.0);
    }
    s.stream.reset();
    post_stop(runner.port(), "warm");
  }
  out["host"] = {{"cold", stats_us(hcold)}, {"cold_chat_answer", stats_us(hcold_chat)}, {"warm", stats_us(hwarm)}};
  out["runner_rss_after_kib"] = bench::rss_kib(runner.pid());
  write_json(a.get("out"), out);
  return 0;
}

// ---- the runner's end ----

// A reader that stops reading in the middle of a burst: it takes the answer's head and nothing
// more, its receive buffer small, so the runner's writer soon waits for it.
class StalledReader {
 public:
  StalledReader(std::uint16_t port, const std::string& session_id) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) bench::die("stop: connect failed");
    bench::write_all(fd_, "GET /computer/progress/" + session_id + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  ~StalledReader() { ::close(fd_); }

 private:
  int fd_ = -1;
};

json stats_ms(const std::vector<double>& v) {
  return {{"n", v.size()},
          {"median_ms", bench::percentile(v, 50)},
          {"min_ms", v.empty() ? 0.0 : *std::min_element(v.begin(), v.end())},
          {"max_ms", v.empty() ? 0.0 : *std::max_element(v.begin(), v.end())}};
}

int cmd_stop(const Args& a) {
  const std::string stub = a.get("stub", BENCH_STUB_AGENT_PATH);
  const fs::path work = a.get("work", "/tmp/brelm-bench");
  const long agents = std::max(2L, a.num("agents", 4));
  const long reps = a.num("reps", 5);
  const std::string held = "bench count=100 rate=0 hold=60000";
  std::vector<double> direct_ms, host_ms;
  for (long rep = 0; rep < reps; ++rep) {
    {
      std::vector<std::unique_ptr<DirectAgent>> direct;
      for (long i = 0; i < agents; ++i) {
        direct.push_back(std::make_unique<DirectAgent>(stub));
        direct.back()->open_session();
        direct.back()->prompt_held(held);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const auto t0 = bench::now_ns();
      for (auto& d : direct) d->terminate();
      for (auto& d : direct) d->reap();
      direct_ms.push_back(static_cast<double>(bench::now_ns() - t0) / 1e6);
    }
    {
      Runner runner(a.get("runner"), work / ("stop-" + std::to_string(rep)), a.get("log-level", "info"));
      std::vector<std::unique_ptr<SseStream>> streams;
      for (long i = 0; i + 1 < agents; ++i) {
        const auto sid = post_chat(runner.port(), chat_body(stub, "stop-" + std::to_string(i), std::nullopt, held));
        streams.push_back(std::make_unique<SseStream>(runner.port(), sid));
        if (!streams.back()->events().wait([](long updates, long) { return updates >= 1; }, std::chrono::seconds(30)))
          bench::die("stop: a stream delivered no update");
      }
      const auto sid = post_chat(runner.port(), chat_body(stub, "stop-stalled", std::nullopt,
                                                          "bench count=20000 rate=0 hold=60000 burst=1"));
      StalledReader stalled(runner.port(), sid);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the writer fills what the reader holds
      const auto t0 = bench::now_ns();
      runner.terminate_and_wait();
      host_ms.push_back(static_cast<double>(bench::now_ns() - t0) / 1e6);
    }
  }
  json out = {{"benchmark", "stop"},
              {"agents", agents},
              {"direct", stats_ms(direct_ms)},
              {"host", stats_ms(host_ms)},
              {"direct_runs_ms", direct_ms},
              {"host_runs_ms", host_ms},
              {"target_ms", 500}};
  write_json(a.get("out"), out);
  std::printf("SIGTERM to exit with %ld agents, one stream stalled: runner median %.0f ms (max %.0f), agents alone %.0f ms\n",
              agents, bench::percentile(host_ms, 50), out["host"]["max_ms"].get<double>(), bench::percentile(direct_ms, 50));
  return 0;
}

// GET /health over and over until `stop`, one request at a time; each latency in microseconds.
std::vector<double> probe_health(std::uint16_t port, const std::atomic<bool>& stop) {
  std::vector<double> us;
  while (!stop.load()) {
    const auto t0 = bench::now_ns();
    auto r = bench::http_request(port, "GET", "/health");
    if (!r || r->status != 200) bench::die("health-burst: /health did not answer");
    us.push_back(static_cast<double>(bench::now_ns() - t0) / 1000.0);
  }
  return us;
}

int cmd_health_burst(const Args& a) {
  const std::string stub = a.get("stub", BENCH_STUB_AGENT_PATH);
  const fs::path work = a.get("work", "/tmp/brelm-bench");
  const long chats = a.num("chats", 120);
  auto runner_ptr = make_runner(a, work / "health_burst");
  Runner& runner = *runner_ptr;

  std::atomic<bool> stop{false};
  std::vector<double> quiet;
  {
    std::thread probe([&] { quiet = probe_health(runner.port(), stop); });
    std::this_thread::sleep_for(std::chrono::milliseconds(a.num("quiet-ms", 1000)));
    stop = true;
    probe.join();
  }

  // Every chat is sent at once; the probe runs from the first send to the last answer.
  stop = false;
  std::vector<double> during;
  std::atomic<long> answered{0};
  std::vector<std::string> refusals;
  std::mutex refusals_mu;
  const auto t0 = bench::now_ns();
  std::thread probe([&] { during = probe_health(runner.port(), stop); });
  std::vector<std::thread> senders;
  for (long i = 0; i < chats; ++i) {
    senders.emplace_back([&, i] {
      // The turn stays open: the burst measures the agents' starts, not their turns.
      json body = chat_body(stub, "burst-" + std::to_string(i), std::nullopt, "bench count=1 rate=0 hold=30000");
      auto r = bench::http_request(runner.port(), "POST", "/computer/chat", body.dump());
      auto j = r ? json::parse(r->body, nullptr, false) : json();
      if (r && r->status == 200 && !j.is_discarded() && j.value("code", "") == "0000") {
        answered.fetch_add(1);
      } else {
        std::lock_guard lock(refusals_mu);
        refusals.push_back(r ? std::to_string(r->status) + " " + r->body.substr(0, 200) : "no answer");
      }
    });
  }
  for (auto& t : senders) t.join();
  const double burst_ms = static_cast<double>(bench::now_ns() - t0) / 1e6;
  stop = true;
  probe.join();
  for (long i = 0; i < chats; ++i) post_stop(runner.port(), "burst-" + std::to_string(i));
  if (!refusals.empty()) bench::die("health-burst: " + std::to_string(refusals.size()) + " chats refused, first: " + refusals.front());

  json out = {{"benchmark", "health_burst"},
              {"chats", chats},
              {"burst_ms", burst_ms},
              {"health_quiet", stats_us(quiet)},
              {"health_during_burst", stats_us(during)},
              {"health_during_burst_max_us", during.empty() ? 0.0 : *std::max_element(during.begin(), during.end())},
              {"target_p99_us", 50'000}};
  write_json(a.get("out"), out);
  std::printf("/health during %ld chats (%.0f ms): p50 %.0f us, p99 %.0f us, max %.0f us (%zu probes)\n", chats, burst_ms,
              bench::percentile(during, 50), bench::percentile(during, 99), out["health_during_burst_max_us"].get<double>(),
              during.size());
  return 0;
}

int cmd_idle_rss(const Args& a) {
  const fs::path work = a.get("work", "/tmp/brelm-bench");
  Runner runner(a.get("runner"), work / "idle", a.get("log-level", "info"));
  std::this_thread::sleep_for(std::chrono::seconds(a.num("settle", 3)));
  json out = {{"benchmark", "idle_runner"}, {"runner_rss_idle_kib", bench::rss_kib(runner.pid())}};
  write_json(a.get("out"), out);
  return 0;
}

// A port that the kernel hands out for an ephemeral bind, released at once.
int cmd_free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    bench::die("free-port");
  std::printf("%u\n", static_cast<unsigned>(ntohs(a.sin_port)));
  ::close(fd);
  return 0;
}

int cmd_get(const Args& a) {
  auto r = bench::http_request(static_cast<std::uint16_t>(a.num("port", 0)), "GET", a.get("path", "/"));
  if (!r || r->status != 200) return 1;
  std::printf("%s\n", r->body.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  return bench::run_main([&] {
    if (argc < 2) bench::die("usage: bench_client progress|first-event|health-burst|burst|stop|idle-rss|free-port|get --key value ...");
    const std::string cmd = argv[1];
    Args a = parse_args(argc, argv, 2);
    if (cmd == "progress") return cmd_progress(a);
    if (cmd == "first-event") return cmd_first_event(a);
    if (cmd == "idle-rss") return cmd_idle_rss(a);
    if (cmd == "health-burst") return cmd_health_burst(a);
    if (cmd == "burst") return cmd_burst(a);
    if (cmd == "stop") return cmd_stop(a);
    if (cmd == "free-port") return cmd_free_port();
    if (cmd == "get") return cmd_get(a);
    bench::die("unknown command " + cmd);
  });
}
