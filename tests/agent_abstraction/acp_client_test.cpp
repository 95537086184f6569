// The protocol client against our scripted fake agent (a real child process over real pipes):
// the prompt round trip and the faults no real agent shows on demand.
#include <agent_abstraction/acp_client.hpp>
#include <platform/text.hpp>
#include <platform/process.hpp>

#include "support/acp_harness.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace brelm::agent_abstraction {
namespace {

namespace asio = boost::asio;
using shared_types::acp::Json;
using brelm::testing::AgentRun;
using brelm::testing::AsyncHarness;
using brelm::testing::LogCapture;
using brelm::testing::RecordingNotifier;
using namespace std::chrono_literals;

TEST(AcpClientPieces, SessionNewMeta) {
  // Even without options the meta carries the one setting source, "project", inside the nested
  // options object.
  AcpSessionOptions plain;
  EXPECT_EQ(build_session_new_meta(plain),
            (Json{{"claudeCode", {{"options", {{"settingSources", {"project"}}}}}}}));

  AcpSessionOptions full;
  full.system_prompt = "be brief";
  full.resume_session_id = "old-7";
  // The builder's own keys win over extra_meta: the nested options object and systemPrompt replace
  // the values given here, while traceId, which the builder does not write, passes through.
  full.extra_meta = Json{{"claudeCode", "theirs"}, {"systemPrompt", 1}, {"traceId", "t-1"}};
  EXPECT_EQ(build_session_new_meta(full),
            (Json{{"systemPrompt", {{"append", "be brief"}}},
                  {"claudeCode", {{"options", {{"settingSources", {"project"}}, {"resume", "old-7"}}}}},
                  {"traceId", "t-1"}}));
}

TEST(AcpClientPieces, SessionNewLogFormHidesSecrets) {
  // The secrets sit in three places: an argument after a password flag, an env value and the
  // appended system prompt.
  Json request{{"cwd", "/p"},
               {"mcpServers",
                {{{"name", "db"},
                  {"command", "srv"},
                  {"args", {"--password", "hunter2-hunter2"}},
                  {"env", {{{"name", "PLAIN_NAME"}, {"value", "sk-live-0123456789"}}}}}}},
               {"_meta", {{"systemPrompt", {{"append", "secret plans"}}}}}};
  const Json logged = session_new_log_form(request);
  const std::string text = logged.dump();
  for (const char* secret : {"sk-live-0123456789", "hunter2-hunter2", "secret plans"}) {
    // The search runs on the dumped text, so no copy anywhere in the logged tree may still hold a
    // secret.
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  // An env value keeps its first and last four characters around four stars; the appended prompt
  // is cut down to its byte count, 12 for this text.
  EXPECT_EQ(logged["mcpServers"][0]["env"][0]["value"], "sk-l****6789");
  EXPECT_EQ(logged["_meta"]["systemPrompt"]["append"], "<12 bytes>");
  // Fields that hold no secret are logged as they are.
  EXPECT_EQ(logged["cwd"], "/p");
}

TEST(AcpClientPieces, PermissionChoice) {
  auto opt = [](const char* id, const char* kind) { return Json{{"optionId", id}, {"name", id}, {"kind", kind}}; };
  struct Case {
    Json options;
    Json expected;
  };
  // The cases give the order of choice: allow_always, then allow_once, else the list's first
  // option, so reject_always wins when listed first. Among equal kinds the first wins, and an
  // empty list is answered cancelled.
  const Case cases[] = {
      {Json::array({opt("r", "reject_once"), opt("o", "allow_once"), opt("a", "allow_always")}),
       {{"outcome", "selected"}, {"optionId", "a"}}},
      {Json::array({opt("r", "reject_once"), opt("o", "allow_once")}), {{"outcome", "selected"}, {"optionId", "o"}}},
      {Json::array({opt("ra", "reject_always"), opt("r", "reject_once")}),
       {{"outcome", "selected"}, {"optionId", "ra"}}},
      {Json::array({opt("a1", "allow_always"), opt("a2", "allow_always")}),
       {{"outcome", "selected"}, {"optionId", "a1"}}},
      {Json::array(), {{"outcome", "cancelled"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_permission_outcome(c.options), c.expected) << c.options;

  AsyncHarness h;
  auto cancelling = std::make_shared<CancellingSessions>();
  // These are cases[0].options, so the expected pick is the allow_always option "a".
  Json params = {{"sessionId", "s1"}, {"toolCall", {{"toolCallId", "t"}}}, {"options", cases[0].options}};
  auto granted = h.run(handle_permission_request("session/request_permission", params, cancelling));
  // The outer optional says the method was taken; the inner expected holds either a result or an
  // error.
  ASSERT_TRUE(granted && *granted);
  EXPECT_EQ((**granted)["outcome"]["optionId"], "a");
  // Once the session is marked cancelling, the same request is answered cancelled, whatever
  // options it offers.
  cancelling->add("s1");
  auto refused = h.run(handle_permission_request("session/request_permission", params, cancelling));
  ASSERT_TRUE(refused && *refused);
  EXPECT_EQ(**refused, (Json{{"outcome", {{"outcome", "cancelled"}}}}));
  // Any other method is left unclaimed: the outer optional stays empty.
  EXPECT_FALSE(h.run(handle_permission_request("fs/read_text_file", params, cancelling)).has_value());
  // Params without toolCall and options are refused with invalid params instead of being answered.
  auto bad = h.run(handle_permission_request("session/request_permission", Json{{"sessionId", "s"}}, cancelling));
  ASSERT_TRUE(bad && !*bad);
  EXPECT_EQ(bad->error().code, jsonrpc::kInvalidParams);
}

// An option whose kind is not text is passed over by the allow rules (it is still the list's first
// option for the last rule); the request is answered, never failed.
TEST(AcpClientPieces, PermissionOptionWithANonTextKindIsPassedOver) {
  const Json odd = {{"optionId", "odd"}, {"kind", 7}};
  const Json once = {{"optionId", "o"}, {"kind", "allow_once"}};
  struct Case {
    Json options;
    Json expected;
  };
  // First case: the non-text kind is skipped and allow_once wins. Second: neither null nor an
  // object matches an allow kind, so the first option, "n", is picked.
  const Case cases[] = {
      {Json::array({odd, once}), {{"outcome", "selected"}, {"optionId", "o"}}},
      {Json::array({Json{{"optionId", "n"}, {"kind", nullptr}}, Json{{"optionId", "x"}, {"kind", {{"a", 1}}}}}),
       {{"outcome", "selected"}, {"optionId", "n"}}},
  };
  AsyncHarness h;
  auto cancelling = std::make_shared<CancellingSessions>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.dump());
    Json params = {{"sessionId", "s1"}, {"toolCall", {{"toolCallId", "t"}}}, {"options", c.options}};
    // Each request must be taken and answered with a result, never turned into an error.
    auto answer = h.run(handle_permission_request("session/request_permission", params, cancelling));
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(answer->has_value()) << jsonrpc::describe(answer->error());
    EXPECT_EQ((**answer)["outcome"], c.expected);
  }
}

TEST(AcpClientPieces, SessionUpdatesAreForwardedRawUnlessUnusable) {
  AsyncHarness h;
  auto notifier = std::make_shared<RecordingNotifier>();
  auto own = std::make_shared<OwnSessions>();
  own->add("s");
  own->add("loaded");
  // Returns whether the method was taken; what reached the notifier is checked separately.
  auto handle = [&](const char* method, Json params) {
    return h.run(handle_session_update(method, std::move(params), "proj", notifier, own));
  };
  // An unknown method is not taken.
  EXPECT_FALSE(handle("agent/invented", Json{{"sessionId", "s"}, {"update", Json::object()}}));
  // A missing sessionId, a missing update and params that are not an object are all taken and
  // dropped, with nothing forwarded.
  EXPECT_TRUE(handle("session/update", Json{{"update", {{"sessionUpdate", "agent_message_chunk"}}}}));
  EXPECT_TRUE(handle("session/update", Json{{"sessionId", "s"}}));
  EXPECT_TRUE(handle("session/update", Json::array()));
  EXPECT_TRUE(notifier->calls().empty());

  Json usage = {{"sessionUpdate", "usage_update"}, {"used", 5}};
  // A session this connection did not create or load: handled, and dropped.
  EXPECT_TRUE(handle("session/update", Json{{"sessionId", "other"}, {"update", usage}}));
  EXPECT_TRUE(notifier->calls().empty());
  // A string request_id in _meta travels with the update; a numeric one, as in the next call,
  // gives none.
  EXPECT_TRUE(handle("session/update",
                     Json{{"sessionId", "loaded"}, {"update", usage}, {"_meta", {{"request_id", "r-9"}}}}));
  EXPECT_TRUE(handle("session/update",
                     Json{{"sessionId", "s"}, {"update", usage}, {"_meta", {{"request_id", 17}}}}));
  auto calls = notifier->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].project_id, "proj");
  EXPECT_EQ(calls[0].session_id, "loaded");
  EXPECT_EQ(calls[0].request_id, "r-9");
  // The update reaches the notifier unchanged.
  EXPECT_EQ(calls[0].update, usage);
  EXPECT_EQ(calls[1].request_id, std::nullopt);

  notifier->fail_calls(true);  // a failing notifier drops the update, never the connection
  EXPECT_TRUE(handle("session/update", Json{{"sessionId", "s"}, {"update", usage}}));

  // What the agent names stands escaped in the log: no line of its own, no raw escape sequence.
  brelm::testing::LogCapture log;
  // A session id and a method holding a newline and an escape byte must appear as backslash
  // escapes.
  EXPECT_TRUE(handle("session/update", Json{{"sessionId", "other\n[error] FORGED\x1b[2J"}, {"update", usage}}));
  EXPECT_FALSE(handle("agent/x\n[error] FORGED\x1b[2J", Json::object()));
  const std::string text = log.text();
  EXPECT_NE(text.find("session_id=other\\n[error] FORGED\\x1b[2J"), std::string::npos) << text;
  EXPECT_NE(text.find("method=agent/x\\n[error] FORGED"), std::string::npos) << text;
  // Neither a raw line break before the forged text nor any escape byte may reach the log.
  EXPECT_EQ(text.find("\n[error] FORGED"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
}

TEST(AcpClientPieces, Utf8Lossy) {
  struct Case {
    std::string in, out;
  };
  // Each bad unit becomes one copy of r.
  const std::string r = "\xEF\xBF\xBD";
  // A sequence cut short is one bad unit, whether at the end or before an ASCII byte. The
  // surrogate and overlong forms give one r per byte, and a valid four-byte sequence stays as it
  // is.
  const Case cases[] = {
      {"plain", "plain"},
      {"中文", "中文"},
      {"a\xff" "b", "a" + r + "b"},
      {"\xc3", r},
      {"\xe4\xb8", r},
      {"\xe4\xb8x", r + "x"},
      {"\xed\xa0\x80", r + r + r},  // surrogate
      {"\xc0\xaf", r + r},          // overlong
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(brelm::platform::decode_utf8_lossy(c.in), c.out) << c.in;
}

TEST(AcpClient, PromptRoundTripWithUpdatesPermissionAndUnknownRequest) {
  AsyncHarness h;
  AcpSessionOptions options;
  options.system_prompt = "system text";
  options.extra_meta = Json{{"claudeCode", "ignored"}, {"custom", 1}};
  // With --unknown-request the fake agent also sends a request whose method the client does not
  // know.
  AgentRun run(h, BRELM_FAKE_ACP_AGENT_PATH, {"--unknown-request"}, options);
  auto sid = run.open_session();
  EXPECT_EQ(sid, "fake-session-1");

  run.send_prompt(sid, Json{{"request_id", "req-1"}});
  ASSERT_TRUE(run.notifier->wait_for_count("end", 1));
  auto calls = run.notifier->calls();
  std::vector<std::string> kinds;
  // Update calls are labelled by their sessionUpdate field and the others by their kind, so one
  // turn's order can be compared.
  for (auto& c : calls) kinds.push_back(c.kind == "update" ? c.update.value("sessionUpdate", "?") : c.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"start", "agent_message_chunk", "usage_update",
                                             "tool_call_update", "end"}));
  for (auto& c : calls) {
    EXPECT_EQ(c.project_id, "proj-1");
    EXPECT_EQ(c.session_id, sid);
    EXPECT_EQ(c.request_id, "req-1") << c.kind;
  }
  // An ended turn carries the agent's stop reason and adds no message.
  EXPECT_EQ(calls.back().stop_reason, StopReason::EndTurn);
  EXPECT_EQ(calls.back().message, std::nullopt);

  // A second prompt whose request id is a number carries none.
  run.send_prompt(sid, Json{{"request_id", 5}});
  ASSERT_TRUE(run.notifier->wait_for_count("end", 2));
  auto all = run.notifier->calls();
  // Two turns of five calls each; the second turn starts at index 5.
  ASSERT_EQ(all.size(), 10u);
  for (std::size_t i = 5; i < all.size(); ++i) EXPECT_EQ(all[i].request_id, std::nullopt) << all[i].kind;

  // Closing the channels ends the connection, so everything the agent received is logged before it
  // is read.
  run.close_channels();
  run.wait_connection_end();

  auto init = run.received_method("initialize");
  ASSERT_EQ(init.size(), 1u);
  // The initialize params are exactly what build_initialize_params makes.
  EXPECT_EQ(init[0]["params"], build_initialize_params());
  EXPECT_EQ(init[0]["params"]["clientInfo"]["name"], "veltra-agent-runner");
  auto created = run.received_method("session/new");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["params"]["_meta"]["systemPrompt"]["append"], "system text");
  EXPECT_EQ(created[0]["params"]["_meta"]["claudeCode"]["options"]["settingSources"], Json::array({"project"}));
  // custom from extra_meta passes through while its other key is overridden, as in SessionNewMeta.
  EXPECT_EQ(created[0]["params"]["_meta"]["custom"], 1);
  EXPECT_EQ(created[0]["params"]["mcpServers"], Json::array());
  // Answers we sent: the permission grants (allow_always) and -32601 for the unknown method.
  int granted = 0, not_found = 0;
  for (auto& j : run.received()) {
    if (j.contains("method")) continue;
    if (j.contains("error") && j["error"]["code"] == -32601) ++not_found;
    if (j.contains("result") && j["result"]["outcome"] == Json{{"outcome", "selected"}, {"optionId", "always"}})
      ++granted;
  }
  // One permission grant per prompt, both choosing the option id "always".
  EXPECT_EQ(granted, 2);
  EXPECT_EQ(not_found, 1);
}

TEST(AcpClient, ResumesTheNamedSession) {
  AsyncHarness h;
  AcpSessionOptions options;
  options.resume_session_id = "earlier-session";
  AgentRun run(h, BRELM_FAKE_ACP_AGENT_PATH, {}, options);
  // A resumed session is opened under the id it had before.
  EXPECT_EQ(run.open_session(), "earlier-session");
  auto created = run.received_method("session/new");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["params"]["_meta"]["claudeCode"]["options"]["resume"], "earlier-session");
}

