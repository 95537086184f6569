// The agent runner's HTTP server over real sockets on 127.0.0.1: route table, limits, envelopes,
// the stop/cancel/status routes against the registry, and the progress stream.
#include "../support/eventually.hpp"
#include "../support/http_test_client.hpp"
#include "../support/log_capture.hpp"
#include "../support/process_state.hpp"
#include "../support/temp_dir.hpp"
#include "support/worker_threads.hpp"
#include "support/test_server.hpp"

#include <fmt/format.h>

#include <agent_runner/agent_registry.hpp>
#include <agent_runner/agent_runtime.hpp>
#include <agent_runner/http/server.hpp>
#include <agent_runner/http/sse.hpp>
#include <agent_runner/http/swagger_assets.hpp>
#include <agent_runner/session_cache.hpp>
#include <agent_runner/session_manager.hpp>
#include <platform/blocking_pool.hpp>
#include <platform/text.hpp>
#include <agent_abstraction/session_types.hpp>
#include <shared_types/agent_session_notify.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <thread>

namespace brelm::agent_runner {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using brelm::test::HttpConnection;
using brelm::test::post_json;
using testing::HasSubstr;
using testing::StartsWith;

std::string unique(std::string_view prefix) {
  static std::atomic<int> n{0};
  return std::string(prefix) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
}

class ServerFixture : public testing::Test {
 protected:
  void SetUp() override {
    projects_ = tmp_.path();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    start_server();
  }

