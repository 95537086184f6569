// The chat core, the agent runtime's worker loop and the request task, with a stand-in for the
// agent worker so that each outcome of a dispatch can be produced on demand.
#include "../support/eventually.hpp"
#include "../support/log_capture.hpp"
#include "support/chat_outcome.hpp"
#include "support/worker_threads.hpp"
#include "../support/temp_dir.hpp"
#include <agent_abstraction/lifecycle.hpp>
#include <agent_runner/agent_registry.hpp>
#include <agent_runner/agent_runtime.hpp>
#include <agent_runner/background_tasks.hpp>
#include <agent_runner/chat_core.hpp>
#include <agent_runner/chat_processing.hpp>
#include <agent_runner/session_cancel.hpp>
#include <agent_runner/runner_state.hpp>
#include <agent_runner/session_cache.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

namespace {

using namespace brelm::agent_runner;
using brelm::agent_abstraction::PromptDispatchResult;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

using brelm::test::eventually;
using brelm::test::code_of;
using brelm::test::message_of;
using brelm::test::request_of;
using brelm::test::session_of;

// Stands in for the prompt dispatcher. Each call is counted and the content blocks it received are
// kept. When use_gate is set, the call is held open until gate is cancelled. The outcome comes
// from decide, which tests may replace.
class FakeDispatcher : public PromptDispatcher {
 public:
  // The dispatcher owns the runner state, so the fixture and the default decide share one
  // registry. The fixture's state_ is taken from here, which is why fake_ is declared before
  // state_.
  std::shared_ptr<RunnerState> state = RunnerState::fresh();
  // Decides the outcome; runs on the request task.
  // By default: the project's agent takes the prompt and finishes it at once.
  static DispatchOutcome finish_at_once(AgentRegistry& registry, const brelm::agent_abstraction::PromptMessage& p) {
    // Marking the agent Idle before returning mimics a prompt that has already ended, so the
    // project is free for the next chat at once. Because is_new_session is false, the result asks
    // for no new registration and takes no slot.
    registry.update_agent_status(p.project_id, AgentStatus::Idle);
    PromptDispatchResult r;
    r.project_id = p.project_id;
    r.session_id = "session-" + p.project_id;
    r.request_id = p.request_id;
    r.service_type = p.service_type;
    r.is_new_session = false;
    return DispatchOutcome(std::move(r));
  }
  // Captures the state pointer rather than the dispatcher. Tests that restore the default build
  // the same lambda from state_.
  std::function<DispatchOutcome(const brelm::agent_abstraction::PromptMessage&)> decide = [s = state](const brelm::agent_abstraction::PromptMessage& p) {
    return finish_at_once(s->registry, p);
  };
  // Atomic because handle_request runs on the io thread while the test thread polls the counter
  // through eventually.
  std::atomic<int> calls{0};
  std::atomic<bool> use_gate{false};
  brelm::platform::CancellationToken gate;
  std::mutex mu;
  std::optional<std::vector<brelm::shared_types::acp::ContentBlock>> last_blocks;