TEST(AcpClient, OutOfOrderAndCollidingIdsDoNotConfuseTheClient) {
  AsyncHarness h;
  // With --out-of-order the agent sends a request of its own that carries the prompt's id.
  AgentRun run(h, BRELM_FAKE_ACP_AGENT_PATH, {"--out-of-order"});
  auto sid = run.open_session();
  run.send_prompt(sid, Json{{"request_id", "r"}});
  ASSERT_TRUE(run.notifier->wait_for_count("end", 1));
  auto ends = run.notifier->calls_of("end");
  EXPECT_EQ(ends[0].stop_reason, StopReason::EndTurn);
  EXPECT_TRUE(run.notifier->calls_of("error").empty());
  // The agent's own request shared the prompt's id and was still answered as a request.
  auto prompt = run.received_method("session/prompt");
  ASSERT_EQ(prompt.size(), 1u);
  bool answered = false;
  for (auto& j : run.received()) {
    // An entry carrying the prompt's id and a result is the client's reply to the agent's request,
    // not an answer it mistook for the prompt's.
    if (!j.contains("method") && j["id"] == prompt[0]["id"] && j.contains("result")) answered = true;
  }
  EXPECT_TRUE(answered);
}

// A prompt reaches the agent as the text it was encoded to where it was built: the connection
// writes those bytes and encodes nothing of the prompt itself. A prompt encoded from a tree makes
// the line encode_request makes.
TEST(AcpClient, APromptGoesOutAsTheTextItWasEncodedTo) {
  AsyncHarness h;
  AgentRun run(h, BRELM_FAKE_ACP_AGENT_PATH, {});
  auto sid = run.open_session();
  // Valid JSON that no encoder of ours writes (a space, members out of order): re-encoding it
  // would show.
  shared_types::acp::PromptRequest ahead;
  // The member order and the space after the first colon differ from what the encoder writes.
  ahead.json = R"({"prompt": [{"type":"text","text":"hi"}],"sessionId":)" + Json(sid).dump() + "}";
  ahead.request_id = "r1";
  // Here request_id is set on the request itself, not in _meta.
  ASSERT_TRUE(h.run(run.prompt_tx.send(std::move(ahead))));
  ASSERT_TRUE(run.notifier->wait_for_count("end", 1));
  const Json tree{{"sessionId", sid},
                  {"prompt", {{{"type", "text"}, {"text", std::string("h\u00e9 \x01\xff")}}}},
                  {"_meta", {{"request_id", "r2"}}}};
  ASSERT_TRUE(h.run(run.prompt_tx.send(shared_types::acp::PromptRequest(tree))));
  ASSERT_TRUE(run.notifier->wait_for_count("end", 2));

  std::vector<std::string> lines;
  std::ifstream log(run.log_path);
  // The agent's log holds each line it received; only the session/prompt lines are kept.
  for (std::string line; std::getline(log, line);) {
    if (Json::parse(line).value("method", "") == "session/prompt") lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 2u);
  const auto id_of = [](const std::string& line) { return Json::parse(line)["id"].get<std::int64_t>(); };
  // The prompt's text sits verbatim as params inside the envelope; the doubled braces are fmt's
  // escaped braces.
  EXPECT_EQ(lines[0], fmt::format(R"({{"id":{},"jsonrpc":"2.0","method":"session/prompt","params":{{"prompt": )"
                                  R"([{{"type":"text","text":"hi"}}],"sessionId":{}}}}})",
                                  id_of(lines[0]), Json(sid).dump()));
  EXPECT_EQ(lines[1], jsonrpc::encode_request(id_of(lines[1]), "session/prompt", tree));
  auto ends = run.notifier->calls_of("end");
  ASSERT_EQ(ends.size(), 2u);
  // The first turn's id comes from the request field, the second's from _meta.
  EXPECT_EQ(ends[0].request_id, "r1");
  EXPECT_EQ(ends[1].request_id, "r2");
}

