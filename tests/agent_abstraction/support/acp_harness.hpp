#pragma once
// Test helpers for the protocol client: a small thread pool that runs coroutines, pipe pairs, a
// line peer for the far end of a pipe, and a notifier that records what it is told.
#include "../../support/eventually.hpp"
#include "../../support/log_capture.hpp"
#include "../../support/temp_dir.hpp"
#include <agent_abstraction/acp_client.hpp>
#include <agent_abstraction/session_types.hpp>
#include <platform/process.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace brelm::testing {

using brelm::test::LogCapture;

using namespace std::chrono_literals;

// An io_context run by two threads, so that the code under test meets real concurrency.
class AsyncHarness {
 public:
  explicit AsyncHarness(int threads = 2) : work_(boost::asio::make_work_guard(ctx_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  ~AsyncHarness() { shutdown(); }

  // Stops the pool; pending coroutines are destroyed with the context.
  void shutdown() {
    if (threads_.empty()) return;
    work_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  boost::asio::any_io_executor ex() { return ctx_.get_executor(); }
  boost::asio::io_context& context() { return ctx_; }

  template <class T>
  std::future<T> spawn(boost::asio::awaitable<T> aw) {
    return boost::asio::co_spawn(boost::asio::make_strand(ctx_), std::move(aw), boost::asio::use_future);
  }

  // Runs a coroutine to completion; fails the test if it takes longer than `limit`.
  template <class T>
  T run(boost::asio::awaitable<T> aw, std::chrono::seconds limit = 60s) {
    auto fut = spawn(std::move(aw));
    if (fut.wait_for(limit) != std::future_status::ready) {
      throw std::runtime_error("coroutine did not finish in time");
    }
    return fut.get();
  }

 private:
  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

struct Pipe {
  int read_fd = -1;
  int write_fd = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    read_fd = fds[0];
    write_fd = fds[1];
  }
  ~Pipe() {
    if (read_fd >= 0) ::close(read_fd);
    if (write_fd >= 0) ::close(write_fd);
  }
  int take_read() { return std::exchange(read_fd, -1); }
  int take_write() { return std::exchange(write_fd, -1); }
};

// The far end of a connection, driven with blocking calls from the test thread.
class LinePeer {
 public:
  // `in_fd` is what the peer reads (our output), `out_fd` what it writes (our input).
  LinePeer(int in_fd, int out_fd) : in_(::fdopen(in_fd, "r")), out_fd_(out_fd) {}
  ~LinePeer() {
    if (in_) std::fclose(in_);
    close_output();
  }

  // The next line without its line end; nullopt at end of input.
  std::optional<std::string> read_line() {
    std::string line;
    int c;
    while ((c = std::fgetc(in_)) != EOF) {
      if (c == '\n') return line;
      line.push_back(static_cast<char>(c));
    }
    if (line.empty()) return std::nullopt;
    return line;
  }
  nlohmann::json read_json() {
    auto line = read_line();
    if (!line) throw std::runtime_error("peer: end of input");
    return nlohmann::json::parse(*line);
  }
  void write_raw(const std::string& text) {
    std::size_t off = 0;
    while (off < text.size()) {
      auto n = ::write(out_fd_, text.data() + off, text.size() - off);
      if (n <= 0) throw std::runtime_error("peer: write failed");
      off += static_cast<std::size_t>(n);
    }
  }
  void write_json(const nlohmann::json& j) { write_raw(j.dump() + "\n"); }
  void close_output() {
    if (out_fd_ >= 0) ::close(out_fd_);
    out_fd_ = -1;
  }
  void close_input() {
    if (in_) std::fclose(in_);
    in_ = nullptr;
  }

 private:
  FILE* in_;
  int out_fd_;
};

// A notifier that records every call; optionally fails them.
class RecordingNotifier : public agent_abstraction::SessionEventNotifier {
 public:
  struct Call {
    std::string kind;  // "update", "start", "end", "error"
    std::string project_id;
    std::string session_id;
    std::optional<std::string> request_id;
    nlohmann::json update;
    std::optional<agent_abstraction::StopReason> stop_reason;
    std::optional<std::string> message;
    std::optional<shared_types::acp::ProtocolError> error;
    bool agent_free = true;  // of an end
  };

  boost::asio::awaitable<Result> notify(agent_abstraction::SessionEvent event) override {
    namespace ev = agent_abstraction::session_event;
    Call c;
    c.project_id = event.project_id;
    c.session_id = event.session_id;
    c.request_id = std::move(event.request_id);
    if (auto* u = std::get_if<ev::Update>(&event.body)) {
      c.kind = "update";
      c.update = std::move(u->update);
    } else if (std::holds_alternative<ev::PromptStart>(event.body)) {
      c.kind = "start";
    } else if (auto* e = std::get_if<ev::PromptEnd>(&event.body)) {
      c.kind = e->to_stream ? "end" : "settled";
      c.agent_free = e->agent_free;
      c.stop_reason = e->stop_reason;
      c.message = std::move(e->error_message);
    } else if (auto* r = std::get_if<ev::PromptError>(&event.body)) {
      c.kind = "error";
      c.error = std::move(r->error);
    }
    co_return record(std::move(c));
  }

  void fail_calls(bool fail) {
    std::lock_guard lock(mu_);
    fail_ = fail;
  }
  std::vector<Call> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<Call> calls_of(const std::string& kind) {
    std::vector<Call> out;
    for (auto& c : calls())
      if (c.kind == kind) out.push_back(c);
    return out;
  }
  // Waits until `pred(calls)` holds; false after `limit`.
  bool wait_for(const std::function<bool(const std::vector<Call>&)>& pred,
                std::chrono::seconds limit = 60s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pred(calls_); });
  }
  bool wait_for_count(const std::string& kind, std::size_t n, std::chrono::seconds limit = 60s) {
    return wait_for(
        [&](const std::vector<Call>& cs) {
          std::size_t k = 0;
          for (auto& c : cs)
            if (c.kind == kind) ++k;
          return k >= n;
        },
        limit);
  }

 private:
  Result record(Call c) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(c));
    cv_.notify_all();
    if (fail_) return std::unexpected(std::string("notifier refused"));
    return Result{};
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  bool fail_ = false;
};