  asio::awaitable<DispatchOutcome> handle_request(brelm::agent_abstraction::PromptMessage prompt, std::optional<brelm::shared_types::ModelProviderConfig>,
                                                  std::optional<std::vector<brelm::shared_types::acp::ContentBlock>> blocks,
                                                  std::optional<std::string>, std::shared_ptr<ApiConfigStore>) override {
    // The count rises before the gate is awaited. A test that sees calls == 1 therefore knows the
    // dispatch has begun while the reservation is still held.
    ++calls;
    {
      std::lock_guard l(mu);
      // Kept exactly as received, so a test can tell "no blocks" (nullopt) from an empty list. The
      // lock pairs with the test thread's read.
      last_blocks = std::move(blocks);
    }
    // Suspends the request task until the gate's token is cancelled, either by the test or by
    // TearDown.
    if (use_gate) co_await gate.cancelled();
    co_return decide(prompt);
  }
};

// One io_context, run on one background thread, drives the runtime's worker loop and every chat.
// The work guard keeps run() from returning while the context is idle.
class ChatCore : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    // The io thread starts before start_runtime, so the worker loop lands on a context that is
    // already running.
    thread_ = std::thread([this] { io_.run(); });
    start_runtime();
  }
  // The order matters. First the gate is opened so a held dispatch can finish. Then both runtime_
  // and ctx_, which holds a copy of it, are dropped so the worker channel can close. The worker
  // threads go next, and last the work guard, so io_.run() returns and the thread can be joined.
  void TearDown() override {
    if (fake_->use_gate) fake_->gate.cancel();
    runtime_.reset();
    ctx_ = {};
    threads_.reset();
    work_.reset();
    thread_.join();
  }
  void start_runtime() {
    // create returns the runtime with the receiving end of its request channel, and start hands
    // that receiver to the worker loop. The factory ignores its argument and always returns the
    // same fake.
    auto [runtime, rx] = AgentRuntime::create();
    runtime_ = runtime;
    auto fake = fake_;
    threads_.emplace(io_.get_executor());
    AgentRuntime::start(runtime, io_.get_executor(), std::move(rx),
                        threads_->options(root_, [fake](auto) -> std::shared_ptr<PromptDispatcher> { return fake; },
                                          state_));
    ctx_ = ChatContext{runtime_, state_, threads_->blocking};
  }
  static std::string unique_project() {
    // The process id plus a static counter give every call a distinct project, so entries and
    // directories never collide. For example, the second call in process 42 yields "p42_2".
    static std::atomic<int> n{0};
    return "p" + std::to_string(::getpid()) + "_" + std::to_string(++n);
  }
  ChatCoreRequest request(const std::string& project) {
    ChatCoreRequest r;
    r.prompt.project_id = project;
    // Lies under the temp root. The acceptance test checks that this directory exists after the
    // chat.
    r.prompt.project_path = root_ / "user" / project;
    r.prompt.prompt = "hello";
    r.prompt.request_id = "req-" + project;
    return r;
  }
  std::future<ChatCoreResult> chat_async(ChatCoreRequest r) {
    // Each chat runs on its own strand of io_, and use_future lets the test thread block on the
    // result. chat() therefore must not be called from the io thread.
    return asio::co_spawn(asio::make_strand(io_), handle_chat_core(ctx_, std::move(r)), asio::use_future);
  }
  ChatCoreResult chat(ChatCoreRequest r) { return chat_async(std::move(r)).get(); }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::optional<brelm::test::WorkerThreads> threads_;
  std::thread thread_;
  brelm::test::TempDir tmp_{"brelm-chat-core"};
  fs::path root_;
  std::shared_ptr<FakeDispatcher> fake_ = std::make_shared<FakeDispatcher>();
  std::shared_ptr<RunnerState> state_ = fake_->state;
  std::shared_ptr<AgentRuntime> runtime_;
  ChatContext ctx_;
  // A reference into the fake's state. It is valid because state_ and fake_ are declared, and so
  // initialised, before it.
  AgentRegistry& registry_ = state_->registry;
};

// The entry is created 10s in the past with last_activity equal to created_at, meaning it has seen
// no activity since creation. The registration test moves last_activity to show that a prompt ran.
AgentInfo live_entry(const std::string& project, const std::string& session, AgentStatus status) {
  AgentInfo info;
  info.project_id = project;
  info.session_id = session;
  info.status = status;
  info.created_at = std::chrono::system_clock::now() - 10s;
  info.last_activity = info.created_at;
  return info;
}

TEST_F(ChatCore, AcceptedChatGivesTheReceiptAndRecordsTheRequest) {
  const auto project = unique_project();
  auto r = chat(request(project));
  EXPECT_TRUE(r.has_value());
  EXPECT_FALSE(code_of(r).has_value());
  EXPECT_FALSE(message_of(r).has_value());
  EXPECT_EQ(session_of(r), "session-" + project);
  EXPECT_EQ(request_of(r), "req-" + project);
  EXPECT_TRUE(fs::is_directory(root_ / "user" / project));
  // request_context now holds this chat's request id for the project.
  EXPECT_EQ(state_->request_context.get(project), "req-" + project);
  // Without attachments the worker gets no content blocks at all.
  std::lock_guard l(fake_->mu);
  EXPECT_FALSE(fake_->last_blocks.has_value());
}