TEST(AcpClient, CancelWhileIdleIsForwardedWithoutPromptNotifications) {
  AsyncHarness h;
  AgentRun run(h, BRELM_FAKE_ACP_AGENT_PATH, {});
  auto sid = run.open_session();
  // A cancel may name any session; with no prompt running it is sent as it is and answered at
  // once.
  auto reply = run.send_cancel("some-other-session");
  ASSERT_EQ(reply.wait_for(60s), std::future_status::ready);
  auto r = reply.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->has_value());
  // The reply can arrive before the agent has logged the notification, so the test waits for it.
  run.wait_until_agent_received("session/cancel");
  EXPECT_EQ(run.received_method("session/cancel")[0]["params"], (Json{{"sessionId", "some-other-session"}}));
  // No turn ran, so nothing reaches the notifier.
  EXPECT_TRUE(run.notifier->calls().empty());
}

TEST(AcpClient, CancelDuringPromptEndsTheTurnWithTheAgentsStopReason) {
  AsyncHarness h;
  // --prompt=hang holds the prompt until it is cancelled; waiting for the first update makes sure
  // the turn is running.
  AgentRun run(h, BRELM_FAKE_ACP_AGENT_PATH, {"--prompt=hang"});
  auto sid = run.open_session();
  run.send_prompt(sid, Json{{"request_id", "r1"}});
  ASSERT_TRUE(run.notifier->wait_for_count("update", 1));
  auto reply = run.send_cancel(sid);
  ASSERT_EQ(reply.wait_for(60s), std::future_status::ready);
  auto r = reply.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->has_value());
  ASSERT_TRUE(run.notifier->wait_for_count("end", 1));
  auto end = run.notifier->calls_of("end")[0];
  // The stop reason is the one the agent answered with, and no message is added.
  EXPECT_EQ(end.stop_reason, StopReason::Cancelled);
  EXPECT_EQ(end.message, std::nullopt);
  EXPECT_EQ(end.request_id, "r1");
  EXPECT_EQ(run.received_method("session/cancel").size(), 1u);

  // The agent keeps serving: the next prompt runs.
  run.send_prompt(sid);
  ASSERT_TRUE(run.notifier->wait_for_count("start", 2));
  EXPECT_FALSE(run.token.is_cancelled());
}