  void TearDown() override {
    stop_server();
    if (worker_) {
      run(worker_->stop(10s));
      for (const auto& agent : registry().agents()) {
        auto removed = registry().remove_by_project(agent.project_id);
        if (removed && removed->lifecycle_handle) stop_agent(*removed->lifecycle_handle);
      }
      EXPECT_TRUE(brelm::test::eventually([] { return brelm::test::children_of(::getpid()).empty(); }))
          << "agent process left behind";
      worker_.reset();
      worker_owners_.reset();
    }
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  template <class T>
  T run(asio::awaitable<T> op) {
    return asio::co_spawn(asio::make_strand(io_), std::move(op), asio::use_future).get();
  }

  void start_server(std::uint16_t port = 0) {
    RunnerServerConfig config;
    config.cleanup = CleanupConfig{};
    config.projects_dir = projects_;
    config.port = port;
    config.heartbeat_period = 200ms;
    config.http_limits = limits_;
    config.bind_address = bind_address_;
    auto [runtime, rx] = AgentRuntime::create();
    if (worker_owners_) {
      AgentRuntime::start(runtime, io_.get_executor(), std::move(rx), worker_owners_->options(projects_, {}, state_));
      worker_ = runtime;
    } else {
      runtime_rx_ = std::make_unique<platform::Receiver<WorkerChatRequest>>(std::move(rx));
    }
    auto handle = run(start_api_server(io_.get_executor(), config, runtime, state_, blocking_));
    ASSERT_TRUE(handle.has_value()) << handle.error();
    handle_ = std::make_unique<ServerHandle>(std::move(*handle));
    port_ = handle_->port;
  }

  // Cancels the token and drains the task set; returns whether every task ended within 3 s.
  bool stop_server() { return brelm::test::stop_test_server(io_, handle_, 3s); }

  // The server again, with the runner's own agent worker behind its chats: they start agents.
  void start_server_with_worker() {
    stop_server();
    worker_owners_.emplace(io_.get_executor());
    start_server();
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{asio::make_work_guard(io_)};
  std::vector<std::thread> threads_;
  brelm::test::TempDir tmp_{"brelm-http-test"};
  std::filesystem::path projects_;
  HttpLimits limits_;
  std::string bind_address_ = kDefaultBindAddress;
  std::unique_ptr<ServerHandle> handle_;
  std::unique_ptr<platform::Receiver<WorkerChatRequest>> runtime_rx_;
  std::optional<brelm::test::WorkerThreads> worker_owners_;
  std::shared_ptr<AgentRuntime> worker_;
  std::uint16_t port_ = 0;
  std::shared_ptr<RunnerState> state_ = RunnerState::fresh();
  std::shared_ptr<platform::BlockingPool> blocking_ = std::make_shared<platform::BlockingPool>(platform::kBlockingThreads);
  AgentRegistry& registry() { return state_->registry; }
};

// ---- route table, limits, documentation ----

TEST_F(ServerFixture, RouteTableAnswersKnownPathsAndRefusesOthers) {
  struct Case {
    std::string method, target;
    int status;
  };
  const Case cases[] = {
      {"POST", "/health", 405},
      {"GET", "/computer/chat", 405},
      {"GET", "/computer/agent/stop", 405},
      {"POST", "/computer/progress/abc", 405},
      {"GET", "/no/such/path", 404},
      {"GET", "/computer/progress/", 404},
      {"GET", "/api/docs/no-such-file.js", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = brelm::test::http_request(port_, c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, "");
  }
}

TEST_F(ServerFixture, HealthIsABareRecord) {
  auto r = brelm::test::http_request(port_, "GET", "/health");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  auto j = nlohmann::ordered_json::parse(r.body);
  ASSERT_EQ(j.size(), 3u);
  auto it = j.begin();
  EXPECT_EQ(it.key(), "status");
  EXPECT_EQ((++it).key(), "timestamp");
  EXPECT_EQ((++it).key(), "service");
  EXPECT_EQ(j["status"], "healthy");
  EXPECT_EQ(j["service"], "agent-runner");
  EXPECT_TRUE(j["timestamp"].get<std::string>().ends_with("Z"));
}

TEST_F(ServerFixture, ApiDocumentAndPage) {
  auto redirect = brelm::test::http_request(port_, "GET", "/api/docs");
  EXPECT_EQ(redirect.status, 303);
  EXPECT_EQ(redirect.header("location"), "/api/docs/");

  auto doc = brelm::test::http_request(port_, "GET", "/api-docs/openapi.json");
  ASSERT_EQ(doc.status, 200);
  EXPECT_EQ(doc.header("content-type"), "application/json");
  auto j = nlohmann::json::parse(doc.body);
  EXPECT_EQ(j["openapi"], "3.1.0");
  EXPECT_EQ(j["paths"].size(), 6u);
  EXPECT_EQ(j["components"]["schemas"].size(), 25u);
  EXPECT_EQ(doc.body, brelm::test::http_request(port_, "GET", "/api-docs/openapi.json").body);

  auto page = brelm::test::http_request(port_, "GET", "/api/docs/");
  ASSERT_EQ(page.status, 200);
  EXPECT_THAT(page.header("content-type"), StartsWith("text/html"));
  if (swagger_assets().empty()) {
    // Only a build without npm may lack the assets.
    EXPECT_NE(::system("command -v npm >/dev/null 2>&1"), 0) << "npm is here, yet the page assets were not embedded";
    EXPECT_THAT(page.body, HasSubstr("assets of this page are missing"));
  } else {
    auto init = brelm::test::http_request(port_, "GET", "/api/docs/swagger-initializer.js");
    EXPECT_EQ(init.status, 200);
    EXPECT_THAT(init.body, HasSubstr("\"/api-docs/openapi.json\""));
    auto css = brelm::test::http_request(port_, "GET", "/api/docs/swagger-ui.css");
    EXPECT_EQ(css.status, 200);
    EXPECT_THAT(css.header("content-type"), StartsWith("text/css"));
    EXPECT_GT(css.body.size(), 1000u);
    auto bundle = brelm::test::http_request(port_, "GET", "/api/docs/swagger-ui-bundle.js");
    EXPECT_EQ(bundle.status, 200);
    EXPECT_GT(bundle.body.size(), 100'000u);
  }
}

// Answers that do not fit the socket's buffers are written partly at once and the rest as the
// client reads (several large answers asked for in a row and read late exceed what the kernel
// queues); the connection then serves its next request.
TEST_F(ServerFixture, AnswersLargerThanTheSocketBuffersReachALateReader) {
  if (swagger_assets().empty()) GTEST_SKIP() << "built without the page assets";
  const auto whole = brelm::test::http_request(port_, "GET", "/api/docs/swagger-ui-bundle.js");
  ASSERT_EQ(whole.status, 200);
  constexpr int kAnswers = 8;
  ASSERT_GT(whole.body.size() * kAnswers, 8'000'000u) << "too little to fill the socket's buffers";
  HttpConnection c(port_);
  for (int i = 0; i < kAnswers; ++i) c.send_request("GET", "/api/docs/swagger-ui-bundle.js");
  std::this_thread::sleep_for(300ms);  // the server fills the buffers and waits for the reader
  for (int i = 0; i < kAnswers; ++i) {
    auto late = c.read_response();
    EXPECT_EQ(late.status, 200);
    EXPECT_TRUE(late.body == whole.body) << "answer " << i << ": " << late.body.size() << " of " << whole.body.size();
  }
  c.send_request("GET", "/health");
  EXPECT_EQ(c.read_response().status, 200);
}

// The page's assets are the package the lock file pins with its integrity, installed from it.
TEST_F(ServerFixture, ApiPageAssetsAreTheLockedPackage) {
  const std::filesystem::path package = std::filesystem::path(BRELM_SOURCE_DIR) / "resources" / "swagger-ui-package";
  auto read = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const auto lock = nlohmann::json::parse(read(package / "package-lock.json"), nullptr, false);
  ASSERT_TRUE(lock.is_object());
  const auto entry = lock["packages"].value("node_modules/swagger-ui-dist", nlohmann::json::object());
  EXPECT_EQ(entry.value("version", ""), swagger_ui_version());
  EXPECT_THAT(entry.value("integrity", ""), StartsWith("sha512-"));
  if (swagger_assets().empty()) GTEST_SKIP() << "the assets were not embedded (see ApiDocumentAndPage)";
  for (const std::string name : {"swagger-ui-bundle.js", "swagger-ui.css", "favicon-32x32.png"}) {
    const auto served = brelm::test::http_request(port_, "GET", "/api/docs/" + name);
    EXPECT_EQ(served.status, 200) << name;
    EXPECT_TRUE(served.body == read(package / "node_modules" / "swagger-ui-dist" / name)) << name;
  }
}

TEST_F(ServerFixture, BodyLimits) {
  // Over 50 MiB by header alone: refused before any body is read, on any path.
  for (std::string target : {"/computer/chat", "/no/such/path"}) {
    SCOPED_TRACE(target);
    HttpConnection c(port_);
    c.send_request("POST", target, {}, "application/json", {{"Content-Length", "52428801"}});
    auto r = c.read_response();
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, "length limit exceeded");
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  }
  // Over the JSON reader's 2 MiB: the reader's own refusal; without a JSON type the type comes first.
  std::string big = "{\"user_id\":\"" + std::string(3'000'000, 'a') + "\"}";
  auto r = post_json(port_, "/computer/chat", big);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
  auto typed = brelm::test::http_request(port_, "POST", "/computer/agent/stop", big, "text/plain");
  EXPECT_EQ(typed.status, 415);
}

TEST_F(ServerFixture, RouteLimitsApplyFromTheHeaderAndWhileReading) {
  // A declared length over a route's limit, or a body its route would refuse, is answered before
  // the body is sent.
  struct Case {
    std::string target, content_type, length;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/computer/chat", "application/json", "3000000", 413, "Failed to buffer the request body: length limit exceeded"},
      {"/computer/agent/stop", "text/plain", "3000000", 415, "Expected request with `Content-Type: application/json`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    HttpConnection conn(port_);
    conn.send_request("POST", c.target, {}, c.content_type, {{"Content-Length", c.length}});
    auto r = conn.read_response(30s);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // A chunked body is stopped at the route's limit.
  HttpConnection conn(port_);
  conn.send_raw("POST /computer/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                "Transfer-Encoding: chunked\r\n\r\n");
  std::string chunk(1 << 20, 'a');
  for (int i = 0; i < 3; ++i) {
    try {
      conn.send_raw("100000\r\n" + chunk + "\r\n");
    } catch (const std::runtime_error&) {
      break;  // the server answered and stopped reading
    }
  }
  auto r = conn.read_response(30s);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
}

TEST_F(ServerFixture, MalformedRequestsAreAnswered) {
  struct Case {
    std::string name, raw;
    int status;
    std::string body_prefix;
  };
  const std::string big_header = "X-Fill: " + std::string(40'000, 'x') + "\r\n";
  const Case cases[] = {
      {"bad request line", "GARBAGE\r\n\r\n", 400, "Bad request: "},
      {"bad version", "GET /health HTTP/9\r\nHost: 127.0.0.1\r\n\r\n", 400, "Bad request: "},
      {"header too large", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n" + big_header + "\r\n", 431, ""},
      {"two lengths", "POST /computer/agent/stop HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                      "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400, "Bad request: "},
      {"bad chunk size", "POST /computer/agent/stop HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                         "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", 400,
       "Failed to buffer the request body: "},
      {"raw 0xFF in JSON", "POST /computer/agent/stop HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Content-Length: 3\r\n\r\n{\xff}", 400, "Failed to parse the request body as JSON: "},
      {"folded header line", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Note: one\r\n two\r\n\r\n", 400,
       "Bad request: obsolete line folding"},
      {"folded with a tab", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Note: one\r\n\ttwo\r\n\r\n", 400,
       "Bad request: obsolete line folding"},
      {"two Host headers", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n\r\n", 400,
       "Bad request: more than one Host"},
      // The first would be judged and the second read by whoever comes next.
      {"two Origin headers", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://localhost\r\n"
                             "Origin: http://evil.example\r\n\r\n", 400, "Bad request: more than one Origin"},
      // Answered at once, not when the head's time runs out (it never ends with an empty CRLF line).
      {"bare LF line ends", "GET /health HTTP/1.1\nHost: 127.0.0.1\n\n", 400,
       "Bad request: a line of the head ends without CR"},
      {"one bare LF", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\nX: y\r\n\r\n", 400,
       "Bad request: a line of the head ends without CR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection conn(port_);
    conn.send_raw(c.raw);
    auto r = conn.read_response(30s);
    EXPECT_EQ(r.status, c.status);
    EXPECT_THAT(r.body, StartsWith(c.body_prefix));
    EXPECT_TRUE(platform::is_valid_utf8(r.body)) << r.body;
  }
  EXPECT_EQ(brelm::test::http_request(port_, "GET", "/health").status, 200);
}

// A new connection's first request is taken from what has already arrived; whatever the cut of
// the bytes (all in one write, so requests queue behind a body; or a few bytes at a time, so a
// head or a body is completed by later reads), each request is answered with its own body, in
// order.
TEST_F(ServerFixture, RequestsAreAnsweredHoweverTheirBytesArrive) {
  const std::string stop = R"J({"user_id":"","project_id":""})J";
  const std::string status = R"J({"user_id":"u","project_id":""})J";
  const std::string bytes =
      "POST /computer/agent/stop HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: " + std::to_string(stop.size()) + "\r\n\r\n" + stop +
      "POST /computer/agent/status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n" + fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", status.size(), status) +
      "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (const std::size_t piece : {bytes.size(), std::size_t{7}, std::size_t{1}}) {
    SCOPED_TRACE(piece);
    HttpConnection conn(port_);
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      conn.send_raw(std::string_view(bytes).substr(at, piece));
      if (piece < bytes.size()) std::this_thread::sleep_for(1ms);  // most pieces then arrive apart
    }
    auto stopped = conn.read_response(30s);
    EXPECT_EQ(stopped.status, 400);
    EXPECT_THAT(stopped.body, HasSubstr("user_id is required"));
    auto status_answer = conn.read_response(30s);
    EXPECT_EQ(status_answer.status, 400);
    EXPECT_THAT(status_answer.body, HasSubstr("project_id is required"));
    auto health = conn.read_response(30s);
    EXPECT_EQ(health.status, 200);
    EXPECT_THAT(health.body, HasSubstr("healthy"));
  }
}

// Sockets of the server's port whose client has closed and that the server still holds open.
std::size_t close_wait_sockets(std::uint16_t port) {
  std::size_t n = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const auto colon = local.rfind(':');
      if (colon == std::string::npos || state != "08") continue;  // 08: CLOSE_WAIT
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) ++n;
    }
  }
  return n;
}

// Chats in flight are counted apart from the connections, with a bound of their own: chats whose
// agents never answer neither keep /health out (the connection bound is as low as the chats) nor
// hold a slot once their client has gone; one chat more is answered at once, in words; the chats
// themselves go on, and their slots come back when they end.
TEST_F(ServerFixture, ChatsInFlightHaveABoundOfTheirOwnAndHealthIsAnswered) {
  stop_server();
  limits_.max_connections = 3;
  limits_.max_chats_in_flight = 3;
  start_server();
  auto chat_body = [](const std::string& project) {
    return R"J({"user_id":"u","project_id":")J" + project + R"J(","prompt":"hi"})J";
  };
  std::vector<std::unique_ptr<HttpConnection>> chats;
  std::vector<std::string> projects;
  for (int i = 0; i < 3; ++i) {
    projects.push_back(unique("silent"));
    chats.push_back(std::make_unique<HttpConnection>(port_));
    chats.back()->send_request("POST", "/computer/chat", chat_body(projects.back()), "application/json");
  }
  // The worker never answers: each chat waits for its receipt with its project reserved.
  ASSERT_TRUE(brelm::test::eventually([&] {
    for (const auto& p : projects) {
      if (!registry().get_agent(p)) return false;
    }
    return true;
  }));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    HttpConnection health(port_);
    health.send_request("GET", "/health", {}, std::nullopt, {{"Connection", "close"}});
    EXPECT_EQ(health.read_response(30s).status, 200);
    auto refused = post_json(port_, "/computer/chat", chat_body(unique("one-more")));
    EXPECT_EQ(refused.status, 200);
    EXPECT_EQ(refused.body,
              R"J({"code":"TOO_MANY_REQUESTS","message":"系统繁忙：处理中的对话请求已达上限 (3 个)，请稍后重试","data":null,"tid":null,"success":false})J");
    // The clients go with a reset: their sockets are closed at once, their chats go on (still
    // counted). (An orderly end may be a half-close, answered in its time: a test of its own.)
    if (round == 0) {
      for (auto& c : chats) c->reset();
      chats.clear();
    }
    EXPECT_TRUE(brelm::test::eventually([&] { return close_wait_sockets(port_) == 0; }, 60s))
        << close_wait_sockets(port_) << " sockets of gone clients still held";
  }
  // The worker goes away: the chats end (in words), and their slots are free again.
  runtime_rx_.reset();
  ASSERT_TRUE(brelm::test::eventually([&] {
    auto r = post_json(port_, "/computer/chat", chat_body(unique("after")));
    return r.body.find("TOO_MANY_REQUESTS") == std::string::npos;
  }));
}

// A chat counts once its request is read whole: connections that sent a chat's head and a few
// bytes of its body count with the connections, never taking a chat's place; whole chats beside
// them are served up to the bound of chats, and only beyond it refused.
TEST_F(ServerFixture, ChatsStillReadingTheirBodyHoldNoChatsPlace) {
  stop_server();
  limits_.max_chats_in_flight = 2;
  start_server();
  auto chat_body = [](const std::string& project) {
    return R"J({"user_id":"u","project_id":")J" + project + R"J(","prompt":"hi"})J";
  };
  std::vector<std::unique_ptr<HttpConnection>> trickling;
  for (int i = 0; i < 4; ++i) {
    trickling.push_back(std::make_unique<HttpConnection>(port_));
    trickling.back()->send_raw("POST /computer/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
                               "Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n");
    // The interim answer: the head is read, the body awaited.
    ASSERT_EQ(trickling.back()->read_head(60s).status, 100);
    trickling.back()->send_raw(R"J({"user_id":)J");
  }
  std::vector<std::unique_ptr<HttpConnection>> whole;
  for (int i = 0; i < 2; ++i) {
    const std::string project = unique("whole");
    whole.push_back(std::make_unique<HttpConnection>(port_));
    whole.back()->send_request("POST", "/computer/chat", chat_body(project), "application/json");
    // It reached the worker, which never answers: its project is reserved.
    EXPECT_TRUE(brelm::test::eventually([&] { return registry().get_agent(project).has_value(); })) << i;
  }
  auto refused = post_json(port_, "/computer/chat", chat_body(unique("third")));
  EXPECT_THAT(refused.body, HasSubstr("TOO_MANY_REQUESTS"));
}

// A client that shuts down its sending side once its request is sent (`nc -N`) still reads its
// answer, a chat's as much as any other's: an end of stream is no sign that the client has gone.
TEST_F(ServerFixture, AHalfClosedClientIsAnswered) {
  {
    HttpConnection health(port_);
    health.send_request("GET", "/health");
    health.shutdown_write();
    EXPECT_EQ(health.read_response(30s).status, 200);
  }
  const std::string project = unique("half");
  HttpConnection chat(port_);
  chat.send_request("POST", "/computer/chat", R"J({"user_id":"u","project_id":")J" + project + R"J(","prompt":"hi"})J",
                    "application/json");
  ASSERT_TRUE(brelm::test::eventually([&] { return registry().get_agent(project).has_value(); }));
  chat.shutdown_write();
  // The server has the end of stream while the chat waits for its agent.
  ASSERT_TRUE(brelm::test::eventually([&] { return close_wait_sockets(port_) == 1; }));
  runtime_rx_.reset();  // the worker goes: the chat ends, in words
  auto answer = chat.read_response(60s);
  EXPECT_EQ(answer.status, 200);
  EXPECT_THAT(answer.body, HasSubstr("\"code\":")) << answer.body;
}

// Sockets this process holds open: the test's clients and the server's connections alike.
std::size_t open_sockets() {
  std::size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(it->path(), link_ec).string().starts_with("socket:")) ++n;
  }
  return n;
}

// While a chat waits for its agent the connection watches its client, and a client that went
// with a reset has its connection closed at once (a first request or a later one); the chat goes
// on.
TEST_F(ServerFixture, AChatWhoseClientResetsHasItsConnectionClosedAtOnce) {
  for (const bool later : {false, true}) {
    SCOPED_TRACE(later ? "a later request" : "a first request");
    const std::string project = unique("reset");
    HttpConnection chat(port_);
    if (later) {
      chat.send_request("GET", "/health");
      ASSERT_EQ(chat.read_response(30s).status, 200);
    }
    chat.send_request("POST", "/computer/chat", R"J({"user_id":"u","project_id":")J" + project + R"J(","prompt":"hi"})J",
                      "application/json");
    ASSERT_TRUE(brelm::test::eventually([&] { return registry().get_agent(project).has_value(); }));
    const std::size_t held = open_sockets();
    chat.reset();
    EXPECT_TRUE(brelm::test::eventually([&] { return open_sockets() == held - 2; }, 60s))
        << open_sockets() << " sockets held, " << held << " before the reset";
    EXPECT_TRUE(registry().get_agent(project).has_value());  // its chat goes on
  }
  runtime_rx_.reset();  // the worker goes: the chats end
}

TEST_F(ServerFixture, SlowHeaderClientIsCutOffWhileHealthAnswers) {
  stop_server();
  limits_.header_timeout = 500ms;
  start_server();
  HttpConnection slow(port_);
  slow.send_raw("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  bool cut_off = false;
  for (int i = 0; i < 200 && !cut_off; ++i) {
    try {
      slow.send_raw("X: y\r\n");
    } catch (const std::runtime_error&) {
      cut_off = true;
      break;
    }
    EXPECT_EQ(brelm::test::http_request(port_, "GET", "/health").status, 200);
    cut_off = slow.wait_closed(50ms);
  }
  EXPECT_TRUE(cut_off);

  // The time counts for each head anew: a keep-alive connection whose requests keep coming
  // within it stays open well past the first head's time, one that falls silent is closed.
  HttpConnection busy(port_), silent(port_);
  silent.send_request("GET", "/health");
  EXPECT_EQ(silent.read_response().status, 200);
  auto answered = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(100ms);
    // A stall of the machine near the head's time would rightly close the busy one too.
    if (std::chrono::steady_clock::now() - answered > 300ms) break;
    busy.send_request("GET", "/health");
    EXPECT_EQ(busy.read_response().status, 200) << "request " << i;
    answered = std::chrono::steady_clock::now();
  }
  EXPECT_TRUE(silent.wait_closed(60s));
}

TEST_F(ServerFixture, CrossOriginRequestsAreRefusedLoopbackOnesServed) {
  struct Case {
    std::optional<std::string> origin;
    int status;
  };
  const Case cases[] = {
      {std::nullopt, 200},
      {"http://127.0.0.1", 200},
      {"http://localhost:60001", 200},
      {"http://[::1]:8080", 200},
      {"http://evil.example:60001", 403},
      {"http://localhost.evil.example", 403},
      {"http://127.0.0.1.evil.example:1", 403},
      {"https://evil.example", 403},
      {"null", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin.value_or("(none)"));
    HttpConnection conn(port_);
    std::vector<std::pair<std::string, std::string>> extra{{"Connection", "close"}};
    if (c.origin) extra.emplace_back("Origin", *c.origin);
    conn.send_request("POST", "/computer/agent/status", R"J({"user_id":"u","project_id":"p-none"})J",
                      "application/json", extra);
    auto r = conn.read_response();
    EXPECT_EQ(r.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(r.header("content-type"), "application/json");
      auto j = nlohmann::json::parse(r.body);
      EXPECT_EQ(j["code"], "FORBIDDEN");
      EXPECT_EQ(j["success"], false);
      EXPECT_TRUE(j["data"].is_null());
    }
  }
}

TEST_F(ServerFixture, TransferCodingsItCannotReadAreRefusedAndTheConnectionClosed) {
  // The body carries a whole second request: read as "no body", it would be served next.
  struct Case {
    std::string coding;
    int status;
    std::string body_prefix;
  };
  const Case cases[] = {
      {"xchunked", 501, "Transfer coding not supported: xchunked"},
      {"gzip", 501, "Transfer coding not supported: gzip"},
      {"chunked, identity", 501, "Transfer coding not supported: identity"},
      {"gzip, chunked", 501, "Transfer coding not supported: gzip"},
  };
  const std::string smuggled = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.coding);
    HttpConnection conn(port_);
    conn.send_raw("POST /computer/agent/status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                  "Transfer-Encoding: " + c.coding + "\r\n\r\n" + smuggled);
    auto r = conn.read_response(30s);
    EXPECT_EQ(r.status, c.status);
    EXPECT_THAT(r.body, StartsWith(c.body_prefix));
    EXPECT_EQ(r.header("connection"), "close");
    EXPECT_TRUE(conn.wait_closed(30s));  // and the smuggled request is not answered
  }
  // Plain chunked still reads.
  HttpConnection conn(port_);
  const std::string json = R"J({"user_id":"u","project_id":"p-none"})J";
  conn.send_raw("POST /computer/agent/status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                "Transfer-Encoding: chunked\r\n\r\n" + fmt::format("{:x}", json.size()) + "\r\n" + json + "\r\n0\r\n\r\n");
  EXPECT_EQ(conn.read_response(30s).status, 200);
}

TEST_F(ServerFixture, AnyHostIsServedAForeignOriginRefused) {
  // The remote service comes through the LAN proxy tunnel, which may pass on its own public name:
  // the Host is never refused for its name. A web page is kept out by its Origin.
  struct Case {
    std::optional<std::string> host;
    std::optional<std::string> origin;
    int status;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 200},
      {"127.0.0.1", std::nullopt, 200},
      {"127.0.0.1:60001", std::nullopt, 200},
      {"127.1.2.3:8080", std::nullopt, 200},
      {"localhost", std::nullopt, 200},
      {"LocalHost:60001", std::nullopt, 200},
      {"[::1]:60001", std::nullopt, 200},
      {"relay.example.com:4900", std::nullopt, 200},
      {"relay.example.com", std::nullopt, 200},
      {"localhost.relay.example.com", std::nullopt, 200},
      {"127.0.0.1.relay.example.com", std::nullopt, 200},
      {"127.0.0.1:60001x", std::nullopt, 200},
      {"128.0.0.1", std::nullopt, 200},
      {"", std::nullopt, 200},
      {"relay.example.com:4900", "http://127.0.0.1:60001", 200},
      {"relay.example.com:4900", "http://evil.example", 403},
      {"127.0.0.1", "http://evil.example:60001", 403},
      {"evil.example", "http://evil.example", 403},
  };
  for (const std::string target : {"/health", "/api-docs/openapi.json"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(target + " Host: " + c.host.value_or("(none)") + " Origin: " + c.origin.value_or("(none)"));
      HttpConnection conn(port_);
      conn.send_raw("GET " + target + (c.host ? " HTTP/1.1\r\nHost: " + *c.host + "\r\n" : std::string(" HTTP/1.0\r\n")) +
                    (c.origin ? "Origin: " + *c.origin + "\r\n" : std::string()) + "Connection: close\r\n\r\n");
      auto r = conn.read_response(30s);
      EXPECT_EQ(r.status, c.status);
      if (c.status == 403) {
        auto j = nlohmann::json::parse(r.body);
        EXPECT_EQ(j["code"], "FORBIDDEN");
        EXPECT_TRUE(j["data"].is_null());
      }
    }
  }
  // Listening on every interface, the same holds.
  stop_server();
  bind_address_ = "0.0.0.0";
  start_server();
  HttpConnection conn(port_);
  conn.send_raw("GET /health HTTP/1.1\r\nHost: runner.example:60001\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(conn.read_response(30s).status, 200);
}

TEST_F(ServerFixture, ABodyHasALimitOnItsWholeTime) {
  stop_server();
  limits_.body_timeout = 1s;  // each byte comes well within the idle limit, the whole body not
  start_server();
  HttpConnection slow(port_);
  slow.send_raw("POST /computer/agent/status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                "Content-Length: 200\r\n\r\n");
  const auto start = std::chrono::steady_clock::now();
  bool cut_off = false;
  for (int i = 0; i < 200 && !cut_off; ++i) {
    try {
      slow.send_raw(" ");
    } catch (const std::runtime_error&) {
      cut_off = true;
      break;
    }
    cut_off = slow.wait_closed(100ms);
  }
  EXPECT_TRUE(cut_off);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);  // 200 bytes take 20 s
  EXPECT_EQ(brelm::test::http_request(port_, "GET", "/health").status, 200);
}

TEST_F(ServerFixture, AtTheBoundSlowBodyReadersMakeRoom) {
  stop_server();
  limits_.max_connections = 4;  // the body limits stay long: only the bound frees a slot
  start_server();
  std::vector<std::unique_ptr<HttpConnection>> slow;
  // The interim answer shows that the server has read the head and waits for the body.
  auto open_slow = [&] {
    slow.push_back(std::make_unique<HttpConnection>(port_));
    slow.back()->send_raw("POST /computer/agent/status HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
                          "Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n");
    ASSERT_EQ(slow.back()->read_head(60s).status, 100);
    slow.back()->send_raw("{");
  };
  for (int i = 0; i < 4; ++i) open_slow();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    if (round > 0) open_slow();  // the bound is reached again
    HttpConnection health(port_);
    health.send_request("GET", "/health", {}, std::nullopt, {{"Connection", "close"}});
    EXPECT_EQ(health.read_response(30s).status, 200);
  }
  EXPECT_TRUE(slow[0]->wait_closed(30s));  // the longest reading first
}

// ---- the log ----

// Every text a client sends reaches the log escaped, by its type: each field of each route, set to
// a text that would break, clear or turn a line, shows only as escapes.
TEST_F(ServerFixture, EveryFieldOfARequestIsLoggedEscaped) {
  const std::string hostile = "h\n[error] FORGED\x1b[2J\u0085\u009b\u202e\u200f\u2028\u2029";
  const std::string chat_fields[] = {"user_id", "project_id", "session_id", "request_id", "prompt", "system_prompt",
                                     "user_prompt"};
  struct Case {
    std::string name, method, target, body;
  };
  std::vector<Case> cases;
  for (const auto& field : chat_fields) {
    // No user: refused after its fields are logged, so no chat waits for the (absent) worker.
    nlohmann::json body{{"user_id", ""}, {"project_id", unique("log")}, {"prompt", "hi"}};
    body[field] = hostile;
    cases.push_back({"chat " + field, "POST", "/computer/chat", body.dump()});
  }
  nlohmann::json config{{"user_id", ""}, {"project_id", unique("log")}, {"prompt", "hi"},
                        {"agent_config", {{"agent_server", {{"agent_id", hostile}, {"command", hostile}}},
                                          {"context_servers", {{hostile, {{"command", hostile}, {"source", hostile}}}}}}}};
  cases.push_back({"chat agent_config", "POST", "/computer/chat", config.dump()});
  for (const char* field : {"user_id", "project_id"}) {
    nlohmann::json body{{"user_id", "u"}, {"project_id", "p"}};
    body[field] = hostile;
    cases.push_back({std::string("stop ") + field, "POST", "/computer/agent/stop", body.dump()});
    cases.push_back({std::string("status ") + field, "POST", "/computer/agent/status", body.dump()});
  }
  const std::string encoded = "h%0A%5Berror%5D%20FORGED%1B%5B2J%C2%85%C2%9B%E2%80%AE%E2%80%8F%E2%80%A8%E2%80%A9";
  for (const char* field : {"user_id", "project_id", "session_id"}) {
    std::string query = "user_id=u&project_id=p&session_id=s";
    const auto at = query.find(std::string(field) + "=") + std::strlen(field) + 1;
    query.replace(at, query.find('&', at) == std::string::npos ? std::string::npos : query.find('&', at) - at, encoded);
    cases.push_back({std::string("cancel ") + field, "POST", "/computer/agent/session/cancel?" + query, ""});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    brelm::test::LogCapture log;
    HttpConnection conn(port_);
    conn.send_request(c.method, c.target, c.body, c.body.empty() ? std::nullopt : std::optional<std::string>("application/json"),
                      {{"Connection", "close"}});
    (void)conn.read_response(60s);
    const std::string text = log.text();
    for (const char* raw : {"\n[error] FORGED", "\x1b", "\u0085", "\u009b", "\u202e", "\u200f", "\u2028", "\u2029"}) {
      EXPECT_EQ(text.find(raw), std::string::npos) << brelm::platform::escape_for_log(raw) << " in " << text;
    }
    EXPECT_NE(text.find("\\u{202e}"), std::string::npos) << text;
  }
}

// ---- envelopes and refusals ----

TEST_F(ServerFixture, RefusalsAndEnvelopes) {
  struct Case {
    std::string target;
    std::string body;
    std::optional<std::string> content_type;
    int status;
    std::string expected;  // exact body, or prefix when `prefix`
    bool prefix = false;
  };
  const Case cases[] = {
      {"/computer/agent/stop", R"J({"user_id":"u","project_id":"p"})J", std::nullopt, 415,
       "Expected request with `Content-Type: application/json`"},
      {"/computer/agent/stop", "", "application/json", 400, "Failed to parse the request body as JSON: ", true},
      {"/computer/agent/status", R"J({"user_id":"u","project_id":"p"} x)J", "application/json", 400,
       "Failed to parse the request body as JSON: ", true},
      {"/computer/agent/stop", "{}", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: missing field `user_id`"},
      {"/computer/agent/status", R"J({"user_id":"u","user_id":"v","project_id":"p"})J", "application/vnd.x+json", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `user_id`", true},
      {"/computer/agent/stop", R"J(["u"])J", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: ", true},
      {"/computer/chat", R"J({"user_id":"u"})J", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: missing field `prompt`", true},
      {"/computer/agent/stop", R"J({"user_id":"","project_id":""})J", "application/json", 400,
       R"J({"code":"VALIDATION_ERROR","message":"user_id is required","data":null,"tid":null,"success":false})J"},
      {"/computer/agent/status", R"J({"user_id":"u","project_id":""})J", "application/json", 400,
       R"J({"code":"VALIDATION_ERROR","message":"project_id is required","data":null,"tid":null,"success":false})J"},
      {"/computer/chat", R"J({"user_id":"","prompt":"hi"})J", "application/json", 400,
       R"J({"code":"VALIDATION_ERROR","message":"user_id is required for ComputerAgentRunner","data":null,"tid":null,"success":false})J"},
      {"/computer/chat", R"J({"user_id":"..","prompt":"hi"})J", "application/json", 400,
       R"J({"code":"VALIDATION_ERROR","message":"user_id must be a single path segment","data":null,"tid":null,"success":false})J"},
      {"/computer/chat", R"J({"user_id":"u","project_id":"a/../../b","prompt":"hi"})J", "application/json", 400,
       R"J({"code":"VALIDATION_ERROR","message":"project_id must be a single path segment","data":null,"tid":null,"success":false})J"},
      // Controls of every kind: C0, C1 (NEL, CSI) and bidirectional ones would become folder names.
      {"/computer/chat", R"J({"user_id":"u","project_id":"a\u001bb","prompt":"hi"})J", "application/json", 400,
       R"J({"code":"VALIDATION_ERROR","message":"project_id must be a single path segment","data":null,"tid":null,"success":false})J"},
      {"/computer/chat", R"J({"user_id":"u","project_id":"a\u0085b","prompt":"hi"})J", "application/json", 400,
       R"J({"code":"VALIDATION_ERROR","message":"project_id must be a single path segment","data":null,"tid":null,"success":false})J"},
      {"/computer/chat", R"J({"user_id":"u\u009b2J","prompt":"hi"})J", "application/json", 400,
       R"J({"code":"VALIDATION_ERROR","message":"user_id must be a single path segment","data":null,"tid":null,"success":false})J"},
      {"/computer/chat", R"J({"user_id":"u","project_id":"txt.\u202eexe","prompt":"hi"})J", "application/json", 400,
       R"J({"code":"VALIDATION_ERROR","message":"project_id must be a single path segment","data":null,"tid":null,"success":false})J"},
      {"/computer/chat", R"J({"user_id":"\u2066u","prompt":"hi"})J", "application/json", 400,
       R"J({"code":"VALIDATION_ERROR","message":"user_id must be a single path segment","data":null,"tid":null,"success":false})J"},
      {"/computer/agent/stop", R"J(["u","p-none"])J", "application/json", 200,
       R"J({"code":"0000","message":"成功","data":{"success":true,"message":"Agent not found (already stopped)","user_id":"u","project_id":"p-none"},"tid":null,"success":true})J"},
      {"/computer/agent/status", R"J({"project_id":"p-none","user_id":"u","other":1})J", "application/json", 200,
       R"J({"code":"0000","message":"成功","data":{"user_id":"u","project_id":"p-none","is_alive":false},"tid":null,"success":true})J"},
      {"/computer/agent/session/cancel?project_id=p", "", std::nullopt, 400,
       "Failed to deserialize query string: missing field `user_id`"},
      {"/computer/agent/session/cancel?user_id=u&project_id=p&user_id=v", "", std::nullopt, 400,
       "Failed to deserialize query string: duplicate field `user_id`"},
      {"/computer/agent/session/cancel?user_id=&project_id=", "", std::nullopt, 400,
       R"J({"code":"VALIDATION_ERROR","message":"user_id is required","data":null,"tid":null,"success":false})J"},
      {"/computer/agent/session/cancel?user_id=u&project_id=p-none", "", std::nullopt, 200,
       R"J({"code":"0000","message":"成功","data":{"success":true,"session_id":""},"tid":null,"success":true})J"},
      {"/computer/agent/session/cancel?user_id=u&project_id=p-none&session_id=a+b%21", "", std::nullopt, 200,
       R"J({"code":"0000","message":"成功","data":{"success":true,"session_id":"a b!"},"tid":null,"success":true})J"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    auto r = brelm::test::http_request(port_, "POST", c.target, c.body, c.content_type);
    EXPECT_EQ(r.status, c.status);
    if (c.prefix) {
      EXPECT_THAT(r.body, StartsWith(c.expected));
    } else {
      EXPECT_EQ(r.body, c.expected);
    }
    if (r.body.starts_with("{")) {
      EXPECT_EQ(r.header("content-type"), "application/json");
    } else {
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    }
  }
}

// ---- routes against the registry ----

struct FakeAgent {
  std::string project_id = unique("proj");
  std::string session_id = unique("sess");
  std::optional<agent_abstraction::CancelReceiver> cancel_rx;
  std::optional<agent_abstraction::PromptReceiver> prompt_rx;

  FakeAgent(AgentRegistry& registry, AgentStatus status, std::size_t cancel_capacity = 1000) {
    auto [ptx, prx] = platform::make_channel<shared_types::acp::PromptRequest>(1000);
    auto [ctx, crx] = platform::make_channel<agent_abstraction::SessionCancelRequest>(cancel_capacity);
    prompt_rx = std::move(prx);
    cancel_rx = std::move(crx);
    AgentInfo info;
    info.project_id = project_id;
    info.session_id = session_id;
    info.prompt_tx = std::move(ptx);
    info.cancel_tx = std::move(ctx);
    info.status = status;
    info.created_at = std::chrono::system_clock::now();
    info.last_activity = info.created_at;
    registry.register_agent(project_id, session_id, std::move(info));
  }

  std::optional<std::string> next_cancel() {
    auto req = cancel_rx->try_recv();
    if (!req) return std::nullopt;
    EXPECT_EQ(req->notification.size(), 1u) << req->notification.dump();
    return req->notification.at("sessionId").get<std::string>();
  }
};

nlohmann::json data_of(const brelm::test::HttpResponse& r) {
  auto j = nlohmann::json::parse(r.body);
  EXPECT_EQ(j["code"], "0000") << r.body;
  return j["data"];
}

// One request of a pipeline: its bytes, and whether an answer is its own.
struct Pipelined {
  std::string name;
  std::string bytes;
  std::function<bool(const brelm::test::HttpResponse&)> is_answer;
  std::string runs;  // the project of a chat that starts a turn, which must end before the next
};

std::string chat_request(const std::string& body) {
  return "POST /computer/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Requests pipelined on one connection (HTTP/1.1) are each answered once, in the order sent,
// whatever the first one is and whenever the next arrives: in the same write, or while the first
// is served, which for a chat is while the connection watches its client and the chat's answer
// may come at any moment. The next request's bytes must never be read and then dropped. A third
// request, sent once the first answer is in, tells a lost answer from a late one at once.
TEST_F(ServerFixture, PipelinedRequestsAreAnsweredOnceEachInTheOrderSent) {
  start_server_with_worker();
  FakeAgent busy(registry(), AgentStatus::Active);
  const std::string running = unique("running");
  auto chat_of = [](const std::string& project, const std::string& extra) {
    return chat_request(R"J({"user_id":"u","project_id":")J" + project + R"J(","prompt":"hi")J" + extra + "}");
  };
  auto has = [](int status, std::string text) {
    return [status, text](const brelm::test::HttpResponse& r) {
      return r.status == status && r.body.find(text) != std::string::npos;
    };
  };
  const Pipelined health{"GET /health", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", has(200, "healthy"), {}};
  // Answered by the chat core: the chat reached its handler.
  const Pipelined busy_chat{"a busy project's chat", chat_of(busy.project_id, ""), has(200, R"J("code":"9010")J"), {}};
  const std::vector<Pipelined> firsts{
      busy_chat,
      {"a refused chat", chat_request(R"J({"user_id":"","project_id":"p","prompt":"hi"})J"),
       has(400, "user_id is required"), {}},
      {"a chat that runs",
       chat_of(running, fmt::format(R"J(,"agent_config":{{"agent_server":{{"command":"{}","args":["--prompt=updates"]}}}})J",
                                    BRELM_FAKE_ACP_AGENT_PATH)),
       has(200, R"J("code":"0000")J"), running},
      health,
  };
  const std::vector<Pipelined> follow_ups{health, busy_chat};
  const Pipelined third{"GET /nowhere", "GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", has(404, ""), {}};
  // Apart, the next request arrives this long after the first: 0 is a write of its own at once.
  const std::vector<std::chrono::microseconds> gaps{0us, 100us, 250us, 500us, 1000us, 1500us, 2000us};
  constexpr int kRounds = 28;
  constexpr auto kAnswerLimit = 60s;

  for (const auto& first : firsts) {
    for (const auto& next : follow_ups) {
      for (const bool kept_alive : {false, true}) {
        for (const bool same_write : {true, false}) {
          SCOPED_TRACE(fmt::format("{}, then {}, {}, {} connection", first.name, next.name,
                                   same_write ? "in the same write" : "apart", kept_alive ? "a kept-alive" : "a fresh"));
          std::unique_ptr<HttpConnection> conn;
          int failed = 0;
          std::string first_failure;
          for (int round = 0; round < kRounds; ++round) {
            if (!conn || !kept_alive) {
              conn = std::make_unique<HttpConnection>(port_);
              if (kept_alive) {  // its first request is behind it
                conn->send_request("GET", "/health");
                ASSERT_EQ(conn->read_response(kAnswerLimit).status, 200);
              }
            }
            if (same_write) {
              conn->send_raw(first.bytes + next.bytes);
            } else {
              const auto gap = gaps[static_cast<std::size_t>(round) % gaps.size()];
              conn->send_raw(first.bytes);
              if (gap > 0us) std::this_thread::sleep_for(gap);
              conn->send_raw(next.bytes);
            }
            std::string failure;
            try {
              auto answer = conn->read_response(kAnswerLimit);
              if (!first.is_answer(answer)) {
                failure = fmt::format("the first answer is another: {} {}", answer.status, answer.body);
              } else {
                conn->send_raw(third.bytes);
                answer = conn->read_response(kAnswerLimit);
                if (third.is_answer(answer)) {
                  failure = "the second request was never answered: the third's answer came second";
                } else if (!next.is_answer(answer)) {
                  failure = fmt::format("the second answer is another: {} {}", answer.status, answer.body);
                } else if (answer = conn->read_response(kAnswerLimit); !third.is_answer(answer)) {
                  failure = fmt::format("the third answer is another: {} {}", answer.status, answer.body);
                }
              }
            } catch (const std::exception& e) {
              failure = e.what();
            }
            if (!failure.empty()) {
              if (failed++ == 0) first_failure = fmt::format("round {}: {}", round, failure);
              conn.reset();
            }
            if (!first.runs.empty()) {
              ASSERT_TRUE(brelm::test::eventually([&] { return registry().status_of(first.runs) == AgentStatus::Idle; }));
            }
          }
          EXPECT_EQ(failed, 0) << "of " << kRounds << " rounds; the first, " << first_failure;
        }
      }
    }
  }
}

TEST_F(ServerFixture, StatusReportsTheRegistryEntry) {
  FakeAgent agent(registry(), AgentStatus::Idle);
  auto r = post_json(port_, "/computer/agent/status",
                     R"J({"user_id":"someone-else","project_id":")J" + agent.project_id + R"J("})J");
  ASSERT_EQ(r.status, 200);
  auto data = nlohmann::ordered_json::parse(r.body)["data"];
  std::vector<std::string> keys;
  for (auto it = data.begin(); it != data.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, testing::ElementsAre("user_id", "project_id", "is_alive", "session_id", "status", "last_activity",
                                         "created_at"));
  EXPECT_EQ(data["is_alive"], true);
  EXPECT_EQ(data["status"], "Idle");
  EXPECT_EQ(data["session_id"], agent.session_id);
  EXPECT_TRUE(data["created_at"].get<std::string>().ends_with("Z"));
}

TEST_F(ServerFixture, CancelSendsTheSessionsCancelAndKeepsTheAgent) {
  FakeAgent agent(registry(), AgentStatus::Active);
  auto base = "/computer/agent/session/cancel?user_id=u&project_id=" + agent.project_id;
  auto r = brelm::test::http_request(port_, "POST", base);
  EXPECT_EQ(data_of(r)["session_id"], agent.session_id);
  EXPECT_EQ(agent.next_cancel(), agent.session_id);

  // A given session id is sent unchanged, also when empty.
  data_of(brelm::test::http_request(port_, "POST", base + "&session_id=other"));
  EXPECT_EQ(agent.next_cancel(), "other");
  EXPECT_EQ(data_of(brelm::test::http_request(port_, "POST", base + "&session_id="))["session_id"], "");
  EXPECT_EQ(agent.next_cancel(), "");
  EXPECT_TRUE(registry().has_agent(agent.project_id));

  // A closed channel: nothing to send, still success.
  agent.cancel_rx.reset();
  EXPECT_EQ(data_of(brelm::test::http_request(port_, "POST", base))["session_id"], agent.session_id);
}

TEST_F(ServerFixture, StopCancelsTheAgentsOwnSessionAndRemovesIt) {
  FakeAgent agent(registry(), AgentStatus::Active);
  const std::string body =
      R"J({"user_id":"u","project_id":")J" + agent.project_id + R"J(","session_id":"not-the-agents"})J";
  auto first = post_json(port_, "/computer/agent/stop", body);
  EXPECT_EQ(data_of(first)["message"], "Agent stopped successfully");
  EXPECT_EQ(agent.next_cancel(), agent.session_id);
  EXPECT_FALSE(registry().has_agent(agent.project_id));
  auto second = post_json(port_, "/computer/agent/stop", body);
  EXPECT_EQ(data_of(second)["message"], "Agent not found (already stopped)");

  FakeAgent closed(registry(), AgentStatus::Idle);
  closed.cancel_rx.reset();
  auto r = post_json(port_, "/computer/agent/stop", R"J({"user_id":"u","project_id":")J" + closed.project_id + R"J("})J");
  EXPECT_EQ(data_of(r)["message"], "Agent stopped successfully");
  EXPECT_FALSE(registry().has_agent(closed.project_id));
}

TEST_F(ServerFixture, ARefusedChatAnswers200WithTheCoresCodeAndLeavesNoSessionEntry) {
  FakeAgent agent(registry(), AgentStatus::Active);
  auto r = post_json(port_, "/computer/chat",
                     R"J({"user_id":"u","project_id":")J" + agent.project_id + R"J(","prompt":"你好"})J");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"J({"code":"9010","message":"Agent 正在执行任务，请等待当前任务完成后再发送新请求","data":null,"tid":null,"success":false})J");
  EXPECT_EQ(state_->session_cache.session_cache_get(agent.session_id), nullptr);
  EXPECT_TRUE(std::filesystem::is_directory(projects_ / "u" / agent.project_id));
}

TEST_F(ServerFixture, StopDoesNotWaitForeverOnAFullCancelChannel) {
  FakeAgent agent(registry(), AgentStatus::Active, 1);
  auto [reply_tx, reply_rx] = platform::make_oneshot<agent_abstraction::CancelReply>();
  ASSERT_TRUE(registry().get_agent(agent.project_id)->cancel_tx.try_send(
      agent_abstraction::SessionCancelRequest{nlohmann::json{{"sessionId", "x"}}, std::move(reply_tx)}));
  auto r = post_json(port_, "/computer/agent/stop", R"J({"user_id":"u","project_id":")J" + agent.project_id + R"J("})J");
  EXPECT_EQ(data_of(r)["message"], "Agent stopped successfully");
  EXPECT_FALSE(registry().has_agent(agent.project_id));
}

// ---- progress stream ----

shared_types::AgentSessionNotifyMessage update(const std::string& session_id, const std::string& text) {
  shared_types::AgentSessionNotifyMessage m;
  m.session_id = session_id;
  m.message_type = shared_types::NotifyMessageType::AgentSessionUpdate;
  m.sub_type = "agent_message_chunk";
  m.data = nlohmann::json{{"text", text}, {"a", 1}};
  m.timestamp = std::chrono::system_clock::now();
  return m;
}

std::optional<brelm::test::SseEvent> next_non_ping(HttpConnection& c) {
  for (;;) {
    auto ev = c.next_event();
    if (!ev || ev->event != "ping") return ev;
  }
}

// The stream's last event before it ends mid-turn: why it ended.
std::string closing_reason(HttpConnection& c) {
  auto ev = next_non_ping(c);
  if (!ev || ev->event != "stream_closed") return ev ? "unexpected event " + ev->event : "no event";
  auto j = nlohmann::json::parse(ev->data);
  EXPECT_EQ(j["messageType"], "heartbeat");
  EXPECT_EQ(j["subType"], "stream_closed");
  return j["data"]["reason"];
}

// The sub-type of the next event when it is a turn's end; what came otherwise.
std::string end_event_of(HttpConnection& c) {
  auto ev = next_non_ping(c);
  if (!ev) return "no event";
  if (nlohmann::json::parse(ev->data)["messageType"] != "sessionPromptEnd") return "unexpected event " + ev->event;
  return ev->event;
}

TEST_F(ServerFixture, ProgressOfASessionWithoutARunningPromptIsOneEndEvent) {
  FakeAgent idle(registry(), AgentStatus::Idle);
  FakeAgent other(registry(), AgentStatus::Active);
  for (std::string session : {std::string("no-such-session"), idle.session_id, std::string("old-session-of-other")}) {
    SCOPED_TRACE(session);
    HttpConnection c(port_);
    c.send_request("GET", "/computer/progress/" + session);
    auto head = c.read_head(60s);
    ASSERT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-type"), "text/event-stream");
    EXPECT_EQ(head.header("cache-control"), "no-cache");
    auto ev = c.next_event();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->event, "end_turn");
    auto j = nlohmann::ordered_json::parse(ev->data);
    EXPECT_EQ(j["sessionId"], session);
    EXPECT_EQ(j["messageType"], "sessionPromptEnd");
    EXPECT_EQ(j["data"].dump(), R"J({"description":"Agent 当前无在执行任务","reason":"EndTurn"})J");
    EXPECT_FALSE(c.next_event());
  }
}

// A late subscriber of an ended turn gets the turn's own messages, the real end last, not a made-up end.
TEST_F(ServerFixture, ProgressOfAnEndedTurnReplaysItsBuffer) {
  FakeAgent idle(registry(), AgentStatus::Idle);
  auto [data, created] = state_->session_cache.session_cache_entry(idle.session_id);
  data->push_message(update(idle.session_id, "hello"));
  shared_types::AgentSessionNotifyMessage end;
  end.session_id = idle.session_id;
  end.message_type = shared_types::NotifyMessageType::SessionPromptEnd;
  end.sub_type = "cancelled";
  end.data = nlohmann::json{{"reason", "Cancelled"}, {"request_id", "r1"}};
  end.timestamp = std::chrono::system_clock::now();
  data->push_message(end);
  data.reset();

  HttpConnection c(port_);
  c.send_request("GET", "/computer/progress/" + idle.session_id);
  ASSERT_EQ(c.read_head(60s).status, 200);
  auto first = c.next_event();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->event, "agent_message_chunk");
  auto last = c.next_event();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->event, "cancelled");
  EXPECT_EQ(nlohmann::json::parse(last->data)["data"]["request_id"], "r1");
  EXPECT_FALSE(c.next_event());
  state_->session_cache.session_cache_remove(idle.session_id);
}

// What the agent sent after its answer (the commands it offers, its usage) is no part of the
// turn: its replay ends with its one end, and a buffer that holds more after an end (from before
// such messages were kept out) replays nothing past it.
TEST_F(ServerFixture, AReplayEndsWithTheTurnsOneEnd) {
  FakeAgent idle(registry(), AgentStatus::Idle);
  auto end_of_turn = [&] {
    shared_types::AgentSessionNotifyMessage end;
    end.session_id = idle.session_id;
    end.message_type = shared_types::NotifyMessageType::SessionPromptEnd;
    end.sub_type = "end_turn";
    end.data = nlohmann::json{{"reason", "EndTurn"}, {"request_id", "r1"}};
    end.timestamp = std::chrono::system_clock::now();
    return end;
  };
  auto [data, created] = state_->session_cache.session_cache_entry(idle.session_id);
  data->begin_turn("r1");
  data->push_message(update(idle.session_id, "hello"));
  data->push_message(end_of_turn());
  data->push_message(update(idle.session_id, "available commands"));
  data->push_message(update(idle.session_id, "usage"));
  data->push_message(end_of_turn());
  data.reset();
  auto replayed = [&](std::vector<shared_types::AgentSessionNotifyMessage> buffered) {
    std::vector<std::string> events;
    auto stream = replay_stream(idle.session_id, buffered);
    for (;;) {
      auto chunk = run(stream->next());
      if (!chunk) return events;
      auto text = chunk->text();
      events.push_back(text.substr(7, text.find('\n') - 7));
    }
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    HttpConnection c(port_);
    c.send_request("GET", "/computer/progress/" + idle.session_id);
    ASSERT_EQ(c.read_head(60s).status, 200);
    std::vector<std::string> events;
    while (auto ev = c.next_event()) events.push_back(ev->event);
    EXPECT_THAT(events, testing::ElementsAre("agent_message_chunk", "end_turn"));
  }
  EXPECT_THAT(replayed({update(idle.session_id, "a"), end_of_turn(), update(idle.session_id, "late"), end_of_turn()}),
              testing::ElementsAre("agent_message_chunk", "end_turn"));
  EXPECT_THAT(replayed({update(idle.session_id, "cut short")}), testing::ElementsAre("agent_message_chunk", "end_turn"));
  state_->session_cache.session_cache_remove(idle.session_id);
}

TEST_F(ServerFixture, ProgressOfARunningSessionWithoutCacheEntryIs404) {
  FakeAgent agent(registry(), AgentStatus::Active);
  auto r = brelm::test::http_request(port_, "GET", "/computer/progress/" + agent.session_id);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"J({"code":"SESSION_NOT_FOUND","message":"Session )J" + agent.session_id +
                        R"J( not found","data":null,"tid":null,"success":false})J");
}

TEST_F(ServerFixture, LiveStreamReplaysThenStreamsWithPingsAndEndsOnTakeover) {
  FakeAgent agent(registry(), AgentStatus::Active);
  auto [session, created] = state_->session_cache.session_cache_entry(agent.session_id);
  ASSERT_TRUE(created);
  session->push_message(update(agent.session_id, "before-1"));
  session->push_message(update(agent.session_id, "before-2"));

  HttpConnection first(port_);
  first.send_request("GET", "/computer/progress/" + agent.session_id);
  ASSERT_EQ(first.read_head(60s).status, 200);
  std::vector<std::string> texts;
  int pings = 0;
  while (texts.size() < 2) {
    auto ev = first.next_event();
    ASSERT_TRUE(ev);
    if (ev->event == "ping") {
      ++pings;
      auto j = nlohmann::ordered_json::parse(ev->data);
      EXPECT_EQ(j["messageType"], "heartbeat");
      EXPECT_EQ(j["data"].dump().find(R"J({"message":"keep-alive","timestamp":")J"), 0u);
      EXPECT_TRUE(j["data"]["timestamp"].get<std::string>().ends_with("+00:00"));
      EXPECT_TRUE(j["timestamp"].get<std::string>().ends_with("Z"));
      continue;
    }
    EXPECT_EQ(ev->event, "agent_message_chunk");
    texts.push_back(nlohmann::json::parse(ev->data)["data"]["text"]);
  }
  EXPECT_THAT(texts, testing::ElementsAre("before-1", "before-2"));
  session->push_message(update(agent.session_id, "live-1"));
  auto live = next_non_ping(first);
  ASSERT_TRUE(live);
  EXPECT_EQ(nlohmann::json::parse(live->data)["data"].dump(), R"J({"a":1,"text":"live-1"})J");
  // Pings keep coming while the stream is idle (period 200 ms in this fixture).
  for (int i = 0; i < 3; ++i) {
    auto ev = first.next_event();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->event, "ping");
  }

  // A newer subscriber takes over; the first stream ends instead of pinging forever.
  HttpConnection second(port_);
  second.send_request("GET", "/computer/progress/" + agent.session_id);
  ASSERT_EQ(second.read_head(60s).status, 200);
  EXPECT_EQ(closing_reason(first), "taken_over");
  EXPECT_FALSE(next_non_ping(first));
  session->push_message(update(agent.session_id, "live-2"));
  std::vector<std::string> seen;
  while (seen.empty() || seen.back() != "live-2") {
    auto ev = next_non_ping(second);
    ASSERT_TRUE(ev);
    seen.push_back(nlohmann::json::parse(ev->data)["data"]["text"]);
  }
  EXPECT_THAT(seen, testing::ElementsAre("before-1", "before-2", "live-1", "live-2"));
}

// The session's entry goes while its turn runs (a session switch, the chat core or the cleanup
// removing it): the stream does not end silently, its last event says why.
TEST_F(ServerFixture, StreamWhoseEntryIsRemovedMidTurnEndsWithTheReason) {
  FakeAgent agent(registry(), AgentStatus::Active);
  state_->session_cache.session_cache_entry(agent.session_id);
  HttpConnection stream(port_);
  stream.send_request("GET", "/computer/progress/" + agent.session_id);
  ASSERT_EQ(stream.read_head(60s).status, 200);
  ASSERT_TRUE(stream.next_event());  // the first ping: the stream is attached
  state_->session_cache.session_cache_get(agent.session_id)->push_message(update(agent.session_id, "one"));
  auto first = next_non_ping(stream);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->event, "agent_message_chunk");

