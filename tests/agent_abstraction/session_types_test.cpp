// The session records and the two command channels of an agent session.
#include <agent_abstraction/session_types.hpp>

#include "support/acp_harness.hpp"

#include <gtest/gtest.h>

namespace brelm::agent_abstraction {
namespace {

using shared_types::acp::Json;
using brelm::testing::AsyncHarness;

// Pins each service type's text form and its underlying integer, so reordering the enumerators
// fails here.
TEST(SessionTypes, ServiceTypeTextForms) {
  EXPECT_EQ(to_string(AgentServiceType::Veltra), "Veltra");
  EXPECT_EQ(to_string(AgentServiceType::ComputerAgentRunner), "ComputerAgentRunner");
  EXPECT_EQ(static_cast<int>(AgentServiceType::Veltra), 0);
  EXPECT_EQ(static_cast<int>(AgentServiceType::ComputerAgentRunner), 1);
}

TEST(SessionTypes, RequestIdOnlyFromAStringInMeta) {
  struct Case {
    Json params;
    std::optional<std::string> expected;
  };
  // A request id comes only from a string "request_id" inside an object "_meta" of object params.
  // A number, another key, a non-object "_meta", no "_meta" or array params each give nullopt.
  const Case cases[] = {
      {Json{{"sessionId", "s"}, {"_meta", {{"request_id", "r-1"}}}}, "r-1"},
      {Json{{"sessionId", "s"}, {"_meta", {{"request_id", 7}}}}, std::nullopt},
      {Json{{"sessionId", "s"}, {"_meta", {{"other", "x"}}}}, std::nullopt},
      {Json{{"sessionId", "s"}, {"_meta", "not an object"}}, std::nullopt},
      {Json{{"sessionId", "s"}}, std::nullopt},
      {Json::array(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(request_id_from_meta(c.params), c.expected) << c.params;
}

TEST(SessionTypes, ChannelSendsFailOnceTheReceiverIsClosedOrGone) {
  AsyncHarness h;
  // A placeholder's senders: receivers closed at creation.
  auto [ptx, prx] = new_agent_channel_1000<shared_types::acp::PromptRequest>();
  auto [ctx, crx] = new_agent_channel_1000<SessionCancelRequest>();
  // Closing both receivers at creation leaves senders that behave like a placeholder session's.
  prx.close();
  crx.close();
  // is_closed reports the closed receiver without any send attempt.
  EXPECT_TRUE(ptx.is_closed());
  // send completes with false instead of waiting or throwing once the receiver is closed.
  EXPECT_FALSE(h.run(ptx.send(shared_types::acp::PromptRequest(Json::object()))));
  auto [reply_tx, reply_rx] = platform::make_oneshot<CancelReply>();
  EXPECT_FALSE(h.run(ctx.send(SessionCancelRequest{Json{{"sessionId", "s"}}, std::move(reply_tx)})));

  // A live channel holds 1,000 waiting prompts, then refuses more without waiting.
  auto [tx, rx] = new_agent_channel_1000<shared_types::acp::PromptRequest>();
  // Nothing reads rx, so 1,000 try_send calls fill the buffer exactly and the 1,001st (n = 1000)
  // is refused at once.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.try_send(shared_types::acp::PromptRequest(Json{{"n", i}})));
  EXPECT_FALSE(tx.try_send(shared_types::acp::PromptRequest(Json{{"n", 1000}})));
  {
    // Moving rx into this block destroys the receiver at its closing brace, dropping it rather
    // than closing it.
    auto gone = std::move(rx);
  }
  EXPECT_TRUE(tx.is_closed());
  // Even with a full buffer, send returns false instead of waiting for space once the receiver is
  // gone.
  EXPECT_FALSE(h.run(tx.send(shared_types::acp::PromptRequest(Json::object()))));
}

}  // namespace
}  // namespace brelm::agent_abstraction