TEST(AcpClient, PermissionAskedAfterCancelIsAnsweredCancelled) {
  AsyncHarness h;
  // With --cancel=ask the agent asks for a permission after the cancel arrives.
  AgentRun run(h, BRELM_FAKE_ACP_AGENT_PATH, {"--prompt=hang", "--cancel=ask"});
  auto sid = run.open_session();
  run.send_prompt(sid);
  ASSERT_TRUE(run.notifier->wait_for_count("update", 1));
  auto reply = run.send_cancel(sid);
  ASSERT_TRUE(run.notifier->wait_for_count("end", 1));
  EXPECT_EQ(run.notifier->calls_of("end")[0].stop_reason, StopReason::Cancelled);
  bool cancelled_answer = false;
  // The client answered that question cancelled because the session was marked cancelling.
  for (auto& j : run.received()) {
    if (!j.contains("method") && j.contains("result") &&
        j["result"] == Json{{"outcome", {{"outcome", "cancelled"}}}})
      cancelled_answer = true;
  }
  EXPECT_TRUE(cancelled_answer);
  // Permission requests of later prompts are granted again.
  run.send_prompt(sid);
  ASSERT_TRUE(run.notifier->wait_for_count("start", 2));
}

TEST(AcpClient, SecondCancelDuringOnePromptIsNotSentAgain) {
  LogCapture log(spdlog::level::debug, "[%l] %v");
  AsyncHarness h;
  AcpClientTiming timing;
  timing.cancel_wait = 600s;  // the agent ignores the cancel; the test ends the agent itself
  AgentRun run(h, BRELM_FAKE_ACP_AGENT_PATH, {"--prompt=hang", "--cancel=ignore"}, {}, timing);
  auto sid = run.open_session();
  run.send_prompt(sid);
  ASSERT_TRUE(run.notifier->wait_for_count("update", 1));
  // Both cancels are answered with success, though only the first is written.
  for (int i = 0; i < 2; ++i) {
    auto reply = run.send_cancel(sid);
    ASSERT_EQ(reply.wait_for(60s), std::future_status::ready);
    auto r = reply.get();
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->has_value());
  }
  auto text = log.text();
  // Counts every occurrence in the captured log, overlapping ones included.
  auto count = [&](const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
  };
  // One line for the notification that was written, one for the repeat that returned at once.
  EXPECT_EQ(count("[ZURA] 取消通知已发送"), 1u);
  EXPECT_EQ(count("[ZURA] 已有取消请求在处理中，直接返回成功"), 1u);

  // Stopping the agent while the cancel is pending ends the turn as cancelled.
  run.token.cancel();
  run.wait_connection_end();
  auto ends = run.notifier->calls_of("end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].stop_reason, StopReason::Cancelled);
  EXPECT_EQ(ends[0].message, "用户取消任务（会话已停止）") << "no time-out happened";
  EXPECT_TRUE(run.notifier->calls_of("error").empty());
}