  ASSERT_TRUE(state_->session_cache.session_cache_remove(agent.session_id));
  EXPECT_EQ(closing_reason(stream), "session_closed");
  // The turn has no end to come (its session is gone): the stream gives it one, its last event.
  EXPECT_EQ(end_event_of(stream), "end_turn");
  EXPECT_FALSE(next_non_ping(stream));
}

// A crowd of silent clients at the connection bound: the longest idle ones make room, so a new
// request is answered at once instead of after their header time; a running stream and a
// connection that is busy with a request are kept.
// Readers that stop reading: each stream stays under its own bound, but all of them together may
// hold no more than theirs. The one that holds most is closed and gives its memory back.
TEST_F(ServerFixture, AllStreamsTogetherHoldABoundedAmountAndTheLargestFallsBehind) {
  constexpr int kStreams = 8;
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const auto before = all_progress_streams_bytes();
  std::vector<std::unique_ptr<FakeAgent>> agents;
  std::vector<std::shared_ptr<SessionData>> sessions;
  std::vector<std::unique_ptr<HttpConnection>> readers;
  std::vector<ProgressMessage> big;
  for (int i = 0; i < kStreams; ++i) {
    agents.push_back(std::make_unique<FakeAgent>(registry(), AgentStatus::Active));
    sessions.push_back(state_->session_cache.session_cache_entry(agents.back()->session_id).first);
    big.emplace_back(update(agents.back()->session_id, std::string(kMiB - 256, 'x')));
    readers.push_back(std::make_unique<HttpConnection>(port_));
    readers.back()->send_request("GET", "/computer/progress/" + agents.back()->session_id);
    ASSERT_EQ(readers.back()->read_head(60s).status, 200);
    ASSERT_TRUE(readers.back()->next_event());  // the first ping; then nobody reads
  }
  // The first holds most, under its own 64 MiB; the others bring the sum well over 256 MiB.
  for (int n = 0; n < 62; ++n) sessions[0]->push_message(big[0]);
  for (int i = 1; i < kStreams; ++i) {
    for (int n = 0; n < 45; ++n) sessions[static_cast<std::size_t>(i)]->push_message(big[static_cast<std::size_t>(i)]);
  }
  EXPECT_LE(all_progress_streams_bytes(), kAllProgressStreamsBytes);

  // The first reader gets what was written before, then the reason; not all 62.
  int delivered = 0;
  std::optional<brelm::test::SseEvent> last;
  const auto give_up = std::chrono::steady_clock::now() + 60s;  // pings would go on for ever
  while (std::chrono::steady_clock::now() < give_up) {
    last = readers[0]->next_event(30s);
    if (!last || last->event != "agent_message_chunk") {
      if (last && last->event == "ping") continue;
      break;
    }
    ++delivered;
  }
  ASSERT_TRUE(last);
  ASSERT_EQ(last->event, "stream_closed");
  EXPECT_EQ(nlohmann::json::parse(last->data)["data"]["reason"], "fell_behind");
  EXPECT_LT(delivered, 62);
  EXPECT_FALSE(readers[0]->next_event(30s));

  // Streams that end give back what they held.
  readers.clear();
  EXPECT_TRUE(brelm::test::eventually([&] { return all_progress_streams_bytes() <= before; }, 60s))
      << all_progress_streams_bytes();
}

