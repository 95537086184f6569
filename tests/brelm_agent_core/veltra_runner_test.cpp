// The in-process runner's lifecycle: start, refused second start, stop and restart on the same
// port, a start on a port that is taken, and a stop with progress streams open.
#include "../support/http_test_client.hpp"
#include "../support/log_capture.hpp"
#include "../support/temp_dir.hpp"

#include <agent_runner/agent_registry.hpp>
#include <agent_runner/progress_message.hpp>
#include <agent_runner/runner_state.hpp>
#include <agent_runner/session_cache.hpp>
#include <brelm_agent_core/runner/veltra_agent_runner.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <thread>

namespace brelm::brelm_agent_core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class RunnerFixture : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  template <class T>
  T run(asio::awaitable<T> op) {
    return asio::co_spawn(asio::make_strand(io_), std::move(op), asio::use_future).get();
  }
  void run_void(asio::awaitable<void> op) { asio::co_spawn(asio::make_strand(io_), std::move(op), asio::use_future).get(); }

  agent_runner::VeltraAgentRunnerConfig config(std::uint16_t port) {
    agent_runner::VeltraAgentRunnerConfig c;
    c.projects_dir = dir_;
    c.backend_port = port;
    return c;
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{asio::make_work_guard(io_)};
  std::vector<std::thread> threads_;
  brelm::test::TempDir tmp_{"brelm-runner-test"};
  std::filesystem::path dir_;
};

TEST_F(RunnerFixture, StartStopAndStartAgainOnTheSamePort) {
  VeltraAgentRunner runner(io_.get_executor(), config(0));
  auto started = run(runner.start());
  ASSERT_TRUE(started.has_value()) << started.error().text();
  const auto port = *runner.port();
  EXPECT_EQ(brelm::test::http_request(port, "GET", "/health").status, 200);
  auto runtime = runner.runtime();

  auto again = run(runner.start());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "服务器已在运行中");
  EXPECT_EQ(runner.runtime(), runtime);

  run_void(runner.stop());
  EXPECT_FALSE(runner.is_started());
  EXPECT_THROW(brelm::test::http_request(port, "GET", "/health"), std::runtime_error);

  // The same runner object starts again on the same port at once.
  VeltraAgentRunner same_port(io_.get_executor(), config(port));
  ASSERT_TRUE(run(same_port.start()).has_value());
  EXPECT_EQ(brelm::test::http_request(port, "GET", "/health").status, 200);
  run_void(same_port.stop());
  ASSERT_TRUE(run(same_port.start()).has_value());
  EXPECT_EQ(*same_port.port(), port);
  run_void(same_port.stop());
}

TEST_F(RunnerFixture, StartOnATakenPortFailsWithTheSystemsText) {
  VeltraAgentRunner first(io_.get_executor(), config(0));
  ASSERT_TRUE(run(first.start()).has_value());
  VeltraAgentRunner second(io_.get_executor(), config(*first.port()));
  auto r = run(second.start());
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().text(), testing::StartsWith("启动 HTTP 服务器失败: "));
  EXPECT_FALSE(second.is_started());
  run_void(second.stop());  // a runner that never started stops quietly
  run_void(first.stop());
}

// Options whose fresh state holds an agent busy in `session`, with the session's progress buffer.
RunnerServerOptions with_busy_agent(const std::string& project, const std::string& session) {
  using namespace agent_runner;
  auto [ptx, prx] = platform::make_channel<shared_types::acp::PromptRequest>(10);
  auto [ctx, crx] = platform::make_channel<agent_abstraction::SessionCancelRequest>(10);
  AgentInfo info;
  info.project_id = project;
  info.session_id = session;
  info.prompt_tx = std::move(ptx);
  info.cancel_tx = std::move(ctx);
  info.status = AgentStatus::Active;
  RunnerServerOptions options;
  options.state = RunnerState::fresh();
  options.state->registry.register_agent(project, session, std::move(info));
  options.state->session_cache.session_cache_entry(session);
  return options;
}

TEST_F(RunnerFixture, StopEndsAnOpenLiveProgressStream) {
  const std::string session = "runner-test-session-" + std::to_string(::getpid());
  const auto options = with_busy_agent("runner-test-project-" + std::to_string(::getpid()), session);
  VeltraAgentRunner runner(io_.get_executor(), config(0), options);
  ASSERT_TRUE(run(runner.start()).has_value());
  brelm::test::HttpConnection c(*runner.port());
  c.send_request("GET", "/computer/progress/" + session);
  ASSERT_EQ(c.read_head(60s).status, 200);
  auto first = c.next_event();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->event, "ping");
  run_void(runner.stop());
  bool told_why = false;  // the turn has not ended: the stream's last event says why it closes
  for (;;) {
    auto ev = c.next_event();
    if (!ev) break;
    EXPECT_FALSE(told_why) << "an event after the closing one: " << ev->event;
    if (ev->event == "stream_closed") {
      told_why = true;
      continue;
    }
    EXPECT_EQ(ev->event, "ping");
  }
  EXPECT_TRUE(told_why);
  EXPECT_TRUE(c.wait_closed(30s));
}

// The desktop program stops this runner at its quit and at a restart of the service: a stream
// whose reader stopped reading in the middle of a burst is closed within the stop's grace, so the
// server's tasks end within their wait. It once held them past it, and the connection outlived the
// stop until its reader read again.
TEST_F(RunnerFixture, StopClosesAStreamWhoseReaderStoppedReading) {
  using namespace agent_runner;
  const std::string session = "runner-stall-session-" + std::to_string(::getpid());
  const auto options = with_busy_agent("runner-stall-project-" + std::to_string(::getpid()), session);
  auto data = options.state->session_cache.session_cache_get(session);

  VeltraAgentRunner runner(io_.get_executor(), config(0), options);
  ASSERT_TRUE(run(runner.start()).has_value());
  brelm::test::HttpConnection c(*runner.port());
  c.send_request("GET", "/computer/progress/" + session);
  ASSERT_EQ(c.read_head(60s).status, 200);
  ASSERT_TRUE(c.next_event());
  shared_types::AgentSessionNotifyMessage big;
  big.session_id = session;
  big.message_type = shared_types::NotifyMessageType::AgentSessionUpdate;
  big.sub_type = "agent_message_chunk";
  big.data = nlohmann::json{{"text", std::string(700'000, 'x')}};
  const ProgressMessage message(std::move(big));
  for (int n = 0; n < 40; ++n) data->push_message(message);  // far more than the sockets hold
  std::this_thread::sleep_for(300ms);

  brelm::test::LogCapture log(spdlog::level::warn);
  run_void(runner.stop());
  EXPECT_EQ(log.count("等待任务完成超时"), 0u) << "the stalled stream held the server's end";
  EXPECT_TRUE(c.wait_closed(30s));
}

}  // namespace
}  // namespace brelm::brelm_agent_core
