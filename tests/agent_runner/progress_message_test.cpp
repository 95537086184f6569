// The shared progress message: its event is the message's JSON framed once, and it reads back.
#include <agent_runner/progress_message.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>

namespace brelm::agent_runner {
namespace {

using shared_types::AgentSessionNotifyMessage;
using shared_types::NotifyMessageType;
using namespace std::chrono;

// Each case is checked against write_json's text for the same message: the frame is "event: ", the
// sub type, "\ndata: ", that text and a blank line, and sse_event_from_notify builds the same
// frame.
TEST(ProgressMessageTest, EventFramesTheMessageJsonAndReadsBack) {
  const auto at = sys_days{2025y / 3 / 4} + 12h + 5ms;
  // The cases put non-ASCII text, quotes, a newline or a backslash in the data or session id, and
  // one has an empty object as data, so the frame must carry the escaped JSON unchanged.
  const AgentSessionNotifyMessage cases[] = {
      {"s1", NotifyMessageType::AgentSessionUpdate, "agent_message_chunk",
       nlohmann::json{{"content", {{"type", "text"}, {"text", "汉字 \"q\"\n"}}}}, at},
      {"id \"with\" quotes\\", NotifyMessageType::SessionPromptEnd, "end_turn", nlohmann::json{{"reason", "EndTurn"}}, at},
      {"s3", NotifyMessageType::SessionPromptStart, "prompt_start", nlohmann::json::object(), at},
  };
  for (const auto& m : cases) {
    const ProgressMessage p(m);
    const std::string json = shared_types::write_json(m);
    EXPECT_EQ(p.frame(), "event: " + m.sub_type + "\ndata: " + json + "\n\n");
    EXPECT_EQ(p.json(), json);
    EXPECT_EQ(p.sub_type(), m.sub_type);
    // byte_size counts the whole frame, its header and trailing blank line included, not only the
    // JSON.
    EXPECT_EQ(p.byte_size(), p.frame().size());
    EXPECT_EQ(p.message_type(), m.message_type);
    const auto back = p.to_message();
    EXPECT_EQ(back.session_id, m.session_id);
    EXPECT_EQ(back.sub_type, m.sub_type);
    EXPECT_EQ(back.data, m.data);
    EXPECT_EQ(back.timestamp, m.timestamp);
    EXPECT_EQ(sse_event_from_notify(m), p.frame());
  }
}

TEST(ProgressMessageTest, CopiesShareOneEvent) {
  const ProgressMessage p(AgentSessionNotifyMessage{"s", NotifyMessageType::Heartbeat, "ping", {}, {}});
  const ProgressMessage copy = p;  // NOLINT(performance-unnecessary-copy-initialization)
  // Comparing data() pointers, not contents, shows that the copy shares the same frame buffer.
  EXPECT_EQ(copy.frame().data(), p.frame().data());
  EXPECT_EQ(copy.owner(), p.owner());
}

}  // namespace
}  // namespace brelm::agent_runner
