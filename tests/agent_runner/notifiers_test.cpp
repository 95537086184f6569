/*
 * Tests for the notifiers that sit between agent events and the runner's state: StateAwareNotifier
 * hands each event to a delegate and moves the project's registry status around that call,
 * SessionNotifier turns events into messages in the SessionCache, and CurrentAgentNotifier drops
 * events whose agent id belongs to a replaced agent. RecordingNotifier stands in as the delegate
 * so a test can see which events reached it and what status the registry held at that moment. Each
 * test drives the coroutines to completion with run_sync, then checks the registry and the
 * buffered or streamed messages.
 */
#include "../support/run_sync.hpp"
#include "support/agent_info.hpp"
#include <agent_abstraction/lifecycle.hpp>
#include <agent_runner/notifiers.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace brelm::agent_runner {
namespace {

using shared_types::NotifyMessageType;
using Result = agent_abstraction::SessionEventNotifier::Result;


// Records what reaches it and the registry status at that moment; may be told to fail.
class RecordingNotifier : public agent_abstraction::SessionEventNotifier {
 public:
  // Holds the registry by reference, so the registry must outlive the notifier; each fixture below
  // owns both.
  RecordingNotifier(AgentRegistry& r, std::string p) : registry(r), project(std::move(p)) {}

  AgentRegistry& registry;
  std::string project;
  // One entry per delegated event: its kind and the project's status read at delegation time,
  // nullopt when the project is not registered.
  std::vector<std::pair<std::string, std::optional<AgentStatus>>> calls;
  bool fail = false;

  boost::asio::awaitable<Result> record(std::string what) {
    // The status is captured before the failure check, so a call told to fail is still recorded.
    calls.emplace_back(std::move(what), registry.status_of(project));
    if (fail) co_return std::unexpected(std::string("delegate failed"));
    co_return Result{};
  }
  // Dispatches on the event body's alternative; every alternative other than Update, PromptStart
  // and PromptEnd is recorded as "error".
  boost::asio::awaitable<Result> notify(brelm::agent_abstraction::SessionEvent event) override {
    namespace ev = brelm::agent_abstraction::session_event;
    if (std::holds_alternative<ev::Update>(event.body)) return record("update");
    if (std::holds_alternative<ev::PromptStart>(event.body)) return record("start");
    if (std::holds_alternative<ev::PromptEnd>(event.body)) return record("end");
    return record("error");
  }
};

// Members are initialized in declaration order, which these need: cache is built on registry, and
// notifier wraps session_notifier.
class NotifiersTest : public ::testing::Test {
 protected:
  void SetUp() override { spdlog::set_level(spdlog::level::warn); }

  AgentRegistry registry;
  SessionCache cache{registry};
  std::shared_ptr<SessionNotifier> session_notifier = std::make_shared<SessionNotifier>(cache);
  StateAwareNotifier notifier{session_notifier, registry};

