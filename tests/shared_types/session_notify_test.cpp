// Progress messages: from_event per variant, the compact writer, timestamps under a fixed clock.
#include <shared_types/agent_session_notify.hpp>
#include <shared_types/strict_json.hpp>

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace brelm::shared_types;
using namespace std::chrono;
using nlohmann::json;
namespace ev = session_notify_event;

const SystemTime kNoon = sys_days{2025y / 3 / 4} + 12h;

Clock fixed(SystemTime t) {
  return [t] { return t; };
}

std::string write(SessionNotifyEvent e, SystemTime at = kNoon) {
  return write_json(AgentSessionNotifyMessage::from_event(std::move(e), fixed(at)));
}

TEST(SessionNotify, PromptStartAndEnd) {
  EXPECT_EQ(write(ev::SessionPromptStart{"s1", std::nullopt}),
            R"({"sessionId":"s1","messageType":"sessionPromptStart","subType":"prompt_start","data":{},"timestamp":"2025-03-04T12:00:00Z"})");
  EXPECT_EQ(write(ev::SessionPromptStart{"s1", "r1"}),
            R"({"sessionId":"s1","messageType":"sessionPromptStart","subType":"prompt_start","data":{"request_id":"r1"},"timestamp":"2025-03-04T12:00:00Z"})");
  EXPECT_EQ(write(ev::SessionPromptEnd{"s1", "E", "R", acp::StopReason::EndTurn}),
            R"({"sessionId":"s1","messageType":"sessionPromptEnd","subType":"end_turn","data":{"description":"正常结束","error_message":"E","reason":"EndTurn","request_id":"R"},"timestamp":"2025-03-04T12:00:00Z"})");

  struct Case {
    acp::StopReason reason;
    const char* sub;
    const char* log;
    const char* description;
  } cases[] = {
      {acp::StopReason::EndTurn, "end_turn", "EndTurn", "正常结束"},
      {acp::StopReason::MaxTokens, "max_tokens", "MaxTokens", "达到最大令牌数限制"},
      {acp::StopReason::MaxTurnRequests, "max_turn_requests", "MaxTurnRequests", "达到最大请求数限制"},
      {acp::StopReason::Refusal, "refusal", "Refusal", "代理拒绝继续"},
      {acp::StopReason::Cancelled, "cancelled", "Cancelled", "用户取消"},
  };
  for (const auto& c : cases) {
    auto m = AgentSessionNotifyMessage::from_event(
        ev::SessionPromptEnd{"s", std::nullopt, std::nullopt, c.reason}, fixed(kNoon));
    EXPECT_EQ(m.message_type, NotifyMessageType::SessionPromptEnd);
    EXPECT_EQ(m.sub_type, c.sub);
    EXPECT_EQ(m.data, (json{{"reason", c.log}, {"description", c.description}}));
  }
}

TEST(SessionNotify, PromptError) {
  auto data_of = [](acp::ProtocolError e, std::optional<std::string> rid = std::nullopt) {
    return write_json(AgentSessionNotifyMessage::from_event(ev::SessionPromptError{"s", std::move(e), rid},
                                                            fixed(kNoon)));
  };
  EXPECT_EQ(data_of({-32603, "M", std::nullopt}),
            R"({"sessionId":"s","messageType":"sessionPromptEnd","subType":"error","data":{"code":-32603,"message":"M"},"timestamp":"2025-03-04T12:00:00Z"})");
  auto custom = AgentSessionNotifyMessage::from_event(
      ev::SessionPromptError{"s", {-32001, "x", json{{"x", 1}}}, "r"}, fixed(kNoon));
  EXPECT_EQ(custom.data, (json{{"code", -32001}, {"message", "x"}, {"data", {{"x", 1}}}, {"request_id", "r"}}));
  auto null_data = AgentSessionNotifyMessage::from_event(
      ev::SessionPromptError{"s", {-32000, "auth", json(nullptr)}, std::nullopt}, fixed(kNoon));
  EXPECT_EQ(strict::dump_compact(null_data.data), R"({"code":-32000,"data":null,"message":"auth"})");
}

