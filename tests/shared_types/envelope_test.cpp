// Response bodies as bytes: envelope, chat response, health answer.
#include <shared_types/chat_response.hpp>
#include <shared_types/http_result.hpp>
#include <shared_types/strict_json.hpp>

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace brelm::shared_types;

TEST(Envelope, SuccessWritesFiveKeysInOrder) {
  ChatResponse data{"p1", "s1", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  auto r = HttpResult<ChatResponse>::success(data);
  EXPECT_EQ(write_json(r),
            "{\"code\":\"0000\",\"message\":\"成功\",\"data\":{\"project_id\":\"p1\","
            "\"session_id\":\"s1\",\"error\":null},\"tid\":null,\"success\":true}");
  // "成功" goes out as its six UTF-8 bytes, never as \u escapes.
  EXPECT_NE(write_json(r).find("\xE6\x88\x90\xE5\x8A\x9F"), std::string::npos);
}

TEST(Envelope, SuccessFollowsTheCodeAlone) {
  struct Case {
    const char* code;
    bool success;
  } cases[] = {{"0000", true}, {"0000 ", false}, {" 0000", false}, {"000", false},
               {"00000", false}, {"9010", false}, {"", false}};
  for (const auto& c : cases) {
    auto r = HttpResult<std::string>::error(c.code, "m");
    EXPECT_EQ(r.is_success(), c.success) << c.code;
    EXPECT_EQ(write_json(r), std::string("{\"code\":") + strict::quote(c.code) +
                                 ",\"message\":\"m\",\"data\":null,\"tid\":null,\"success\":" +
                                 (c.success ? "true" : "false") + "}")
        << c.code;
  }
}

TEST(Envelope, ErrorEscapesOnlyWhatJsonRequires) {
  auto r = HttpResult<ChatResponse>::error("9010", "Agent 正忙 \"x\"\\\n\t\x01/");
  EXPECT_EQ(write_json(r),
            "{\"code\":\"9010\",\"message\":\"Agent 正忙 \\\"x\\\"\\\\\\n\\t\\u0001/\","
            "\"data\":null,\"tid\":null,\"success\":false}");
  EXPECT_FALSE(current_trace_id());
}

TEST(Envelope, CarriesJsonDataAndTid) {
  HttpResult<nlohmann::ordered_json> r{"0000", "成功", nlohmann::ordered_json{{"z", 1}, {"a", 2}},
                                       std::string("0af7651916cd43dd8448eb211c80319c")};
  EXPECT_EQ(write_json(r),
            "{\"code\":\"0000\",\"message\":\"成功\",\"data\":{\"z\":1,\"a\":2},"
            "\"tid\":\"0af7651916cd43dd8448eb211c80319c\",\"success\":true}");
}

TEST(Envelope, GenericJsonDataKeepsSortedKeys) {
  auto r = HttpResult<nlohmann::json>::success(nlohmann::json{{"z", 1}, {"a", {1, "二"}}});
  EXPECT_EQ(write_json(r),
            "{\"code\":\"0000\",\"message\":\"成功\",\"data\":{\"a\":[1,\"二\"],\"z\":1},"
            "\"tid\":null,\"success\":true}");
}

TEST(ChatResponseWriter, OptionalKeys) {
  struct Case {
    ChatResponse r;
    const char* json;
  } cases[] = {
      {{"p", "s", {}, {}, {}, {}}, R"({"project_id":"p","session_id":"s","error":null})"},
      {{"p", "s", {}, std::string(""), {}, {}},
       R"({"project_id":"p","session_id":"s","error":null,"request_id":""})"},
      {{"p", "s", std::string("boom"), std::string("r"), false, {}},
       R"({"project_id":"p","session_id":"s","error":"boom","request_id":"r","need_fallback":false})"},
      {{"", "", {}, {}, true, std::string("session_not_found")},
       R"({"project_id":"","session_id":"","error":null,"need_fallback":true,"fallback_reason":"session_not_found"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_json(c.r), c.json);
}

TEST(HealthResponseWriter, BareRecordWithTimestamp) {
  using namespace std::chrono;
  HealthResponse h;
  h.timestamp = sys_days{2024y / 1 / 15} + 10h + 30min + 250ms;
  EXPECT_EQ(write_json(h),
            R"({"status":"healthy","timestamp":"2024-01-15T10:30:00.250Z","service":"agent-runner"})");
  // Any text is written as the general writer writes it: escapes, raw UTF-8, U+FFFD for bytes
  // that are not UTF-8.
  for (const std::string text : {"say \"hi\"\\", "line\nbreak\x01", "健康", "bad \xff\xfe", ""}) {
    SCOPED_TRACE(text);
    h.status = text;
    h.service = text;
    EXPECT_EQ(write_json(h), strict::dump_compact(to_wire_json(h)));
    EXPECT_TRUE(nlohmann::json::accept(write_json(h)));
  }
}

}  // namespace
