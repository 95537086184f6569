// Cancelling a session's running prompt, with the test playing the agent's protocol loop on the
// other end of the cancel channel.
#include <agent_runner/runner_state.hpp>
#include <agent_runner/session_cancel.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace brelm::agent_runner;
using brelm::agent_abstraction::CancelReceiver;
using brelm::agent_abstraction::CancelReply;
using brelm::shared_types::NotifyMessageType;
namespace asio = boost::asio;
using namespace std::chrono_literals;

enum class AgentAnswer { Success, AsTheWaitEnds, Failed, Drop, Never };

// The agent's side: takes one cancel request and answers it; after a success it reports the
// cancelled prompt's end a little later, as a real agent does. `wait` is how long the runner waits
// for the answer.
asio::awaitable<void> play_agent(CancelReceiver rx, AgentAnswer answer, std::shared_ptr<SessionData> data,
                                 std::shared_ptr<ActiveSessions> active, std::string session_id,
                                 std::chrono::milliseconds wait) {
  auto req = co_await rx.recv();
  if (!req) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  switch (answer) {
    case AgentAnswer::Success: req->reply.send(CancelReply{}); break;
    case AgentAnswer::AsTheWaitEnds:
      // The answer falls due just before the runner's wait ends, and the io thread is busy past
      // both: they come in the same turn, the answer first.
      timer.expires_after(wait - 20ms);
      std::this_thread::sleep_for(wait + 50ms);
      co_await timer.async_wait(asio::use_awaitable);
      req->reply.send(CancelReply{});
      break;
    case AgentAnswer::Failed: req->reply.send(std::unexpected(std::string("x"))); break;
    case AgentAnswer::Drop: req.reset(); co_return;
    case AgentAnswer::Never:
      timer.expires_after(1500ms);
      co_await timer.async_wait(asio::use_awaitable);
      co_return;
  }
  timer.expires_after(100ms);
  co_await timer.async_wait(asio::use_awaitable);
  brelm::shared_types::AgentSessionNotifyMessage end;
  end.session_id = session_id;
  end.message_type = NotifyMessageType::SessionPromptEnd;
  end.sub_type = "cancelled";
  data->push_message(std::move(end));
  active->prompt_ended(session_id);
}

asio::awaitable<std::vector<NotifyMessageType>> drain(ProgressStream* stream) {
  std::vector<NotifyMessageType> out;
  while (auto m = co_await stream->recv()) out.push_back(m->message_type());
  co_return out;
}

class SessionCancel : public ::testing::Test {
 protected:
  // An agent in `status` for project p / session s, its cancel channel's receiver kept here.
  void add_agent(const std::string& p, const std::string& s, AgentStatus status) {
    auto [tx, rx] = brelm::agent_abstraction::new_agent_channel_1000<brelm::agent_abstraction::SessionCancelRequest>();
    AgentInfo info;
    info.project_id = p;
    info.session_id = s;
    info.cancel_tx = std::move(tx);
    info.status = status;
    info.created_at = info.last_activity = std::chrono::system_clock::now();
    registry_.register_agent(p, s, std::move(info));
    cancel_rx_.emplace(std::move(rx));
    active_->prompt_started(s, p);
  }
  std::expected<void, CancelSessionError> cancel(const std::string& s, CancelSessionOptions opts = {}) {
    std::optional<std::expected<void, CancelSessionError>> out;
    asio::co_spawn(io_, cancel_session(active_, s, "proj", opts, registry_, cache_),
                   [&](std::exception_ptr e, std::expected<void, CancelSessionError> r) {
                     if (!e) out = std::move(r);
                   });
    io_.run();
    io_.restart();
    return *out;
  }

  asio::io_context io_;
  AgentRegistry registry_;
  SessionCache cache_{registry_};
  std::shared_ptr<ActiveSessions> active_ = std::make_shared<ActiveSessions>();
  std::optional<CancelReceiver> cancel_rx_;
};

TEST_F(SessionCancel, SessionsWithoutARunningPromptCountAsCancelled) {
  active_->prompt_started("ghost", "");
  EXPECT_TRUE(cancel("ghost").has_value());
  EXPECT_FALSE(active_->contains("ghost"));

  for (auto status : {AgentStatus::Idle, AgentStatus::Terminating}) {
    add_agent("p", "s", status);
    EXPECT_TRUE(cancel("s").has_value());
    EXPECT_FALSE(cancel_rx_->try_recv().has_value());  // nothing was sent
    EXPECT_FALSE(active_->contains("s"));
    registry_.remove_by_project("p");
  }
}

