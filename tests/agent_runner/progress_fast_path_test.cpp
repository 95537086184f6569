// The session/update fast road: a line rendered without a JSON tree gives the very event the tree
// road gives (decode, take the update apart, write the message), and every line it cannot render
// exactly is left to the tree road.
#include <agent_abstraction/jsonrpc.hpp>
#include <agent_abstraction/session_types.hpp>
#include <agent_runner/progress_message.hpp>
#include <shared_types/session_update_render.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace brelm::agent_runner {
namespace {

using namespace std::chrono;
namespace jsonrpc = agent_abstraction::jsonrpc;

const shared_types::SystemTime kAt = sys_days{2025y / 3 / 4} + 12h + 5ms;

// The tree road, as the connection and the notifiers take it.
std::string tree_frame(std::string_view line) {
  auto m = jsonrpc::decode(line);
  if (!m) return "decode failed: " + m.error().message;
  auto& params = m->params;
  auto request_id = agent_abstraction::request_id_from_meta(params);
  shared_types::SessionNotifyEvent event(shared_types::session_notify_event::SessionUpdate{
      params["sessionId"].get<std::string>(), std::move(params["update"]), std::move(request_id)});
  auto msg = shared_types::AgentSessionNotifyMessage::from_event(std::move(event), [] { return kAt; });
  return std::string(ProgressMessage(msg).frame());
}

std::string fast_frame(std::string_view line) {
  auto r = shared_types::render_session_update_line(line, jsonrpc::kMaxNesting);
  if (!r) return "not rendered";
  return std::string(ProgressMessage(*r, kAt).frame());
}

std::string nested(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "{\"k\":[";
  s += "1";
  for (int i = 0; i < depth; ++i) s += "]}";
  return s;
}

std::string line_with(std::string_view update, std::string_view extra_params = "") {
  return std::string(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1")") +
         std::string(extra_params) + ",\"update\":" + std::string(update) + "}}";
}

TEST(ProgressFastPathTest, RenderedEventsEqualTheTreeRoad) {
  const std::string lines[] = {
      line_with(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"bench:1:2:"}})"),
      // Key orders the agent chooses, at every depth.
      line_with(R"({"content":{"text":"x","type":"text"},"sessionUpdate":"agent_message_chunk"})"),
      line_with(R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"Read","kind":"read","status":"pending","rawInput":{"z":1,"a":2,"m":{"y":[{"b":1,"a":2}],"x":null}}})"),
      R"(  {"params":{"update":{"sessionUpdate":"plan","entries":[{"priority":"high","content":"a","status":"pending"}]},"sessionId":"s1"},"method":"session/update","jsonrpc":"2.0"}  )",
      // Escapes and text: the writer's own escapes stand, the others are rewritten.
      line_with(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"q\"b\\n\n\t\r\b\f"}})"),
      line_with(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"\u4e2d\u6587 \u00e9 \/ \u0001 \u001F \ud83d\ude00 \u007f"}})"),
      line_with("{\"sessionUpdate\":\"agent_thought_chunk\",\"content\":{\"type\":\"text\",\"text\":\"汉字 é 😀 \x7f\"}}"),
      // Numbers: integers stand, everything else is printed as the library prints it.
      line_with(R"({"sessionUpdate":"tool_call_update","n":[0,-0,1,-1,123456789012345678,1234567890123456789,18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809,1.0,1.5e3,1E2,-0.0,0.1,2.5e-8,1e300]})"),
      line_with(R"({"sessionUpdate":"user_message_chunk","a":true,"b":false,"c":null,"d":[],"e":{},"f":[[],[{}]]})"),
      // Deep but allowed: the line's nesting is at the limit.
      line_with(std::string(R"({"sessionUpdate":"tool_call","deep":)") + nested(125) + "}"),
      // The request id of _meta joins the data, replacing one the update carries.
      line_with(R"({"sessionUpdate":"agent_message_chunk","request_id":"old","zz":1})", R"(,"_meta":{"request_id":"r-1"})"),
      line_with(R"({"sessionUpdate":"agent_message_chunk"})", R"(,"_meta":{"request_id":"r\u00e9\n"})"),
      line_with(R"({"sessionUpdate":"agent_message_chunk","request_id":"kept"})", R"(,"_meta":{"request_id":7})"),
      line_with(R"({"sessionUpdate":"agent_message_chunk"})", R"(,"_meta":"not an object")"),
      // The wrapped kinds and the unknown ones.
      line_with(R"({"sessionUpdate":"available_commands_update","availableCommands":[{"name":"x","description":"y"}]})", R"(,"_meta":{"request_id":"r"})"),
      line_with(R"({"availableCommands":[],"sessionUpdate":"available_commands_update"})"),
      line_with(R"({"sessionUpdate":"current_mode_update","currentModeId":"code"})"),
      line_with(R"({"sessionUpdate":"something_new","secret":"x"})", R"(,"_meta":{"request_id":"r"})"),
      line_with(R"({"sessionUpdate":7,"a":1})"),
      line_with(R"({"a":1})"),
      // Session ids with text beyond ASCII; keys with bytes beyond ASCII sort as unsigned bytes.
      "{\"method\":\"session/update\",\"params\":{\"sessionId\":\"会话-1\",\"update\":{\"sessionUpdate\":\"plan\",\"é\":1,\"z\":2,\"A\":3}}}",
  };
  for (const auto& line : lines) {
    const auto fast = fast_frame(line);
    ASSERT_NE(fast, "not rendered") << line;
    EXPECT_EQ(fast, tree_frame(line)) << line;
  }
}