TEST_F(ChatCore, BusyAgentsAreRefusedWith9010) {
  // Both Active and Pending count as busy. The refusal never reaches the dispatcher, and it leaves
  // the existing status untouched.
  for (auto status : {AgentStatus::Active, AgentStatus::Pending}) {
    const auto project = unique_project();
    registry_.register_agent(project, "s-" + project, live_entry(project, "s-" + project, status));
    const int before = fake_->calls;
    auto r = chat(request(project));
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(code_of(r), "9010");
    EXPECT_EQ(message_of(r), "Agent 正在执行任务，请等待当前任务完成后再发送新请求");
    EXPECT_EQ(session_of(r), "");
    EXPECT_EQ(registry_.status_of(project), status);
    EXPECT_EQ(fake_->calls, before);
    // Removing the entry keeps the next status's case from seeing this one.
    registry_.remove_by_project(project);
  }
  // A session id that belongs to another, busy project makes the request busy too.
  const auto other = unique_project();
  registry_.register_agent(other, "s-" + other, live_entry(other, "s-" + other, AgentStatus::Active));
  auto req = request(unique_project());
  // The busy check also resolves the session id to its project, and the receipt names that busy
  // session.
  req.prompt.session_id = "s-" + other;
  auto r = chat(req);
  EXPECT_EQ(code_of(r), "9010");
  EXPECT_EQ(session_of(r), "s-" + other);
  registry_.remove_by_project(other);
}

TEST_F(ChatCore, SecondChatWhileTheFirstRunsGets9010) {
  const auto project = unique_project();
  fake_->use_gate = true;
  auto first = chat_async(request(project));
  // Waits until the dispatch is under way. While the gate holds it there, the project stays
  // reserved as Pending.
  ASSERT_TRUE(eventually([&] { return fake_->calls == 1; }));
  EXPECT_EQ(registry_.status_of(project), AgentStatus::Pending);
  auto second = chat(request(project));
  EXPECT_EQ(code_of(second), "9010");
  // Opening the gate lets the first chat finish and be accepted, as the next line checks.
  fake_->gate.cancel();
  EXPECT_TRUE(first.get().has_value());
}

TEST_F(ChatCore, FailedDispatchReleasesTheReservation) {
  fake_->decide = [](const brelm::agent_abstraction::PromptMessage&) {
    // A LaunchFailed error becomes an AGENT_ERROR refusal whose message carries the error's text.
    return DispatchOutcome(std::unexpected(AgentWorkerError{AgentWorkerError::Kind::LaunchFailed, "launch failed"}));
  };
  // A project without an agent, and one whose Idle agent was reserved.
  const auto fresh = unique_project();
  const auto idle = unique_project();
  registry_.register_agent(idle, "s-" + idle, live_entry(idle, "s-" + idle, AgentStatus::Idle));
  // The fresh project is tried first, then the Idle one.
  for (const auto& project : {fresh, idle}) {
    auto r = chat(request(project));
    EXPECT_FALSE(r.has_value()) << project;
    EXPECT_EQ(code_of(r), "AGENT_ERROR");
    EXPECT_EQ(message_of(r), "处理失败: launch failed");
    EXPECT_EQ(session_of(r), "");
  }
  // Releasing the reservation restores each project as it was: no entry for the fresh one, and
  // Idle for the one that had an agent.
  EXPECT_FALSE(registry_.has_agent(fresh));
  EXPECT_EQ(registry_.status_of(idle), AgentStatus::Idle);

  // The next chat for the project is accepted.
  fake_->decide = [s = state_](const brelm::agent_abstraction::PromptMessage& p) { return FakeDispatcher::finish_at_once(s->registry, p); };
  EXPECT_TRUE(chat(request(fresh)).has_value());
  EXPECT_TRUE(chat(request(idle)).has_value());
  registry_.remove_by_project(idle);
}

TEST_F(ChatCore, WorkerStateDecidesAvailability) {
  struct Case { std::uint8_t raw; bool accepted; };
  // Raw values are cast straight to WorkerState, so a value outside the named ones (7) is covered
  // too. Only 0 and 1 are accepted.
  for (auto c : {Case{0, true}, Case{1, true}, Case{2, false}, Case{3, false}, Case{7, false}}) {
    const auto project = unique_project();
    runtime_->state().store(static_cast<WorkerState>(c.raw));
    auto r = chat(request(project));
    EXPECT_EQ(r.has_value(), c.accepted) << int(c.raw);
    if (!c.accepted) {
      EXPECT_EQ(code_of(r), "SERVICE_UNAVAILABLE");
      EXPECT_EQ(message_of(r), "Agent Worker 不可用，正在重启，请稍后重试");
      EXPECT_FALSE(registry_.has_agent(project));  // reservation released
    }
  }
  // Leaves the runtime in the Running state that start gave it.
  runtime_->state().store(WorkerState::Running);
}