  // Called twice for one project in a single test, where the status read back must be the second
  // one passed in.
  void publish(const std::string& project, const std::string& session, AgentStatus status) {
    registry.register_agent(project, session, test::agent_info(project, session, status));
  }
  std::vector<shared_types::AgentSessionNotifyMessage> buffered(const std::string& session) {
    auto data = cache.session_cache_get(session);
    // A session with no cache entry gives an empty list rather than failing.
    return data ? data->buffered_messages() : std::vector<shared_types::AgentSessionNotifyMessage>{};
  }
};

TEST(ErrorCodeNameTest, NamesTheJsonRpcCodes) {
  // Both -32001 and 0 map to "Unknown error", so a code with no name of its own falls back to the
  // same text.
  const std::pair<int, std::string_view> cases[] = {
      {-32700, "Parse error"},     {-32600, "Invalid request"},
      {-32601, "Method not found"}, {-32602, "Invalid params"},
      {-32603, "Internal error"},   {-32000, "Authentication required"},
      {-32002, "Resource not found"}, {-32001, "Unknown error"},
      {0, "Unknown error"},
  };
  for (auto [code, name] : cases) EXPECT_EQ(error_code_name(code), name) << code;
}

TEST_F(NotifiersTest, APromptMovesTheAgentActiveThenIdleAndReachesTheStream) {
  publish("p", "s", AgentStatus::Idle);
  // The connection is opened before any event so that all three messages reach it.
  auto stream = cache.session_cache_entry("s").first->create_new_connection();

  EXPECT_TRUE(brelm::test::run_sync(notifier.notify_prompt_start("p", "s", "r1")));
  EXPECT_EQ(registry.status_of("p"), AgentStatus::Active);
  EXPECT_TRUE(brelm::test::run_sync(notifier.notify_session_update(
      "p", "s", "r1", shared_types::acp::Json{{"sessionUpdate", "agent_message_chunk"}})));
  EXPECT_EQ(registry.status_of("p"), AgentStatus::Active);
  EXPECT_TRUE(brelm::test::run_sync(notifier.notify_prompt_end("p", "s", shared_types::acp::StopReason::EndTurn, std::nullopt, "r1")));
  EXPECT_EQ(registry.status_of("p"), AgentStatus::Idle);

  std::vector<NotifyMessageType> types;
  // Drains the stream until try_recv yields nothing, keeping the arrival order.
  while (auto m = stream.try_recv()) {
    EXPECT_EQ(m->to_message().session_id, "s");
    types.push_back(m->message_type());
  }
  EXPECT_EQ(types, (std::vector<NotifyMessageType>{NotifyMessageType::SessionPromptStart,
                                                   NotifyMessageType::AgentSessionUpdate,
                                                   NotifyMessageType::SessionPromptEnd}));
}

// Active before the start message is queued; Idle only after the end message is queued.
TEST_F(NotifiersTest, StatusChangesAroundTheDelegateInTheRightOrder) {
  publish("p", "s", AgentStatus::Idle);
  auto inner = std::make_shared<RecordingNotifier>(registry, "p");
  StateAwareNotifier n(inner, registry);

  brelm::test::run_sync(n.notify_prompt_start("p", "s", std::nullopt));
  brelm::test::run_sync(n.notify_prompt_end("p", "s", shared_types::acp::StopReason::Cancelled, "用户取消任务", std::nullopt));
  brelm::test::run_sync(n.notify_prompt_start("p", "s", std::nullopt));
  brelm::test::run_sync(n.notify_prompt_error("p", "s", shared_types::acp::ProtocolError{-32002, "会话已取消", std::nullopt}, std::nullopt));

  using Call = std::pair<std::string, std::optional<AgentStatus>>;
  // Start is recorded as Active because the status moves before delegation; end and error are
  // recorded still Active because Idle is set only after the delegate returns.
  EXPECT_EQ(inner->calls, (std::vector<Call>{{"start", AgentStatus::Active},
                                             {"end", AgentStatus::Active},
                                             {"start", AgentStatus::Active},
                                             {"error", AgentStatus::Active}}));
  // The error ended the second prompt, so Idle is the final status.
  EXPECT_EQ(registry.status_of("p"), AgentStatus::Idle);
}

TEST_F(NotifiersTest, AFailingDelegateStillEndsThePromptAndItsResultIsPassedOn) {
  publish("p", "s", AgentStatus::Active);
  auto inner = std::make_shared<RecordingNotifier>(registry, "p");
  inner->fail = true;
  StateAwareNotifier n(inner, registry);
  // The delegate's error is returned unchanged while the status is still moved to Idle.
  auto r = brelm::test::run_sync(n.notify_prompt_end("p", "s", shared_types::acp::StopReason::EndTurn, std::nullopt, std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "delegate failed");
  EXPECT_EQ(registry.status_of("p"), AgentStatus::Idle);

  // Reset to Active so the error path can be checked on its own.
  registry.update_agent_status("p", AgentStatus::Active);
  EXPECT_FALSE(brelm::test::run_sync(n.notify_prompt_error("p", "s", shared_types::acp::ProtocolError{-32001, "x", std::nullopt}, std::nullopt)));
  EXPECT_EQ(registry.status_of("p"), AgentStatus::Idle);
}

TEST_F(NotifiersTest, SessionUpdatesNeverChangeTheStatus) {
  // Pending is included to show an update does not promote an agent that has not started any
  // prompt.
  for (auto status : {AgentStatus::Pending, AgentStatus::Idle}) {
    publish("p", "s", status);
    brelm::test::run_sync(notifier.notify_session_update("p", "s", std::nullopt, shared_types::acp::Json{{"sessionUpdate", "plan"}}));
    EXPECT_EQ(registry.status_of("p"), status);
  }
}

TEST_F(NotifiersTest, EventsWithoutARegistryEntryCreateNoneButStillReachTheCache) {
  // Returns success even though "ghost" is not registered; the notifier must not register it as a
  // side effect.
  EXPECT_TRUE(brelm::test::run_sync(notifier.notify_prompt_start("ghost", "s-ghost", std::nullopt)));
  EXPECT_FALSE(registry.has_agent("ghost"));
  auto msgs = buffered("s-ghost");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].message_type, NotifyMessageType::SessionPromptStart);
}

// A late event of a session the project has left must not move the project's current agent.
TEST_F(NotifiersTest, EventsOfAnotherSessionLeaveTheCurrentAgentAlone) {
  publish("p", "current", AgentStatus::Active);
  auto inner = std::make_shared<RecordingNotifier>(registry, "p");
  StateAwareNotifier n(inner, registry);
  // The project's agent is on session "current", so an end for "older" must leave Active as it is.
  brelm::test::run_sync(n.notify_prompt_end("p", "older", shared_types::acp::StopReason::EndTurn, std::nullopt, std::nullopt));
  EXPECT_EQ(registry.status_of("p"), AgentStatus::Active);
  registry.update_agent_status("p", AgentStatus::Idle);
  brelm::test::run_sync(n.notify_prompt_start("p", "older", std::nullopt));
  EXPECT_EQ(registry.status_of("p"), AgentStatus::Idle);
  // One end and one start: the session mismatch only skips the status change, not the delegation.
  EXPECT_EQ(inner->calls.size(), 2u);  // the events are still passed on
}