TEST(AcpClient, IgnoredCancelStopsTheAgentInsteadOfLeavingItBusy) {
  AsyncHarness h;
  AcpClientTiming timing;
  // Short waits: the turn ends a second after the cancel, and the agent is stopped a second after
  // that.
  timing.cancel_wait = 1s;
  timing.late_answer_wait = 1s;
  AgentRun run(h, BRELM_FAKE_ACP_AGENT_PATH, {"--prompt=hang", "--cancel=ignore"}, {}, timing);
  auto sid = run.open_session();
  run.send_prompt(sid, Json{{"request_id", "r1"}});
  ASSERT_TRUE(run.notifier->wait_for_count("update", 1));
  auto reply = run.send_cancel(sid);
  ASSERT_TRUE(run.notifier->wait_for_count("end", 1));
  auto end = run.notifier->calls_of("end")[0];
  EXPECT_EQ(end.stop_reason, StopReason::Cancelled);
  // This message marks the end of the cancel wait.
  EXPECT_EQ(end.message, "用户取消任务（Agent 响应超时）");
  run.wait_connection_end();
  // The connection stops itself: its token is cancelled and the prompt channel is closed.
  EXPECT_TRUE(run.token.is_cancelled());
  EXPECT_TRUE(run.prompt_tx.is_closed()) << "the next prompt must find the channel closed";
  ASSERT_EQ(run.reaper.wait_for(60s), std::future_status::ready) << "the agent process is ended";
  // A stop the client made is not counted as an abnormal exit.
  EXPECT_FALSE(run.abnormal->load());
  EXPECT_EQ(run.notifier->calls().size(), 3u) << "start, update, end; nothing after the stop";
}