TEST_F(ChatCore, ClosedChannelsEndTheCallAndReleaseTheReservation) {
  // A runtime whose worker never runs: the test plays the worker's role.
  auto [runtime, rx] = AgentRuntime::create();
  runtime->state().store(WorkerState::Running);
  ChatContext ctx{runtime, state_, threads_->blocking};

  const auto dropped = unique_project();
  auto pending = asio::co_spawn(asio::make_strand(io_), handle_chat_core(ctx, request(dropped)), asio::use_future);
  // Receives the WorkerChatRequest that handle_chat_core queued for the worker.
  auto got = asio::co_spawn(asio::make_strand(io_), rx.recv(), asio::use_future).get();
  ASSERT_TRUE(got.has_value());
  // Destroying the request also destroys its response sender unanswered. The waiting chat sees its
  // oneshot closed.
  got.reset();  // the receipt sender goes unanswered
  auto r = pending.get();
  EXPECT_EQ(code_of(r), "INTERNAL_SERVER_ERROR");
  EXPECT_EQ(message_of(r), "处理请求失败: channel closed");
  EXPECT_FALSE(registry_.has_agent(dropped));

  { auto gone = std::move(rx); }  // the worker is gone
  const auto closed = unique_project();
  auto r2 = asio::co_spawn(asio::make_strand(io_), handle_chat_core(ctx, request(closed)), asio::use_future).get();
  EXPECT_EQ(code_of(r2), "INTERNAL_SERVER_ERROR");
  EXPECT_EQ(message_of(r2), "发送任务失败: Worker 已关闭");
  EXPECT_FALSE(registry_.has_agent(closed));
}

// Three chats with the same provider leave one project service id, a 36-character UUID string, and
// one stored config. Repeated chats reuse the mapping instead of adding to it.
TEST_F(ChatCore, ModelProvidersAreKeptPerProject) {
  const auto project = unique_project();
  brelm::shared_types::ModelProviderConfig mp;
  mp.id = "m1";
  mp.name = "provider";
  mp.base_url = "https://api.example.com/v1";
  mp.api_key = "sk-0123456789abcdef";
  mp.default_model = "model";
  for (int i = 0; i < 3; ++i) {
    auto req = request(project);
    req.model_provider = mp;
    EXPECT_TRUE(chat(req).has_value());
  }
  auto uuid = state_->project_services->get(project);
  ASSERT_TRUE(uuid.has_value());
  EXPECT_EQ(uuid->size(), 36u);
  EXPECT_EQ(state_->api_configs->size(), 1u);
  EXPECT_EQ(state_->api_configs->get(*uuid), mp);
  // Without a provider, nothing is written.
  EXPECT_TRUE(chat(request(unique_project())).has_value());
  EXPECT_EQ(state_->project_services->size(), 1u);
}

TEST_F(ChatCore, SlotLimitRefusesNewSessionsWhenLimited) {
  const auto project = unique_project();
  // Every dispatch reports a new session, so the slot check applies.
  fake_->decide = [](const brelm::agent_abstraction::PromptMessage& p) {
    PromptDispatchResult r;
    r.project_id = p.project_id;
    r.session_id = "new-" + p.project_id;
    r.request_id = p.request_id;
    r.is_new_session = true;
    return DispatchOutcome(std::move(r));
  };
  int taken = 0;
  while (registry_.try_acquire_session_slot()) ++taken;
  auto req = request(project);
  req.unlimited_mode = false;
  auto r = chat(req);
  EXPECT_EQ(code_of(r), "TOO_MANY_REQUESTS");
  EXPECT_EQ(message_of(r), "系统繁忙：并发 Agent 会话数已达上限 (10 个)，请稍后重试");
  EXPECT_EQ(session_of(r), "");
  EXPECT_FALSE(registry_.has_agent(project));
  for (int i = 0; i < taken; ++i) registry_.release_session_slot();

  // Unlimited mode takes no slot.
  const auto before = registry_.active_sessions();
  EXPECT_TRUE(chat(request(unique_project())).has_value());
  EXPECT_EQ(registry_.active_sessions(), before);
}