// A reader that stops reading for the write limit loses its stream; when it reads again within
// one more limit it gets whole events and the reason, not an event cut in the middle.
TEST_F(ServerFixture, AStreamCutByTheWriteLimitEndsOnAnEventBoundaryWithItsReason) {
  stop_server();
  limits_.idle_timeout = 3s;  // the bound under test: a pause of 4.5 s is past it, within two
  start_server();
  FakeAgent agent(registry(), AgentStatus::Active);
  auto session = state_->session_cache.session_cache_entry(agent.session_id).first;
  HttpConnection reader(port_);
  reader.send_request("GET", "/computer/progress/" + agent.session_id);
  ASSERT_EQ(reader.read_head(60s).status, 200);
  ASSERT_TRUE(reader.next_event());
  // Far more than the sockets' buffers hold, in events that do not fit them evenly.
  const ProgressMessage big(update(agent.session_id, std::string(700'000, 'x')));
  for (int n = 0; n < 40; ++n) session->push_message(big);
  std::this_thread::sleep_for(4500ms);
  int delivered = 0;
  std::optional<brelm::test::SseEvent> last;
  for (;;) {
    last = reader.next_event(60s);
    if (!last || last->event == "stream_closed") break;
    if (last->event == "agent_message_chunk") {
      EXPECT_EQ(nlohmann::json::parse(last->data)["data"]["text"].get<std::string>().size(), 700'000u);
      ++delivered;
    }
  }
  ASSERT_TRUE(last);
  EXPECT_EQ(nlohmann::json::parse(last->data)["data"]["reason"], "fell_behind");
  EXPECT_LT(delivered, 40);
  EXPECT_FALSE(reader.next_event(30s));  // and the body ends properly
}

// A progress stream's body as it arrives, decoded strictly: its chunks framed exactly, and each
// numbered update exactly the frame that was pushed.
class StrictStream {
 public:
  explicit StrictStream(const std::vector<ProgressMessage>& pushed) : pushed_(pushed) {}

  // Takes what arrived; false (error() says why) at the first byte out of place.
  bool feed(std::string_view bytes) {
    raw_ += bytes;
    while (error_.empty() && !ended_) {
      if (!head_done_) {
        const auto end = raw_.find("\r\n\r\n");
        if (end == std::string::npos) return true;
        const std::string head = raw_.substr(0, end);
        if (!head.starts_with("HTTP/1.1 200 ") || head.find("Transfer-Encoding: chunked") == std::string::npos) {
          return fail("not a chunked 200: " + head);
        }
        raw_.erase(0, end + 4);
        head_done_ = true;
      } else if (left_ == 0) {
        const auto eol = raw_.find("\r\n");
        if (eol == std::string::npos) {
          if (raw_.size() < 16) return true;
          return fail(fmt::format("no chunk size line after update {}: {}", numbers_.empty() ? -1 : numbers_.back(),
                                  raw_.substr(0, 16)));
        }
        const std::string line = raw_.substr(0, eol);
        if (line.empty() || line.size() > 8 || line.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
          return fail("a bad chunk size line: " + line.substr(0, 40));
        }
        left_ = std::stoul(line, nullptr, 16) + 2;  // the data and its CRLF
        last_ = left_ == 2;
        raw_.erase(0, eol + 2);
      } else {
        if (raw_.size() < left_) return true;  // the rest of the chunk is on its way
        const std::size_t data = left_ - 2;
        if (raw_.compare(data, 2, "\r\n") != 0) return fail("a chunk not followed by CRLF");
        payload_.append(raw_, 0, data);
        raw_.erase(0, left_);
        left_ = 0;
        ended_ = last_;
        if (!take_events()) return false;
      }
    }
    if (ended_ && !raw_.empty()) return fail("bytes after the last chunk");
    return error_.empty();
  }

  const std::string& error() const { return error_; }
  bool ended() const { return ended_; }  // by its last chunk
  // The updates' numbers in the order they came; pings left out, any other event by its kind.
  const std::vector<int>& numbers() const { return numbers_; }
  const std::vector<std::string>& others() const { return others_; }
  int pings() const { return pings_; }

 private:
  bool fail(std::string why) {
    error_ = std::move(why);
    return false;
  }

  bool take_events() {
    for (auto end = payload_.find("\n\n"); end != std::string::npos; end = payload_.find("\n\n")) {
      const std::string_view frame = std::string_view(payload_).substr(0, end + 2);
      const auto nl = frame.find('\n');
      if (!frame.starts_with("event: ") || frame.substr(nl, 7) != "\ndata: ") return fail("a malformed event");
      const std::string_view kind = frame.substr(7, nl - 7);
      if (kind == "agent_message_chunk") {
        constexpr std::string_view kText = R"J("text":")J";
        const auto at = frame.find(kText);
        const int n = at == std::string_view::npos ? -1 : std::atoi(frame.data() + at + kText.size());
        const auto i = static_cast<std::size_t>(n);
        if (n < 0 || i >= pushed_.size() || pushed_[i].frame() != frame) {
          return fail(fmt::format("an update that was not pushed, after update {}",
                                  numbers_.empty() ? -1 : numbers_.back()));
        }
        numbers_.push_back(n);
      } else {
        const auto data = nlohmann::json::parse(frame.substr(nl + 7), nullptr, false);
        if (data.is_discarded()) return fail("an event whose data is not JSON: " + std::string(kind));
        if (kind == "ping") {
          ++pings_;
        } else if (kind == "stream_closed") {
          others_.push_back("stream_closed " + data["data"]["reason"].get<std::string>());
        } else {
          others_.emplace_back(kind);
        }
      }
      payload_.erase(0, end + 2);
    }
    return true;
  }

  const std::vector<ProgressMessage>& pushed_;
  std::string raw_;
  std::string payload_;
  std::size_t left_ = 0;  // of the current chunk, its CRLF included
  bool head_done_ = false;
  bool last_ = false;
  bool ended_ = false;
  std::string error_;
  std::vector<int> numbers_;
  std::vector<std::string> others_;
  int pings_ = 0;
};

// A progress stream's reader over a plain socket with a small receive buffer, so that a few
// events fill the way to it; it reads only when told to.
class PausingReader {
 public:
  PausingReader(std::uint16_t port, const std::string& session_id, const std::vector<ProgressMessage>& pushed)
      : stream(pushed), fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) throw std::runtime_error("socket failed");
    const int small = 64 * 1024;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    const std::string request = "GET /computer/progress/" + session_id + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      ::close(fd_);
      throw std::runtime_error("connect failed");
    }
  }
  ~PausingReader() { ::close(fd_); }
  PausingReader(const PausingReader&) = delete;
  PausingReader& operator=(const PausingReader&) = delete;

  // Reads at full speed until `done` holds, the body is malformed or the connection ends; false
  // when the limit passed first.
  template <class Done>
  bool read_until(Done done, std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    std::vector<char> buffer(std::size_t{1} << 20);
    while (!done() && stream.error().empty() && !closed) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const auto n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n <= 0) {
        closed = true;
        break;
      }
      stream.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    return true;
  }

  StrictStream stream;
  bool closed = false;

 private:
  int fd_;
};