// An agent that reads nothing more (a prompt longer than its input's pipe holds it back, the
// cancel's line waits behind it) gets no more time than one that ignores its cancel: the cancel
// wait counts from the cancel, the turn ends as cancelled with the project busy, and after the late
// wait the agent is stopped, also one that outlives SIGTERM. Nothing is half-written to an agent
// that is spoken to again: this one is spoken to no more.
TEST(AcpClient, ACancelToAnAgentThatReadsNothingEndsTheTurnAtItsLimit) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  // Each case runs three times, each round with a fresh harness and agent.
  constexpr int kRounds = 3;
  for (const Case& c : {Case{"ends on SIGTERM", {"--prompt=hang", "--stall-input"}},
                        Case{"outlives SIGTERM", {"--prompt=hang", "--stall-input", "--ignore-term"}}}) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      AsyncHarness h;
      AcpClientTiming timing;
      timing.cancel_wait = 1s;
      timing.late_answer_wait = 1s;
      AgentRun run(h, BRELM_FAKE_ACP_AGENT_PATH, c.args, {}, timing);
      auto sid = run.open_session();
      const Json prompt = {{"sessionId", sid},
                           {"prompt", Json::array({{{"type", "text"}, {"text", std::string(256 * 1024, 'x')}}})},
                           {"_meta", {{"request_id", "r1"}}}};
      ASSERT_TRUE(h.run(run.prompt_tx.send(shared_types::acp::PromptRequest(prompt))));
      ASSERT_TRUE(run.notifier->wait_for_count("start", 1));
      auto reply = run.send_cancel(sid);

      // A 30 s bound, while the turn itself should end after the 1 s cancel wait.
      ASSERT_TRUE(run.notifier->wait_for_count("end", 1, 30s)) << "the turn never ended";
      auto end = run.notifier->calls_of("end")[0];
      EXPECT_EQ(end.stop_reason, StopReason::Cancelled);
      EXPECT_EQ(end.message, "用户取消任务（Agent 响应超时）");
      EXPECT_EQ(end.request_id, "r1");
      EXPECT_FALSE(end.agent_free) << "the project stays busy until the agent is stopped";

      run.wait_connection_end();
      EXPECT_TRUE(run.token.is_cancelled());
      EXPECT_TRUE(run.prompt_tx.is_closed()) << "the next prompt must find the channel closed";
      ASSERT_EQ(run.reaper.wait_for(60s), std::future_status::ready) << "the agent process is ended";
      ASSERT_EQ(reply.wait_for(60s), std::future_status::ready) << "the cancel's requester is not left waiting";
      auto r = reply.get();
      // The cancel has either no answer or a failed one; a success would mean its line was
      // written.
      EXPECT_TRUE(!r || !r->has_value()) << "the cancel's line was never written";
      EXPECT_EQ(run.notifier->calls_of("end").size(), 1u);
      EXPECT_TRUE(run.notifier->calls_of("error").empty());
    }
  }
}

// An agent slow to answer its cancel keeps its session: the caller's stream ends after the cancel
// wait while the project stays busy, and the late answer frees it.
TEST(AcpClient, SlowCancelAnswerKeepsTheSession) {
  AsyncHarness h;
  AcpClientTiming timing;
  // The agent answers the cancel after the 200 ms cancel wait has run out; the 600 s late wait
  // never does.
  timing.cancel_wait = 200ms;
  timing.late_answer_wait = 600s;
  AgentRun run(h, BRELM_FAKE_ACP_AGENT_PATH, {"--prompt=hang", "--cancel=late:1500"}, {}, timing);
  auto sid = run.open_session();
  run.send_prompt(sid, Json{{"request_id", "r1"}});
  ASSERT_TRUE(run.notifier->wait_for_count("update", 1));
  auto reply = run.send_cancel(sid);
  ASSERT_TRUE(run.notifier->wait_for_count("end", 1));
  auto end = run.notifier->calls_of("end")[0];
  EXPECT_EQ(end.stop_reason, StopReason::Cancelled);
  EXPECT_EQ(end.message, "用户取消任务（Agent 响应超时）");
  EXPECT_FALSE(end.agent_free) << "the project stays busy until the agent answers";
  // The late answer arrives as a settled call that frees the project.
  ASSERT_TRUE(run.notifier->wait_for_count("settled", 1));
  EXPECT_TRUE(run.notifier->calls_of("settled")[0].agent_free);
  EXPECT_FALSE(run.token.is_cancelled()) << "the agent keeps its session";
  EXPECT_FALSE(run.prompt_tx.is_closed());
  EXPECT_EQ(run.notifier->calls_of("end").size(), 1u);
}