TEST_F(ChatCore, AnEndedAgentNeverRemovesItsSuccessorOfTheSameSession) {
  // A resumed session keeps its id: only agent identity tells the old entry from the new one.
  const std::string project = unique_project();
  // Each guard gets its own GuardState. The registry keeps the guard, so entries are told apart by
  // pointer identity.
  auto make_agent = [&] {
    auto state = std::make_shared<brelm::agent_abstraction::GuardState>();
    state->project_id = project;
    return std::make_shared<brelm::agent_abstraction::AgentLifecycleGuard>(state);
  };
  auto old_agent = make_agent();
  // These handles are returned with the new session, and the chat core registers the session with
  // them.
  auto [prompt_tx, prompt_rx] = brelm::agent_abstraction::new_agent_channel_1000<brelm::shared_types::acp::PromptRequest>();
  auto [cancel_tx, cancel_rx] = brelm::agent_abstraction::new_agent_channel_1000<brelm::agent_abstraction::SessionCancelRequest>();
  fake_->decide = [&](const brelm::agent_abstraction::PromptMessage& p) {
    PromptDispatchResult r;
    r.project_id = p.project_id;
    r.session_id = "resumed";
    r.request_id = p.request_id;
    r.service_type = p.service_type;
    r.is_new_session = true;
    r.new_session_handles = PromptDispatchResult::NewSessionHandles{prompt_tx, cancel_tx, old_agent};
    return DispatchOutcome(std::move(r));
  };
  // The capture must be active before the chat, so it catches the cleanup line that the request
  // task logs.
  brelm::test::LogCapture log;
  auto result = chat(request(project));
  // Registration is asynchronous with the receipt, so the test waits until the entry holds
  // old_agent.
  ASSERT_TRUE(eventually([&] {
    auto e = registry_.get_agent(project);
    return e && e->lifecycle_handle && e->lifecycle_handle->get() == old_agent.get();
  }));

  auto successor = make_agent();
  // Swaps in a successor guard under the same session id, as a resumed session would.
  registry_.with_entry(project, [&](AgentEntry& e) {
    AgentInfo info = *e.get();
    info.lifecycle_handle = successor;
    e.insert(std::move(info));
  });
  // The token is kept, the test's reference to the old guard is dropped, and then the token is
  // cancelled. This wakes the old request task as though its agent's life had ended.
  const auto old_token = old_agent->cancel_token();
  old_agent.reset();
  old_token.cancel();

  // The old request task wakes up and must leave the successor's entry in place: its last line
  // says it has finished with the registry.
  ASSERT_TRUE(eventually([&] {
    // The log line is the task's last registry step. Once it appears, the entry check below does
    // not race the task.
    return log.count("🛑 [ZURA] Agent 生命周期结束，已清理 Registry - project_id=" + project + ", session_id=resumed") == 1;
  }));
  auto entry = registry_.get_agent(project);
  ASSERT_TRUE(entry.has_value());
  ASSERT_TRUE(entry->lifecycle_handle.has_value());
  EXPECT_EQ(entry->lifecycle_handle->get(), successor.get());
  registry_.remove_by_project(project);
}

// A chat naming a session that the registry does not know drops the session's buffer, but not
// while the session's turn still awaits its end (its agent stopped a moment before): that end is
// yet to reach the stream that watched the turn.
TEST_F(ChatCore, AnUnknownSessionsBufferGoesUnlessItsTurnAwaitsItsEnd) {
  // begun means a turn was started, ended means its SessionPromptEnd was pushed, and kept is
  // whether the buffer should survive the chat.
  struct Case {
    const char* name;
    bool begun, ended, kept;
  };
  // Builds a SessionPromptEnd carrying the request id "old-turn", matching the id given to
  // begin_turn.
  auto end_of = [](const std::string& session) {
    return brelm::shared_types::AgentSessionNotifyMessage{
        .session_id = session,
        .message_type = brelm::shared_types::NotifyMessageType::SessionPromptEnd,
        .sub_type = "error",
        .data = nlohmann::json{{"request_id", "old-turn"}},
        .timestamp = std::chrono::system_clock::now(),
    };
  };
  for (const Case& c : {Case{"no turn", false, false, false}, Case{"an ended turn", true, true, false},
                        Case{"a turn awaiting its end", true, false, true}}) {
    SCOPED_TRACE(c.name);
    const auto project = unique_project();
    const std::string stale = "stale-" + project;
    auto data = state_->session_cache.session_cache_entry(stale).first;
    if (c.begun) data->begin_turn("old-turn");
    if (c.ended) data->push_message(end_of(stale));
    // The connection opens after the case's pushes and is drained. Later try_recv calls then see
    // only new messages.
    auto stream = data->create_new_connection();
    while (stream.try_recv()) {
    }
    auto req = request(project);
    // This session id is unknown to the registry.
    req.prompt.session_id = stale;
    ASSERT_TRUE(chat(std::move(req)).has_value());
    EXPECT_EQ(state_->session_cache.session_cache_get(stale) != nullptr, c.kept);
    if (!c.kept) continue;
    // The turn's end, late, reaches the stream that watched it.
    data->push_message(end_of(stale));
    auto end = stream.try_recv();
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->message_type(), brelm::shared_types::NotifyMessageType::SessionPromptEnd);
    // Removes the kept buffer so no state leaks into the next case.
    state_->session_cache.session_cache_remove(stale);
  }
}