using namespace agent_abstraction;
using shared_types::acp::Json;

// Stands in for the launcher's reaper: flags an abnormal end, then fires the token.
inline boost::asio::awaitable<void> reap(std::shared_ptr<platform::ChildProcess> child, platform::CancellationToken token,
                           std::shared_ptr<std::atomic<bool>> abnormal) {
  auto status = co_await child->wait();
  if (!status.success() && !token.is_cancelled()) abnormal->store(true);
  token.cancel();
}

// One fake agent with its connection task, stderr reader and reaper, wired like the launcher does.
struct AgentRun {
  AsyncHarness& h;
  platform::CancellationToken token;
  std::shared_ptr<std::atomic<bool>> abnormal = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
  PromptSender prompt_tx;
  CancelSender cancel_tx;
  SessionIdReceiver sid_rx;
  std::future<void> connection, stderr_task, reaper;
  platform::CancellationToken::Registration stop_on_cancel;
  int pid = 0;
  // The agent's folder and its log, this run's own: no line of another test process's agent mixes in.
  test::TempDir dir{"brelm-acp"};
  std::filesystem::path log_path = dir / "fake_acp.log";

  // `program` is the fake agent (which gets a --log option) or another agent program.
  AgentRun(AsyncHarness& harness, std::string program, std::vector<std::string> args,
           AcpSessionOptions options = {}, AcpClientTiming timing = {})
      : h(harness) {
    platform::SpawnOptions so;
    so.program = program;
    so.args = std::move(args);
    if (program == BRELM_FAKE_ACP_AGENT_PATH) so.args.push_back("--log=" + log_path.string());
    const char* path = std::getenv("PATH");
    so.env = {{"PATH", path ? path : "/usr/bin:/bin"}};
    auto child = platform::spawn(h.ex(), so);
    if (!child) throw std::runtime_error("spawn failed: " + child.error().message);
    pid = child->pid();
    auto out = child->take_stdout();
    auto in = child->take_stdin();
    auto err = child->take_stderr();
    auto [ptx, prx] = new_agent_channel_1000<shared_types::acp::PromptRequest>();
    auto [ctx, crx] = new_agent_channel_1000<SessionCancelRequest>();
    auto [stx, srx] = platform::make_oneshot<SessionIdResult>();
    prompt_tx = std::move(ptx);
    cancel_tx = std::move(ctx);
    sid_rx = std::move(srx);
    connection = h.spawn(run_acp_connection(AcpConnectionInputs{
        std::move(*out), std::move(*in), std::move(options), dir.path(),
        std::vector<shared_types::acp::McpServer>{}, "proj-1", token, std::move(prx), std::move(crx), abnormal,
        notifier, std::move(stx), timing}));
    stderr_task = h.spawn(read_agent_stderr(std::move(*err), token));
    auto group = child->group();
    stop_on_cancel = token.on_cancel([group] { group.start_terminate(2000ms); });
    reaper = h.spawn(reap(std::make_shared<platform::ChildProcess>(std::move(*child)), token, abnormal));
  }