// A reader that pauses about the idle limit and then reads at full speed: whichever side of the
// limit it comes back on, and however the writer's last write and its timer meet, the body is
// well formed and each update arrives whole and once, in order: all of them, or the first ones
// and the reason the stream was cut. The pause follows the limit round by round (shorter after a
// cut, longer otherwise, in steps that grow while the outcome repeats), so that the rounds come back
// about the very moment the limit runs out, however late a busy machine wakes the reader; where
// even a reader that never pauses misses it, the limit grows.
TEST_F(ServerFixture, AStreamStalledAtTheIdleLimitStaysWellFormedWheneverItsReaderResumes) {
  stop_server();
  limits_.idle_timeout = 40ms;
  start_server();
  constexpr int kRounds = 200;
  constexpr std::size_t kUpdates = 48;  // far more than the sockets' buffers hold
  FakeAgent agent(registry(), AgentStatus::Active);
  std::vector<ProgressMessage> pushed;
  const std::string padding(160'000, 'x');
  for (std::size_t n = 0; n < kUpdates; ++n) {
    pushed.emplace_back(update(agent.session_id, std::to_string(n) + ";" + padding));
  }
  auto pause = std::chrono::duration_cast<std::chrono::microseconds>(limits_.idle_timeout);
  constexpr auto kStep = 100us;
  auto step = kStep;
  std::optional<bool> last_whole;
  int cut = 0;
  int whole = 0;
  int failed = 0;
  std::string first_failure;
  for (int round = 0; round < kRounds; ++round) {
    auto session = state_->session_cache.session_cache_entry(agent.session_id).first;  // afresh each round
    PausingReader reader(port_, agent.session_id, pushed);
    ASSERT_TRUE(reader.read_until([&] { return reader.stream.pings() > 0; }, 60s));  // the stream is attached
    ASSERT_EQ(reader.stream.error(), "");
    for (const auto& m : pushed) session->push_message(m);
    std::this_thread::sleep_for(pause);
    const auto& s = reader.stream;
    std::string failure;
    if (!reader.read_until([&] { return s.ended() || s.numbers().size() == kUpdates; }, 60s)) {
      failure = "the stream stopped short";
    } else if (!s.error().empty()) {
      failure = s.error();
    }
    for (std::size_t i = 0; i < s.numbers().size() && failure.empty(); ++i) {
      if (s.numbers()[i] != static_cast<int>(i)) failure = fmt::format("update {} came in place {}", s.numbers()[i], i);
    }
    const bool was_whole = s.numbers().size() == kUpdates;
    const auto limit = std::chrono::duration_cast<std::chrono::microseconds>(limits_.idle_timeout);
    step = last_whole == was_whole ? std::min(step * 2, limit / 8) : kStep;
    last_whole = was_whole;
    const bool missed_unpaused = !was_whole && pause == 0us;
    if (was_whole) {
      ++whole;
      pause += step;
    } else {
      // Cut: the first updates, then the reason, on an event boundary, and the last chunk. A reader
      // that was late again (one more idle limit) is given up: its connection closes wherever the
      // writer stood, the reason maybe not yet sent.
      const bool given_up = !s.ended() && reader.closed;
      if (failure.empty() && !s.ended() && !given_up) failure = "the body did not end";
      if (failure.empty() && s.others() != std::vector<std::string>{"stream_closed fell_behind"} &&
          !(given_up && s.others().empty())) {
        failure = fmt::format("after {} updates, {} other events: {}", s.numbers().size(), s.others().size(),
                              s.others().empty() ? std::string("none") : s.others().front());
      }
      ++cut;
      pause = std::max(pause - step, std::chrono::microseconds(0));
    }
    if (!failure.empty() && failed++ == 0) first_failure = fmt::format("round {}: {}", round, failure);
    session.reset();
    state_->session_cache.session_cache_remove(agent.session_id);
    if (missed_unpaused && limits_.idle_timeout < 2s) {
      // Even a reader that never pauses misses the limit: the machine is too busy for a limit this
      // short, and no round could come back whole. A longer one, and the rounds go on.
      stop_server();
      limits_.idle_timeout *= 2;
      start_server();
      pause = std::chrono::duration_cast<std::chrono::microseconds>(limits_.idle_timeout) / 2;
      step = kStep;
      last_whole.reset();
    }
  }
  EXPECT_EQ(failed, 0) << "of " << kRounds << " rounds; the first, " << first_failure;
  // The pauses met the limit from both sides.
  EXPECT_GT(cut, 0) << whole << " rounds whole";
  EXPECT_GT(whole, 0) << cut << " rounds cut";
}

TEST_F(ServerFixture, AtTheBoundTheLongestIdleConnectionsMakeRoom) {
  stop_server();
  limits_.max_connections = 4;
  limits_.header_timeout = std::chrono::hours(1);  // nothing frees a slot on its own
  start_server();
  FakeAgent agent(registry(), AgentStatus::Active);
  state_->session_cache.session_cache_entry(agent.session_id);
  HttpConnection stream(port_);
  stream.send_request("GET", "/computer/progress/" + agent.session_id);
  ASSERT_EQ(stream.read_head(60s).status, 200);
  ASSERT_TRUE(stream.next_event());

  std::vector<std::unique_ptr<HttpConnection>> silent;
  for (int i = 0; i < 40; ++i) silent.push_back(std::make_unique<HttpConnection>(port_));
  HttpConnection health(port_);
  health.send_request("GET", "/health");
  EXPECT_EQ(health.read_response(60s).status, 200);
  EXPECT_TRUE(silent.front()->wait_closed(60s));  // the oldest went first

  // The stream still delivers.
  state_->session_cache.session_cache_get(agent.session_id)->push_message(update(agent.session_id, "still here"));
  auto after = next_non_ping(stream);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->event, "agent_message_chunk");
}