// The mapping must hold both ways for every kind. Any unknown code falls back to ChatError.
TEST(ChatRefusalCodes, EachKindAnswersWithItsCodeAndReceiptCodesMapBack) {
  struct Case { ChatRefusalKind kind; const char* code; };
  for (auto c : {Case{ChatRefusalKind::AgentBusy, "9010"}, Case{ChatRefusalKind::AgentError, "AGENT_ERROR"},
                 Case{ChatRefusalKind::TooManyRequests, "TOO_MANY_REQUESTS"},
                 Case{ChatRefusalKind::ServiceUnavailable, "SERVICE_UNAVAILABLE"},
                 Case{ChatRefusalKind::InternalServerError, "INTERNAL_SERVER_ERROR"},
                 Case{ChatRefusalKind::ChatError, "CHAT_ERROR"}}) {
    EXPECT_EQ(envelope_code(c.kind), c.code);
    EXPECT_EQ(refusal_kind_of_code(c.code), c.kind) << c.code;
  }
  EXPECT_EQ(refusal_kind_of_code("SOMETHING_ELSE"), ChatRefusalKind::ChatError);
}

TEST(Registration, NewSessionDoesNotOverwriteWhatTheAgentReported) {
  AgentRegistry registry;
  const auto now = std::chrono::system_clock::now();
  struct Case {
    const char* name;
    std::optional<AgentStatus> present;  // entry of the same session, as the notifiers left it
    bool moved;                          // last_activity later than created_at
    AgentStatus expected;
  };
  // An Idle entry with no activity since creation is overwritten to Active. An Idle one whose
  // activity moved keeps Idle, an Active one stays Active, and an absent one is registered Active.
  const std::vector<Case> cases{
      {"published, prompt not started", AgentStatus::Idle, false, AgentStatus::Active},
      {"prompt already ended", AgentStatus::Idle, true, AgentStatus::Idle},
      {"prompt running", AgentStatus::Active, true, AgentStatus::Active},
      {"absent", std::nullopt, false, AgentStatus::Active},
  };
  // Each case runs without and with a slot. The "_slot" suffix keeps the two runs on separate
  // projects.
  for (bool took_slot : {false, true}) {
    for (const auto& c : cases) {
      const std::string p = std::string("reg_") + c.name + (took_slot ? "_slot" : "");
      if (c.present) {
        AgentInfo published = live_entry(p, "s1", *c.present);
        if (c.moved) published.last_activity = published.created_at + 1s;
        registry.with_entry(p, [&](AgentEntry& e) { e.insert(published); });
      }
      if (took_slot) {
        ASSERT_TRUE(registry.try_acquire_session_slot());
      }
      AgentInfo info = live_entry(p, "s1", AgentStatus::Active);
      info.request_id = "r1";
      // Dates the new registration later than the published entry, which was created 10s ago.
      info.created_at = info.last_activity = now;
      EXPECT_EQ(register_new_session(registry, p, "s1", info, took_slot), Registration::Registered) << c.name;
      EXPECT_EQ(registry.status_of(p), c.expected) << c.name;
      EXPECT_EQ(registry.session_of_project(p), "s1") << c.name;
      EXPECT_EQ(registry.project_of_session("s1"), p) << c.name;
      EXPECT_EQ(registry.get_agent(p)->request_id, "r1") << c.name;
      // Removing the project gives back the slot it took, so the count drops by one only when a
      // slot was taken.
      const auto slots = registry.active_sessions();
      registry.remove_by_project(p);
      EXPECT_EQ(registry.active_sessions(), took_slot ? slots - 1 : slots) << c.name;
    }
  }
  // A newer session's entry is left alone.
  registry.register_agent("newer", "s2", live_entry("newer", "s2", AgentStatus::Active));
  EXPECT_EQ(register_new_session(registry, "newer", "s1", live_entry("newer", "s1", AgentStatus::Active), false),
            Registration::LeftAlone);
  EXPECT_EQ(registry.get_agent("newer")->session_id, "s2");

  // A project stopped after its request reserved it gets no entry, also when a newer request has
  // reserved it since; the one still reserved for the request is registered.
  for (const bool reserved_again : {false, true}) {
    const std::string p = reserved_again ? "stopped_reserved_again" : "stopped";
    // Reserves the project and yields a reservation id. After the stop route removes the project,
    // registering with that old id returns ProjectStopped, even when a newer reservation exists.
    // Only the newer id registers.
    auto guard = PendingGuard::try_new(registry, p);
    ASSERT_TRUE(guard.has_value());
    const auto reservation = guard->reservation_id();
    guard->commit();
    registry.remove_by_project(p);  // the stop route
    std::optional<PendingGuard> newer;
    if (reserved_again) newer.emplace(std::move(*PendingGuard::try_new(registry, p)));
    EXPECT_EQ(register_new_session(registry, p, "s1", live_entry(p, "s1", AgentStatus::Active), false, reservation),
              Registration::ProjectStopped);
    EXPECT_NE(registry.session_of_project(p), "s1");
    if (newer) {
      EXPECT_EQ(register_new_session(registry, p, "s1", live_entry(p, "s1", AgentStatus::Active), false,
                                     newer->reservation_id()),
                Registration::Registered);
      newer->commit();
    }
    registry.remove_by_project(p);
  }
}