  ~AgentRun() {
    token.cancel();
    for (auto* f : {&connection, &stderr_task, &reaper}) {
      if (f->valid()) {
        EXPECT_EQ(f->wait_for(60s), std::future_status::ready);
      }
    }
    EXPECT_TRUE(::kill(pid, 0) == -1 && errno == ESRCH) << "agent process " << pid << " left behind";
  }

  std::optional<SessionIdResult> session_id() { return h.run(sid_rx.recv()); }

  std::string open_session() {
    auto sid = session_id();
    if (!sid || !*sid) throw std::runtime_error("no session id");
    return **sid;
  }

  void send_prompt(const std::string& session, Json meta = nullptr) {
    Json p = {{"sessionId", session}, {"prompt", Json::array({{{"type", "text"}, {"text", "hi"}}})}};
    if (!meta.is_null()) p["_meta"] = meta;
    ASSERT_TRUE(h.run(prompt_tx.send(shared_types::acp::PromptRequest(p))));
  }

  // Sends a cancel request; returns a future of its reply.
  std::future<std::optional<CancelReply>> send_cancel(const std::string& session) {
    auto [tx, rx] = platform::make_oneshot<CancelReply>();
    SessionCancelRequest req{Json{{"sessionId", session}}, std::move(tx)};
    EXPECT_TRUE(h.run(cancel_tx.send(std::move(req))));
    return h.spawn(wait_reply(std::move(rx)));
  }
  static boost::asio::awaitable<std::optional<CancelReply>> wait_reply(platform::OneshotReceiver<CancelReply> rx) {
    co_return co_await rx.recv();
  }

  // What the agent received, one JSON value per line.
  std::vector<Json> received() {
    std::vector<Json> out;
    std::ifstream f(log_path);
    std::string line;
    while (std::getline(f, line)) out.push_back(Json::parse(line));
    return out;
  }
  std::vector<Json> received_method(const std::string& method) {
    std::vector<Json> out;
    for (auto& j : received())
      if (j.value("method", "") == method) out.push_back(j);
    return out;
  }
  void wait_until_agent_received(const std::string& method, std::size_t n = 1) {
    brelm::test::eventually([&] { return received_method(method).size() >= n; }, std::chrono::minutes(1), 100ms);
    ASSERT_GE(received_method(method).size(), n) << method;
  }

  // Drops our senders: the loop ends once both channels are closed.
  void close_channels() {
    prompt_tx = PromptSender();
    cancel_tx = CancelSender();
  }
  void wait_connection_end() { ASSERT_EQ(connection.wait_for(60s), std::future_status::ready); }
};


}  // namespace brelm::testing