TEST(SessionNotify, SessionUpdates) {
  struct Case {
    const char* update;
    std::optional<std::string> request_id;
    const char* sub;
    const char* data;
  } cases[] = {
      {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"你好"}})", "r",
       "agent_message_chunk", R"({"content":{"text":"你好","type":"text"},"request_id":"r"})"},
      {R"({"sessionUpdate":"agent_message_chunk","_meta":{"b":1,"A":2},"content":{"type":"text","text":"x"}})",
       std::nullopt, "agent_message_chunk",
       R"({"_meta":{"A":2,"b":1},"content":{"text":"x","type":"text"}})"},
      {R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"q"}})", std::nullopt,
       "user_message_chunk", R"({"content":{"text":"q","type":"text"}})"},
      {R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"t"}})", std::nullopt,
       "agent_thought_chunk", R"({"content":{"text":"t","type":"text"}})"},
      {R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"Read","status":"pending","kind":"read"})",
       std::nullopt, "tool_call", R"({"kind":"read","status":"pending","title":"Read","toolCallId":"c1"})"},
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"completed"})", std::nullopt,
       "tool_call_update", R"({"status":"completed","toolCallId":"c1"})"},
      {R"({"sessionUpdate":"plan","entries":[{"content":"a","priority":"high","status":"pending"}]})",
       std::nullopt, "plan", R"({"entries":[{"content":"a","priority":"high","status":"pending"}]})"},
      {R"({"sessionUpdate":"available_commands_update","availableCommands":[]})", std::nullopt,
       "available_commands_update", R"({"available_commands":{"availableCommands":[]}})"},
      {R"({"sessionUpdate":"current_mode_update","currentModeId":"code"})", std::nullopt,
       "current_mode_update", R"({"current_mode_id":{"currentModeId":"code"}})"},
      {R"({"sessionUpdate":"current_mode_update","currentModeId":"code"})", "R",
       "current_mode_update", R"({"current_mode_id":{"currentModeId":"code"},"request_id":"R"})"},
      // Kinds beyond the table: an empty object, plus the request id when known.
      {R"({"sessionUpdate":"usage_update","used":5,"size":10})", "R", "unknown_update", R"({"request_id":"R"})"},
      {R"({"sessionUpdate":"usage_update","used":5,"size":10})", std::nullopt, "unknown_update", R"({})"},
      {R"("not an object")", std::nullopt, "unknown_update", R"({})"},
  };
  for (const auto& c : cases) {
    auto m = AgentSessionNotifyMessage::from_event(
        ev::SessionUpdate{"s", json::parse(c.update), c.request_id}, fixed(kNoon));
    EXPECT_EQ(m.message_type, NotifyMessageType::AgentSessionUpdate) << c.update;
    EXPECT_EQ(m.sub_type, c.sub) << c.update;
    EXPECT_EQ(strict::dump_compact(m.data), c.data) << c.update;
  }
}

TEST(SessionNotify, RequestIdReplacesPayloadKey) {
  auto m = AgentSessionNotifyMessage::from_event(
      ev::SessionUpdate{"s", json::parse(R"({"sessionUpdate":"plan","entries":[],"request_id":"old"})"),
                        "new"},
      fixed(kNoon));
  EXPECT_EQ(m.data["request_id"], "new");
}

TEST(SessionNotify, TimestampFractions) {
  struct Case {
    SystemTime t;
    const char* text;
  } cases[] = {
      {kNoon, "2025-03-04T12:00:00Z"},
      {kNoon + 500ms, "2025-03-04T12:00:00.500Z"},
      {kNoon + 1ms, "2025-03-04T12:00:00.001Z"},
      {kNoon + 1500us, "2025-03-04T12:00:00.001500Z"},
      {kNoon + 100ns, "2025-03-04T12:00:00.000000100Z"},
      {kNoon + 123456789ns, "2025-03-04T12:00:00.123456789Z"},
      {sys_days{1970y / 1 / 1} + 0s, "1970-01-01T00:00:00Z"},
      {sys_days{2024y / 2 / 29} + 23h + 59min + 59s, "2024-02-29T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339_utc(c.t), c.text);
    auto line = write(ev::SessionPromptStart{"s", std::nullopt}, c.t);
    EXPECT_NE(line.find(std::string("\"timestamp\":\"") + c.text + "\"}"), std::string::npos) << line;
  }
}

TEST(SessionNotify, WriterEscapesIdsAndNeverFails) {
  // An id with quotes and a line break stays one JSON string; invalid UTF-8 is replaced, not thrown.
  auto line = write(ev::SessionPromptStart{"a\"b\nc", std::string("r\xFF")});
  EXPECT_EQ(line,
            "{\"sessionId\":\"a\\\"b\\nc\",\"messageType\":\"sessionPromptStart\",\"subType\":"
            "\"prompt_start\",\"data\":{\"request_id\":\"r\xEF\xBF\xBD\"},\"timestamp\":"
            "\"2025-03-04T12:00:00Z\"}");
  EXPECT_TRUE(json::accept(line));

  AgentSessionNotifyMessage heartbeat;
  heartbeat.session_id = "s";
  heartbeat.message_type = NotifyMessageType::Heartbeat;
  heartbeat.sub_type = "heartbeat";
  heartbeat.timestamp = kNoon;
  EXPECT_EQ(write_json(heartbeat),
            R"({"sessionId":"s","messageType":"heartbeat","subType":"heartbeat","data":{},"timestamp":"2025-03-04T12:00:00Z"})");
}

TEST(SessionNotify, MessageTypeNames) {
  EXPECT_EQ(to_wire(NotifyMessageType::SessionPromptStart), "sessionPromptStart");
  EXPECT_EQ(to_wire(NotifyMessageType::AgentSessionUpdate), "agentSessionUpdate");
  EXPECT_EQ(to_log(NotifyMessageType::SessionPromptEnd), "SessionPromptEnd");
  EXPECT_EQ(to_log(NotifyMessageType::Heartbeat), "Heartbeat");
  SessionNotifyEvent e = ev::SessionPromptEnd{"sid", std::nullopt, "rid", acp::StopReason::Cancelled};
  EXPECT_EQ(e.session_id(), "sid");
  EXPECT_EQ(e.request_id(), "rid");
}

TEST(SessionNotify, DefaultClockIsNow) {
  auto before = system_clock::now();
  auto m = AgentSessionNotifyMessage::from_event(ev::SessionPromptStart{"s", std::nullopt});
  EXPECT_GE(m.timestamp, before);
  EXPECT_LE(m.timestamp, system_clock::now());
}

}  // namespace