TEST_F(ServerFixture, StoppingTheServerEndsOpenStreamsAndFreesThePort) {
  FakeAgent agent(registry(), AgentStatus::Active);
  state_->session_cache.session_cache_entry(agent.session_id);
  HttpConnection stream(port_);
  stream.send_request("GET", "/computer/progress/" + agent.session_id);
  ASSERT_EQ(stream.read_head(60s).status, 200);
  ASSERT_TRUE(stream.next_event());
  HttpConnection idle(port_);  // a keep-alive connection with no request in progress
  auto health = [&] {
    idle.send_request("GET", "/health");
    return idle.read_response().status;
  }();
  EXPECT_EQ(health, 200);

  const std::uint16_t port = port_;
  EXPECT_TRUE(stop_server());  // both tasks end within the wait: no stream keeps the server alive
  EXPECT_EQ(closing_reason(stream), "server_stopping");
  EXPECT_FALSE(next_non_ping(stream));
  EXPECT_TRUE(idle.wait_closed(30s));

  start_server(port);  // same port at once
  ASSERT_EQ(port_, port);
  EXPECT_EQ(brelm::test::http_request(port_, "GET", "/health").status, 200);
}

// At its stop the server ends every connection within the stop's grace, whatever its client does.
// Streams whose reader can still take a few bytes get `server_stopping`; a stream stalled in the
// middle of a burst, a body that trickles and answers nobody reads are closed. A stalled reader
// once held the whole stop until its idle limit (60 s).
TEST_F(ServerFixture, AStopEndsEveryConnectionWithinItsGraceWhateverItsClientDoes) {
  // A grace a loaded machine's reader can take the chunk in flight in, still well inside the
  // stop's 3 s wait: the stalled ones must be closed at it all the same.
  stop_server();
  limits_.stop_grace = 1s;
  start_server();
  auto open_stream = [&](const FakeAgent& agent) {
    auto c = std::make_unique<HttpConnection>(port_);
    c->send_request("GET", "/computer/progress/" + agent.session_id);
    EXPECT_EQ(c->read_head(60s).status, 200);
    EXPECT_TRUE(c->next_event());  // the first ping: the stream is attached
    return c;
  };

  // A stream read at full speed while its agent writes without pause.
  FakeAgent busy(registry(), AgentStatus::Active);
  auto busy_session = state_->session_cache.session_cache_entry(busy.session_id).first;
  auto full_speed = open_stream(busy);
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    const ProgressMessage m(update(busy.session_id, std::string(20'000, 'b')));
    while (writing.load()) {
      busy_session->push_message(m);
      std::this_thread::sleep_for(200us);
    }
  });
  brelm::test::SseEvent full_speed_last;
  std::string full_speed_error;
  std::thread reader([&] {
    try {
      while (auto ev = full_speed->next_event(60s)) full_speed_last = *ev;
    } catch (const std::exception& e) {
      full_speed_error = e.what();  // cut short by the server
    }
  });

  // A stream whose reader stopped reading in the middle of a burst far larger than the sockets hold.
  FakeAgent bursting(registry(), AgentStatus::Active);
  auto burst_session = state_->session_cache.session_cache_entry(bursting.session_id).first;
  auto stalled_in_burst = open_stream(bursting);
  const ProgressMessage big(update(bursting.session_id, std::string(700'000, 'x')));
  for (int n = 0; n < 40; ++n) burst_session->push_message(big);

  // A stream whose reader stopped reading with nothing queued.
  FakeAgent quiet(registry(), AgentStatus::Active);
  state_->session_cache.session_cache_entry(quiet.session_id);
  auto stalled_idle = open_stream(quiet);

  // A body that trickles: ten bytes of a thousand.
  HttpConnection trickle(port_);
  trickle.send_raw(
      "POST /computer/agent/status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 1000\r\n\r\n{\"user_id\"");

  // Answers nobody reads: more of them asked for at once than the sockets hold.
  const auto document = brelm::test::http_request(port_, "GET", "/api-docs/openapi.json");
  ASSERT_EQ(document.status, 200);
  HttpConnection unread(port_);
  const std::size_t asked = 16'000'000 / document.body.size() + 1;
  std::string requests;
  for (std::size_t i = 0; i < asked; ++i) requests += "GET /api-docs/openapi.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  unread.send_raw(requests);

  std::this_thread::sleep_for(500ms);  // the server fills what it can and waits for the readers
  const bool drained = stop_server();
  writing = false;
  writer.join();
  reader.join();
  EXPECT_TRUE(drained) << "a connection held the server's stop past its 3 s wait";
  EXPECT_EQ(full_speed_error, "");
  ASSERT_EQ(full_speed_last.event, "stream_closed");
  EXPECT_EQ(nlohmann::json::parse(full_speed_last.data)["data"]["reason"], "server_stopping");
  EXPECT_EQ(closing_reason(*stalled_idle), "server_stopping");
  EXPECT_TRUE(stalled_in_burst->wait_closed(30s));
  EXPECT_TRUE(trickle.wait_closed(30s));
  EXPECT_TRUE(unread.wait_closed(30s));
}

TEST_F(ServerFixture, StartOnAPortThatIsTakenFails) {
  RunnerServerConfig config;
  config.projects_dir = projects_;
  config.port = port_;  // held by the running server
  auto [runtime, rx] = AgentRuntime::create();
  auto handle = run(start_api_server(io_.get_executor(), config, runtime, state_, blocking_));
  ASSERT_FALSE(handle.has_value());
  EXPECT_THAT(handle.error(), HasSubstr("in use"));
}

}  // namespace
}  // namespace brelm::agent_runner