TEST(WorkerLoop, QueuedRequestsStartAfterTheWorkerRunsAndTheLoopEndsWhenReleased) {
  // This private context is run only at the end, so the worker loop does all its work inside
  // io.run().
  asio::io_context io;
  auto [runtime, rx] = AgentRuntime::create();
  EXPECT_EQ(runtime->state().load(), WorkerState::Starting);
  // Requests queued before the worker starts (the channel holds 100).
  std::vector<brelm::platform::OneshotReceiver<ChatPromptResponse>> receipts;
  // All three requests are queued while the runtime is still Starting. try_send succeeds before
  // any loop runs.
  for (int i = 0; i < 3; ++i) {
    auto [tx, rxr] = brelm::platform::make_oneshot<ChatPromptResponse>();
    WorkerChatRequest req;
    req.prompt.project_id = "loop" + std::to_string(i);
    req.prompt.request_id = "r" + std::to_string(i);
    req.response_tx = std::move(tx);
    ASSERT_TRUE(runtime->sender().try_send(std::move(req)));
    receipts.push_back(std::move(rxr));
  }
  auto fake = std::make_shared<FakeDispatcher>();
  const brelm::test::TempDir projects("brelm-worker-loop");
  const brelm::test::WorkerThreads threads(io.get_executor());
  AgentRuntime::start(runtime, io.get_executor(), std::move(rx),
                      threads.options(projects.path(), [fake](auto) -> std::shared_ptr<PromptDispatcher> { return fake; },
                                      fake->state));
  // start sets Running before it returns, before the context has run anything.
  EXPECT_EQ(runtime->state().load(), WorkerState::Running);
  // These shared pointers outlive the runtime, so the state and heartbeat can be checked after it
  // is gone.
  auto state = runtime->shared_state();
  auto heartbeat = runtime->shared_last_heartbeat();
  runtime.reset();  // the last holder: the channel closes once drained
  // run() returns only when nothing is left: the queued requests were all started, then the loop
  // ended and took its heartbeat with it.
  io.run();
  for (auto& r : receipts) {
    auto got = r.try_recv();
    ASSERT_TRUE(got.has_value());
    // "0000" is the receipt code of an accepted request.
    EXPECT_EQ(got->code, "0000");
  }
  EXPECT_GT(heartbeat->load(), 0);  // the first beat comes at once
  EXPECT_EQ(state->load(), WorkerState::Running);
}

TEST(Heartbeat, MillisecondsSinceEpoch) {
  using namespace std::chrono;
  // The extra 500us is truncated rather than rounded, so the milliseconds come out as 999, not a
  // carry into the next second.
  const auto t = sys_days{year{2025} / 1 / 1} + 999ms + 500us;
  EXPECT_EQ(unix_millis(t), 1735689600999);
}

}  // namespace
