// The protocol client against a real agent: the example agent shipped by the protocol's SDK
// (installed pinned from npm by the fixture), run under node.
#include <agent_abstraction/acp_client.hpp>

#include "support/acp_harness.hpp"
#include "../support/acp_peer.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace brelm::agent_abstraction {
namespace {

using brelm::testing::AgentRun;
using brelm::testing::AsyncHarness;
using namespace std::chrono_literals;

using brelm::test::find_node;
using brelm::test::kExampleAgent;

class AcpPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = find_node();
    if (!node_) GTEST_SKIP() << "node is not installed";
    if (!std::filesystem::exists(kExampleAgent)) GTEST_SKIP() << "the example agent is not installed";
  }
  std::optional<std::string> node_;
};

TEST_F(AcpPeer, FullRoundWithUpdatesPermissionAndCancel) {
  AsyncHarness h;
  AgentRun run(h, *node_, {kExampleAgent});
  auto sid = run.session_id();
  ASSERT_TRUE(sid.has_value());
  ASSERT_TRUE(sid->has_value()) << sid->error().message;
  const std::string session = **sid;
  EXPECT_EQ(session.size(), 32u);

  // A whole turn: text, a tool call, a permission request (granted), more updates, end_turn.
  run.send_prompt(session, shared_types::acp::Json{{"request_id", "turn-1"}});
  ASSERT_TRUE(run.notifier->wait_for_count("end", 1, 120s));
  auto calls = run.notifier->calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls.front().kind, "start");
  EXPECT_EQ(calls.back().kind, "end");
  EXPECT_EQ(calls.back().stop_reason, StopReason::EndTurn);
  std::vector<std::string> kinds;
  for (auto& c : calls) {
    if (c.kind != "update") continue;
    EXPECT_EQ(c.session_id, session);
    EXPECT_EQ(c.project_id, "proj-1");
    kinds.push_back(c.update.value("sessionUpdate", ""));
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"agent_message_chunk", "tool_call", "tool_call_update",
                                             "agent_message_chunk", "tool_call", "tool_call_update",
                                             "agent_message_chunk"}))
      << "the last two updates follow the granted permission";
  EXPECT_EQ(calls.back().request_id, "turn-1");

  // A second turn, cancelled after its first update.
  run.send_prompt(session, shared_types::acp::Json{{"request_id", "turn-2"}});
  ASSERT_TRUE(run.notifier->wait_for_count("start", 2, 120s));
  ASSERT_TRUE(run.notifier->wait_for(
      [](const auto& cs) { return cs.size() >= 2 && cs.back().kind == "update"; }, 120s));
  auto reply = run.send_cancel(session);
  ASSERT_EQ(reply.wait_for(120s), std::future_status::ready);
  auto r = reply.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->has_value());
  ASSERT_TRUE(run.notifier->wait_for_count("end", 2, 120s));
  auto second = run.notifier->calls_of("end")[1];
  EXPECT_EQ(second.stop_reason, StopReason::Cancelled);
  EXPECT_EQ(second.request_id, "turn-2");
  EXPECT_TRUE(run.notifier->calls_of("error").empty());

  // Closing our channels ends the connection; the agent is ended with it.
  run.close_channels();
  run.wait_connection_end();
}

}  // namespace
}  // namespace brelm::agent_abstraction