// A replacement that resumed the same session id: the replaced agent's farewell must not end the
// new agent's turn, its stream or its busy state; events of unknown agents go on as before.
TEST_F(NotifiersTest, EventsOfAReplacedAgentOnTheSameSessionAreDropped) {
  auto state = std::make_shared<agent_abstraction::GuardState>();
  // Id 7 is the current agent's; the registry entry carries this guard as its lifecycle handle,
  // which is what events are compared against.
  state->agent_id = 7;
  state->project_id = "p";
  auto current = std::make_shared<agent_abstraction::AgentLifecycleGuard>(state);
  AgentInfo info = test::agent_info("p", "s", AgentStatus::Active);
  info.lifecycle_handle = current;
  registry.register_agent("p", "s", std::move(info));
  auto inner = std::make_shared<RecordingNotifier>(registry, "p");
  // Wraps a StateAwareNotifier, so a dropped event neither changes the status nor reaches the
  // recording delegate.
  CurrentAgentNotifier n(std::make_shared<StateAwareNotifier>(inner, registry), registry);

  auto end_of = [](std::uint64_t agent) {
    agent_abstraction::SessionEvent e{"p", "s", std::nullopt,
                                      agent_abstraction::session_event::PromptEnd{shared_types::acp::StopReason::Cancelled, "用户取消任务"}};
    e.agent_id = agent;
    return e;
  };
  // Id 6 differs from the current id 7: the event is dropped yet still reported as success.
  EXPECT_TRUE(brelm::test::run_sync(n.notify(end_of(6))));  // the replaced agent
  EXPECT_EQ(registry.status_of("p"), AgentStatus::Active);
  EXPECT_TRUE(inner->calls.empty());

  EXPECT_TRUE(brelm::test::run_sync(n.notify(end_of(7))));  // the current agent
  EXPECT_EQ(registry.status_of("p"), AgentStatus::Idle);
  registry.update_agent_status("p", AgentStatus::Active);
  // An id of 0 matches no known agent and is passed on, ending the turn as any unattributed event
  // would.
  EXPECT_TRUE(brelm::test::run_sync(n.notify(end_of(0))));  // not known: as before
  EXPECT_EQ(registry.status_of("p"), AgentStatus::Idle);
  // Only the events for ids 7 and 0 reached the delegate.
  EXPECT_EQ(inner->calls.size(), 2u);
  current->state()->is_stopped = true;  // no process behind it
}

TEST_F(NotifiersTest, EndOfAnIdleAgentKeepsItsActivityTimeAndIsStillQueued) {
  publish("p", "s", AgentStatus::Idle);
  // The end for an agent already Idle must not refresh last_activity, which idle cleanup measures
  // from.
  const auto t0 = registry.get_agent("p")->last_activity;
  brelm::test::run_sync(notifier.notify_prompt_end("p", "s", shared_types::acp::StopReason::EndTurn, std::nullopt, std::nullopt));
  EXPECT_EQ(registry.get_agent("p")->last_activity, t0);
  auto msgs = buffered("s");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].message_type, NotifyMessageType::SessionPromptEnd);
}

TEST_F(NotifiersTest, EventsCarryTheirFieldsIntoTheProgressMessages) {
  // Sent with no turn begun first; the end still lands in the cache as the first message.
  brelm::test::run_sync(notifier.notify_prompt_end("p", "s", shared_types::acp::StopReason::Cancelled, "用户取消任务", "r9"));
  cache.begin_turn("s");  // the error ends a turn of its own: a turn has one end
  brelm::test::run_sync(notifier.notify_prompt_error("p", "s", shared_types::acp::ProtocolError{-32001, "boom", std::nullopt}, "r9"));
  cache.begin_turn("s");  // an update after an end belongs to no turn: this one opens its own
  brelm::test::run_sync(notifier.notify_session_update("p", "s", "r9",
                                     shared_types::acp::Json{{"sessionUpdate", "agent_message_chunk"},
                                               {"content", {{"type", "text"}, {"text", "hi"}}}}));
  auto msgs = buffered("s");
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0].message_type, NotifyMessageType::SessionPromptEnd);
  // The sub type carries the stop reason in lower case.
  EXPECT_EQ(msgs[0].sub_type, "cancelled");
  // The cancel reason travels in the message data, so the serialized JSON is searched for it.
  EXPECT_NE(msgs[0].data.dump().find("用户取消任务"), std::string::npos) << msgs[0].data.dump();
  EXPECT_NE(msgs[1].data.dump().find("boom"), std::string::npos) << msgs[1].data.dump();
  EXPECT_EQ(msgs[2].message_type, NotifyMessageType::AgentSessionUpdate);
  // The sub type of an update is the update's sessionUpdate value.
  EXPECT_EQ(msgs[2].sub_type, "agent_message_chunk");
}

}  // namespace
}  // namespace brelm::agent_runner