TEST(ProgressFastPathTest, LinesItCannotRenderExactlyAreLeftToTheTreeRoad) {
  const std::string lines[] = {
      // Not JSON, or not quite.
      "",
      "{",
      line_with(R"({"sessionUpdate":"plan",})"),
      line_with(R"({"sessionUpdate":"plan","n":01})"),
      line_with(R"({"sessionUpdate":"plan","n":1.})"),
      line_with(R"({"sessionUpdate":"plan","n":1e400})"),
      line_with(R"({"sessionUpdate":"plan","s":"\x"})"),
      line_with(R"({"sessionUpdate":"plan","s":"\ud800"})"),
      line_with(R"({"sessionUpdate":"plan","s":"\udc00\ud800"})"),
      line_with("{\"sessionUpdate\":\"plan\",\"s\":\"\xc3\x28\"}"),
      line_with("{\"sessionUpdate\":\"plan\",\"s\":\"\xed\xa0\x80\"}"),
      line_with("{\"sessionUpdate\":\"plan\",\"s\":\"tab\there\"}"),
      line_with(R"({"sessionUpdate":"plan","t":tru})"),
      line_with(R"({"sessionUpdate":"plan"})") + " x",
      "\xef\xbb\xbf" + line_with(R"({"sessionUpdate":"plan"})"),
      // Too deep for the connection.
      line_with(std::string(R"({"sessionUpdate":"tool_call","deep":)") + nested(127) + "}"),
      // Repeated or escaped keys: the library's last-wins and decoding are the tree road's.
      line_with(R"({"sessionUpdate":"plan","a":1,"a":2})"),
      line_with(R"({"sessionUpdate":"plan","sessionUpdate":"tool_call"})"),
      line_with(R"({"sessionUpdate":"plan","x":{"b":1,"b":1}})"),
      line_with(R"({"sessionUpdate":"plan","\u0061":1})"),
      line_with(R"({"sessionUpdate":"pl\u0061n"})"),
      R"({"method":"session/update","params":{"sessionId":"s1","sessionId":"s2","update":{}}})",
      R"({"method":"session/update","params":{"sessionId":"s\u0031","update":{}}})",
      line_with(R"({"sessionUpdate":"plan"})", R"(,"_meta":{"request_id":"a","request_id":"b"})"),
      // Other messages, and updates the tree road must refuse with a warning.
      R"({"jsonrpc":"2.0","id":1,"method":"session/update","params":{"sessionId":"s1","update":{}}})",
      R"({"jsonrpc":"2.0","method":"session/other","params":{"sessionId":"s1","update":{}}})",
      R"({"jsonrpc":"2.0","method":"session\/update","params":{"sessionId":"s1","update":{}}})",
      R"({"jsonrpc":"2.0","method":"session/update","params":{"update":{}}})",
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":1,"update":{}}})",
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":[]}})",
      R"({"jsonrpc":"2.0","method":"session/update","params":[]})",
      R"({"jsonrpc":"2.0","id":3,"result":{}})",
      R"([1,2])",
  };
  for (const auto& line : lines) EXPECT_EQ(fast_frame(line), "not rendered") << line;
}

}  // namespace
}  // namespace brelm::agent_runner