TEST(AcpClient, CrashMidPromptIsReportedOnceAsAnExit) {
  AsyncHarness h;
  // --prompt=crash ends the agent during the turn.
  AgentRun run(h, BRELM_FAKE_ACP_AGENT_PATH, {"--prompt=crash"});
  auto sid = run.open_session();
  run.send_prompt(sid, Json{{"request_id", "r1"}});
  run.wait_connection_end();
  auto errors = run.notifier->calls_of("error");
  ASSERT_EQ(errors.size(), 1u);
  // Reported as one error with the prompt's request id, and no end call.
  EXPECT_EQ(errors[0].error->code, -32001);
  EXPECT_EQ(errors[0].error->message, "Agent 进程异常退出，请重试");
  EXPECT_EQ(errors[0].request_id, "r1");
  EXPECT_TRUE(run.notifier->calls_of("end").empty());
  EXPECT_TRUE(run.abnormal->load());
  EXPECT_TRUE(run.prompt_tx.is_closed());
  // With the channel closed, a further prompt cannot be sent.
  EXPECT_FALSE(h.run(run.prompt_tx.send(shared_types::acp::PromptRequest(Json::object()))));
}

TEST(AcpClient, OutputEndingWithoutAnExitStopsTheAgent) {
  AsyncHarness h;
  AcpClientTiming timing;
  // The agent closes its output without exiting; once this wait passes with no exit, it is
  // stopped.
  timing.exit_signal_wait = 1s;
  AgentRun run(h, BRELM_FAKE_ACP_AGENT_PATH, {"--prompt=close-output"}, {}, timing);
  auto sid = run.open_session();
  run.send_prompt(sid, Json{{"request_id", "r1"}});
  run.wait_connection_end();
  auto errors = run.notifier->calls_of("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].request_id, "r1");
  EXPECT_TRUE(run.token.is_cancelled()) << "an agent that cannot answer any more is stopped";
  EXPECT_TRUE(run.prompt_tx.is_closed());
  ASSERT_EQ(run.reaper.wait_for(60s), std::future_status::ready) << "its process is ended";
}

TEST(AcpClient, PromptErrorAnswerIsReportedAndTheLoopGoesOn) {
  AsyncHarness h;
  AgentRun run(h, BRELM_FAKE_ACP_AGENT_PATH, {"--prompt=error"});
  auto sid = run.open_session();
  run.notifier->fail_calls(true);  // notifier failures are only logged
  run.send_prompt(sid, Json{{"request_id", "a"}});
  run.send_prompt(sid, Json{{"request_id", "b"}});
  // Both prompts report their error, so the loop carried on past the first.
  ASSERT_TRUE(run.notifier->wait_for_count("error", 2));
  auto errors = run.notifier->calls_of("error");
  // The agent's error code and message pass through as they were.
  EXPECT_EQ(errors[0].error->code, -32603);
  EXPECT_EQ(errors[0].error->message, "prompt failed in fake agent");
  EXPECT_EQ(errors[0].request_id, "a");
  EXPECT_EQ(errors[1].request_id, "b");
  EXPECT_FALSE(run.token.is_cancelled());
}

TEST(AcpClient, TokenWhileIdleEndsWithCancelledTurn) {
  AsyncHarness h;
  AgentRun run(h, BRELM_FAKE_ACP_AGENT_PATH, {});
  run.open_session();
  // Cancelling with no prompt running still yields exactly one end call, Cancelled, with a
  // message.
  run.token.cancel();
  run.wait_connection_end();
  auto calls = run.notifier->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, "end");
  EXPECT_EQ(calls[0].stop_reason, StopReason::Cancelled);
  EXPECT_EQ(calls[0].message, "用户取消任务");
  // The cancel channel closes with the connection.
  EXPECT_TRUE(run.cancel_tx.is_closed());
}

TEST(AcpClient, StartFailuresSayWhatFailed) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string message_part;
  };
  // A silent agent runs into the 3 s limit, for initialize as for session/new, and is reported
  // with -32000. A crash is an internal error, and an agent's error answer keeps its code and
  // message.
  const Case cases[] = {
      {{"--init=silent"}, -32000, "[ZURA] initialize 超时 (3s)"},
      {{"--init=crash"}, jsonrpc::kInternalError, "initialize 失败"},
      {{"--init=error"}, -32603, "initialize refused by fake agent"},
      {{"--session-new=silent"}, -32000, "[ZURA] new_session 超时 (3s)"},
      {{"--session-new=error"}, -32602, "session/new 失败: session/new refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    AsyncHarness h;
    AcpSessionOptions options;
    options.session_new_timeout_secs = 3;  // the silent agents wait this long
    AgentRun run(h, BRELM_FAKE_ACP_AGENT_PATH, c.args, options);
    auto sid = run.session_id();
    ASSERT_TRUE(sid.has_value()) << "the failure is handed back, not just dropped";
    ASSERT_FALSE(sid->has_value());
    EXPECT_EQ(sid->error().code, c.code);
    EXPECT_NE(sid->error().message.find(c.message_part), std::string::npos) << sid->error().message;
    run.wait_connection_end();
    // A failed start leaves the prompt channel closed.
    EXPECT_TRUE(run.prompt_tx.is_closed());
  }
}