TEST_F(SessionCancel, ClosedCancelChannelIsAnError) {
  add_agent("p", "s", AgentStatus::Active);
  cancel_rx_.reset();
  auto r = cancel("s");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "取消通道已关闭，Agent 可能已停止");
  EXPECT_FALSE(active_->contains("s"));
}

TEST_F(SessionCancel, AnsweredCancelClosesTheStreamAfterThePromptEnd) {
  struct Case {
    AgentAnswer answer;
    std::optional<std::string> error;
    bool stream_closed;
  };
  const std::vector<Case> cases{
      {AgentAnswer::Success, std::nullopt, true},
      {AgentAnswer::AsTheWaitEnds, std::nullopt, true},  // an answer that came is never dropped
      {AgentAnswer::Failed, std::string("取消失败: Failed(\"x\")"), true},
      {AgentAnswer::Drop, std::nullopt, false},
      {AgentAnswer::Never, std::string("等待取消响应超时"), false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string p = "p" + std::to_string(n), s = "s" + std::to_string(n++);
    add_agent(p, s, AgentStatus::Active);
    auto [data, created] = cache_.session_cache_entry(s);
    auto stream = data->create_new_connection();
    CancelSessionOptions opts;
    opts.reply_timeout = 500ms;
    asio::co_spawn(io_, play_agent(std::move(*cancel_rx_), c.answer, data, active_, s, opts.reply_timeout),
                   asio::detached);
    auto r = cancel(s, opts);
    EXPECT_EQ(r.has_value(), !c.error.has_value()) << s;
    if (c.error) {
      EXPECT_EQ(r.error().text(), *c.error);
    }
    EXPECT_FALSE(active_->contains(s));
    EXPECT_EQ(data->has_live_connection(), !c.stream_closed) << s;
    if (c.stream_closed && !data->has_live_connection()) {
      // The prompt's end message reached the stream before it closed.
      std::vector<NotifyMessageType> got;
      asio::co_spawn(io_, drain(&stream), [&](std::exception_ptr, std::vector<NotifyMessageType> v) { got = v; });
      io_.run();
      io_.restart();
      EXPECT_EQ(got, std::vector<NotifyMessageType>{NotifyMessageType::SessionPromptEnd}) << s;
    }
    // The cache entry itself stays.
    EXPECT_NE(cache_.session_cache_get(s), nullptr);
  }
}

// The runner stop cancels every running session at once and gives up on silent agents after one
// overall deadline, however long each single wait may be.
TEST(CancelSweep, SilentAgentsShareOneDeadline) {
  asio::io_context io;
  auto state = RunnerState::fresh();
  auto active = std::make_shared<ActiveSessions>();
  std::vector<CancelReceiver> silent;  // held, never read: the agents never answer
  for (int i = 0; i < 5; ++i) {
    const std::string p = "p" + std::to_string(i), s = "s" + std::to_string(i);
    auto [tx, rx] = brelm::agent_abstraction::new_agent_channel_1000<brelm::agent_abstraction::SessionCancelRequest>();
    AgentInfo info;
    info.project_id = p;
    info.session_id = s;
    info.cancel_tx = std::move(tx);
    info.status = AgentStatus::Active;
    info.created_at = info.last_activity = std::chrono::system_clock::now();
    state->registry.register_agent(p, s, std::move(info));
    silent.push_back(std::move(rx));
    active->prompt_started(s, p);
  }
  CancelSessionOptions opts;
  opts.reply_timeout = 3600s;
  opts.sweep_limit = 200ms;
  bool done = false;
  asio::co_spawn(io, cancel_active_sessions(active, state, opts), [&](std::exception_ptr) { done = true; });
  io.run_for(60s);
  EXPECT_TRUE(done) << "the sweep waited on its silent agents beyond its deadline";
  for (auto& rx : silent) EXPECT_TRUE(rx.try_recv().has_value()) << "every agent was asked at once";
}

TEST(CancelOutcomeForm, DebugForms) {
  EXPECT_EQ(debug_form(CancelOutcome{CancelOutcome::Kind::Success, {}}), "Success");
  EXPECT_EQ(debug_form(CancelOutcome{CancelOutcome::Kind::Timeout, {}}), "Timeout");
  EXPECT_EQ(debug_form(CancelOutcome{CancelOutcome::Kind::Failed, "x"}), "Failed(\"x\")");
}

}  // namespace