TEST(AcpClient, StderrFloodWithInvalidUtf8IsDrained) {
  // Debug level and a level-and-message pattern, so whole warning lines can be matched.
  LogCapture log(spdlog::level::debug, "[%l] %v");
  {
    AsyncHarness h;
    // Floods stderr, invalid bytes included, during an ordinary updating turn; the run must still
    // end and its reader finish.
    AgentRun run(h, BRELM_FAKE_ACP_AGENT_PATH, {"--stderr-flood=3000000", "--prompt=updates"});
    auto sid = run.open_session();
    run.send_prompt(sid);
    ASSERT_TRUE(run.notifier->wait_for_count("end", 1));
    run.close_channels();
    run.wait_connection_end();
    // The harness and the run end inside this block, so all of stderr has been logged before the
    // text is read.
    ASSERT_EQ(run.stderr_task.wait_for(60s), std::future_status::ready);
  }
  auto text = log.text();
  // Three bad bytes become three replacements. A CR before the line end is dropped, a last line
  // without one is still logged, blank lines are skipped and no read failure is logged.
  EXPECT_NE(text.find("[warning] [ZURA] Claude Code Agent stderr: bad bytes: \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD end"),
            std::string::npos);
  EXPECT_NE(text.find("[ZURA] Claude Code Agent stderr: windows style line\n"), std::string::npos);
  EXPECT_NE(text.find("[ZURA] Claude Code Agent stderr: last line without a line end"), std::string::npos);
  EXPECT_EQ(text.find("[ZURA] Claude Code Agent stderr: \n"), std::string::npos) << "blank lines are not logged";
  EXPECT_EQ(text.find("读取 stderr 失败"), std::string::npos);
}

// A stack trace or a pretty-printed object stays readable: only the line end goes.
TEST(AcpClient, StderrLinesKeepTheirIndentation) {
  LogCapture log;
  {
    AsyncHarness h;
    brelm::testing::Pipe pipe;
    // Reads the pipe's read end with a token that is never cancelled, so only the closed pipe
    // stops it.
    auto reader = h.spawn(read_agent_stderr(asio::posix::stream_descriptor(h.ex(), pipe.take_read()),
                                            platform::CancellationToken()));
    // Holds a CRLF line, trailing spaces, tab indents, a secret-named member and a blank line at
    // the end.
    const std::string text = "Error: boom\n    at f (a.js:1:2)\r\n\tcode: 1  \n\tapiKey: 'sk-0123456789'\n\n";
    // One write is enough: the text is far smaller than a pipe holds.
    ASSERT_EQ(::write(pipe.write_fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(pipe.take_write());
    ASSERT_EQ(reader.wait_for(60s), std::future_status::ready);
  }
  // Each line gets the prefix; the CR goes, trailing spaces and tabs stay, and the blank line is
  // dropped.
  const std::string prefix = "warning [ZURA] Claude Code Agent stderr: ";
  // A printed object's secret-named member is masked like any other secret in the log.
  EXPECT_EQ(log.text(), prefix + "Error: boom\n" + prefix + "    at f (a.js:1:2)\n" + prefix + "\tcode: 1  \n" + prefix +
                            "\tapiKey: 'sk-0****6789'\n");
}

// A line longer than the bound is masked whole before it is cut: a secret that straddles the cut
// is never logged half bare.
TEST(AcpClient, AStderrSecretAcrossTheLengthBoundIsMaskedWhole) {
  LogCapture log;
  // 27 characters, so the mask keeps SECR and cdef around the stars.
  const std::string secret = "SECRETVALUE0123456789abcdef";
  {
    AsyncHarness h;
    brelm::testing::Pipe pipe;
    auto reader = h.spawn(read_agent_stderr(asio::posix::stream_descriptor(h.ex(), pipe.take_read()),
                                            platform::CancellationToken()));
    // The cut at 64 KiB falls inside the value.
    const std::string text = std::string(64 * 1024 - 10, 'x') + " token=" + secret + " tail\n";
    // The x's end at 65526 and " token=" takes seven, so the secret starts at 65533 and the 64 KiB
    // cut at 65536 falls after its first three characters. A write may be short, hence the loop.
    for (std::size_t at = 0; at < text.size();) {
      const auto n = ::write(pipe.write_fd, text.data() + at, text.size() - at);
      ASSERT_GT(n, 0);
      at += static_cast<std::size_t>(n);
    }
    ::close(pipe.take_write());
    ASSERT_EQ(reader.wait_for(60s), std::future_status::ready);
  }
  const auto text = log.text();
  // The masked value and the word after it appear whole.
  EXPECT_NE(text.find("token=SECR****cdef tail"), std::string::npos);
  // No five characters of the secret in a row stand bare (the mask keeps four at each end).
  for (std::size_t at = 0; at + 5 <= secret.size(); ++at) {
    EXPECT_EQ(text.find(secret.substr(at, 5)), std::string::npos) << "bare: " << secret.substr(at);
    // One failure is enough; the remaining windows would only repeat it.
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace brelm::agent_abstraction
