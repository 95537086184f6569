// JSON-RPC framing and dispatch over real pipes, against a peer driven line by line.
#include <agent_abstraction/jsonrpc.hpp>

#include "support/acp_harness.hpp"
#include "../support/eventually.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

namespace brelm::agent_abstraction::jsonrpc {
namespace {

using brelm::testing::AsyncHarness;
using brelm::testing::LinePeer;
using brelm::testing::Pipe;
namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(JsonRpcDecode, ClassifiesByMethodNotById) {
  struct Case {
    const char* line;
    std::optional<Message::Kind> kind;  // nullopt: refused
    DecodeError::Kind refusal = DecodeError::Kind::NotJson;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":0,"method":"session/request_permission","params":{}})", Message::Kind::Request},
      {R"({"jsonrpc":"2.0","id":"a","method":"x"})", Message::Kind::Request},
      {R"({"jsonrpc":"2.0","method":"session/update","params":{"a":1}})", Message::Kind::Notification},
      {R"({"jsonrpc":"2.0","id":0,"result":{"ok":true}})", Message::Kind::Response},
      {R"({"jsonrpc":"2.0","id":0,"result":null})", Message::Kind::Response},
      {R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found"}})", Message::Kind::Response},
      {R"(not json)", std::nullopt, DecodeError::Kind::NotJson},
      {R"([1,2])", std::nullopt, DecodeError::Kind::NotObject},
      {R"({"jsonrpc":"2.0","id":1,"method":5})", std::nullopt, DecodeError::Kind::MethodNotString},
      {R"({"jsonrpc":"2.0","id":1})", std::nullopt, DecodeError::Kind::NoResultNorError},
      {R"({"jsonrpc":"2.0","id":1,"error":{"message":"no code"}})", std::nullopt, DecodeError::Kind::MalformedError},
      {R"({"jsonrpc":"2.0","method":"x","params":"text"})", std::nullopt, DecodeError::Kind::BadParams},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"x\",\"params\":{\"t\":\"\xff\"}}", std::nullopt, DecodeError::Kind::NotJson},
  };
  for (const auto& c : cases) {
    auto m = decode(c.line);
    if (!c.kind) {
      ASSERT_FALSE(m.has_value()) << c.line;
      EXPECT_EQ(m.error().kind, c.refusal) << c.line << ": " << m.error().message;
      continue;
    }
    ASSERT_TRUE(m.has_value()) << c.line << ": " << m.error().message;
    EXPECT_EQ(m->kind, *c.kind) << c.line;
  }
  auto err = decode(R"({"id":3,"error":{"code":-32601,"message":"Method not found","data":{"m":"x"}}})");
  ASSERT_TRUE(err && !err->outcome);
  EXPECT_EQ(err->outcome.error().code, -32601);
  EXPECT_EQ(err->outcome.error().message, "Method not found");
  EXPECT_EQ(err->outcome.error().data, (Json{{"m", "x"}}));
}

TEST(JsonRpcDecode, EncodersWriteOneLineAndSurviveInvalidUtf8) {
  auto line = encode_request(7, "session/prompt", Json{{"text", std::string("a\nb\xff")}});
  EXPECT_EQ(line.find('\n'), std::string::npos);
  auto back = decode(line);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->kind, Message::Kind::Request);
  EXPECT_EQ(back->id, 7);
  EXPECT_EQ(back->params["text"], "a\nb\xEF\xBF\xBD");
  auto e = decode(encode_error(Json("x"), ProtocolError{-32601, "Method not found", std::nullopt}));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->id, "x");
  EXPECT_EQ(e->outcome.error().code, -32601);
}

std::string nested(std::size_t depth, std::string_view inner = "1") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

std::string update_line(const std::string& update) {
  return R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{"deep":)" + update +
         "}}}";
}

TEST(JsonRpcDecode, NestingIsBounded) {
  // The line's own envelope takes three levels.
  const auto at_limit = update_line(nested(kMaxNesting - 3));
  ASSERT_TRUE(decode(at_limit)) << "a line at the limit is taken";
  auto over = decode(update_line(nested(kMaxNesting - 2)));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, DecodeError::Kind::TooDeep);
  EXPECT_NE(over.error().message.find("nested deeper"), std::string::npos) << over.error().message;
  EXPECT_FALSE(decode(update_line(nested(100000))));
  // Brackets inside strings (escaped quotes too) are text, not nesting.
  std::string quoted = "\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"";
  auto text = decode(update_line(quoted));
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(text->params["update"]["deep"].get<std::string>().size(), 2001u);
}

// Our end of a connection over two pipes, and the peer's end.
struct Wire {
  Pipe to_us, to_peer;
  std::unique_ptr<Connection> conn;
  std::unique_ptr<LinePeer> peer;
  // `pipe_bytes`, when given, widens both pipes: a test that moves lines of many MiB then costs a
  // few wakeups per MiB rather than sixteen, which a busy machine's scheduler can make slow.
  explicit Wire(AsyncHarness& h, int pipe_bytes = 0) {
    if (pipe_bytes > 0) {
      (void)::fcntl(to_us.write_fd, F_SETPIPE_SZ, pipe_bytes);
      (void)::fcntl(to_peer.write_fd, F_SETPIPE_SZ, pipe_bytes);
    }
    conn = std::make_unique<Connection>(h.ex(), asio::posix::stream_descriptor(h.ex(), to_us.take_read()),
                                        asio::posix::stream_descriptor(h.ex(), to_peer.take_write()),
                                        "test");
    peer = std::make_unique<LinePeer>(to_peer.take_read(), to_us.take_write());
  }
};

TEST(JsonRpcConnection, SeparateIdSpacesAndAnswersInAnyOrder) {
  AsyncHarness h;
  Wire w(h);
  std::vector<std::string> notes;
  std::mutex notes_mu;
  w.conn->add_notification_handler([&](const std::string& method, const Json& params) -> asio::awaitable<bool> {
    if (method != "peer/note") co_return false;
    std::lock_guard lock(notes_mu);
    notes.push_back(params.value("text", ""));
    co_return true;
  });
  w.conn->add_request_handler([](const std::string& method, const Json& params)
                                  -> asio::awaitable<std::optional<Outcome>> {
    if (method != "peer/ask") co_return std::nullopt;
    co_return Outcome(Json{{"answered", params.value("q", 0)}});
  });
  auto running = h.spawn(w.conn->run());

  auto a = h.spawn(w.conn->request("a", Json{{"n", 1}}));
  auto b = h.spawn(w.conn->request("b", Json{{"n", 2}}));
  auto c = h.spawn(w.conn->request("c", Json{{"n", 3}}));

  std::map<std::string, Json> ids;  // method -> our id
  for (int i = 0; i < 3; ++i) {
    auto req = w.peer->read_json();
    ids[req["method"].get<std::string>()] = req["id"];
  }
  // Our ids start at 0 like the peer's own; only "method" tells its requests from its answers.
  std::set<int> our_ids;
  for (auto& [m, id] : ids) our_ids.insert(id.get<int>());
  EXPECT_EQ(our_ids, (std::set<int>{0, 1, 2}));

  w.peer->write_json({{"jsonrpc", "2.0"}, {"id", 0}, {"method", "peer/ask"}, {"params", {{"q", 42}}}});
  w.peer->write_json({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "peer/unknown"}});
  w.peer->write_json({{"jsonrpc", "2.0"}, {"method", "peer/note"}, {"params", {{"text", "hello"}}}});
  w.peer->write_json({{"jsonrpc", "2.0"}, {"id", 99}, {"result", "stray"}});
  w.peer->write_raw("this is not json\n\n   \n");
  w.peer->write_json({{"jsonrpc", "2.0"}, {"id", ids["c"]}, {"result", "C"}});
  w.peer->write_json({{"jsonrpc", "2.0"}, {"id", ids["a"]}, {"error", {{"code", -5}, {"message", "no A"}}}});
  w.peer->write_raw(Json{{"jsonrpc", "2.0"}, {"id", ids["b"]}, {"result", "B"}}.dump() + "\r\n");

  std::map<int, Json> answers;
  for (int i = 0; i < 2; ++i) {
    auto ans = w.peer->read_json();
    EXPECT_FALSE(ans.contains("method"));
    answers[ans["id"].get<int>()] = ans;
  }
  EXPECT_EQ(answers[0]["result"], (Json{{"answered", 42}}));
  EXPECT_EQ(answers[1]["error"]["code"], kMethodNotFound);

  auto ra = a.get();
  ASSERT_FALSE(ra.has_value());
  EXPECT_EQ(ra.error().code, -5);
  EXPECT_EQ(ra.error().message, "no A");
  EXPECT_EQ(b.get(), Outcome(Json("B")));
  EXPECT_EQ(c.get(), Outcome(Json("C")));
  {
    std::lock_guard lock(notes_mu);
    EXPECT_EQ(notes, std::vector<std::string>{"hello"});
  }

  w.conn->close();
  EXPECT_FALSE(w.peer->read_line().has_value()) << "the peer sees the end of its input";
  ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(running.get().has_value());
}

// A line nested 100,000 levels deep (about 200 KB) is logged shortened and skipped like any bad
// line; the connection serves on.
TEST(JsonRpcConnection, ADeeplyNestedLineIsSkippedAndTheConnectionGoesOn) {
  brelm::testing::LogCapture log;
  AsyncHarness h;
  Wire w(h);
  std::atomic<int> updates{0};
  w.conn->add_notification_handler([&](const std::string& method, const Json&) -> asio::awaitable<bool> {
    if (method == "session/update") ++updates;
    co_return true;
  });
  auto running = h.spawn(w.conn->run());
  w.peer->write_raw(update_line(nested(100000, "{}")) + "\n");
  w.peer->write_raw(update_line("1") + "\n");
  auto asked = h.spawn(w.conn->request("ping", Json::object()));
  auto req = w.peer->read_json();
  w.peer->write_json({{"jsonrpc", "2.0"}, {"id", req["id"]}, {"result", "pong"}});
  EXPECT_EQ(asked.get(), Outcome(Json("pong")));
  EXPECT_EQ(updates.load(), 1) << "only the sound update reaches the handler";
  EXPECT_TRUE(w.conn->is_open());
  w.conn->close();
  ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
  auto text = log.text();
  auto at = text.find("无法解析的 JSON-RPC 消息 (nested deeper than");
  ASSERT_NE(at, std::string::npos) << text.substr(0, 2000);
  EXPECT_LT(text.find('\n', at) - at, 2000u) << "the logged line is shortened";
}

TEST(JsonRpcConnection, PeerOutputEndingFailsRequestsInFlightAndLaterOnes) {
  AsyncHarness h;
  Wire w(h);
  auto running = h.spawn(w.conn->run());
  auto pending = h.spawn(w.conn->request("slow", Json::object()));
  EXPECT_EQ(w.peer->read_json()["method"], "slow");
  // A final message without a line end is still taken.
  w.peer->write_raw(R"({"jsonrpc":"2.0","method":"late/note"})");
  w.peer->close_output();

  auto r = pending.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, kInternalError);
  EXPECT_FALSE(w.conn->is_open());
  auto later = h.run(w.conn->request("after", Json::object()));
  EXPECT_FALSE(later.has_value());

  w.conn->close();
  ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(running.get().has_value());
}

TEST(JsonRpcConnection, AbandonedRequestDropsItsLateAnswer) {
  AsyncHarness h;
  Wire w(h);
  auto running = h.spawn(w.conn->run());
  std::int64_t first_id = 0;
  {
    auto call = w.conn->start_request("first", Json::object());
    first_id = call.id();
    EXPECT_EQ(w.peer->read_json()["id"], first_id);
  }  // abandoned
  auto second = h.spawn(w.conn->request("second", Json::object()));
  auto req = w.peer->read_json();
  w.peer->write_json({{"jsonrpc", "2.0"}, {"id", first_id}, {"result", "late"}});
  w.peer->write_json({{"jsonrpc", "2.0"}, {"id", req["id"]}, {"result", "second"}});
  EXPECT_EQ(second.get(), Outcome(Json("second")));
  w.conn->close();
  ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
}

TEST(JsonRpcConnection, WritingToAGonePeerFailsWithoutKillingUs) {
  AsyncHarness h;
  Wire w(h);
  auto running = h.spawn(w.conn->run());
  w.peer->close_input();  // nobody reads what we write any more
  auto sent = h.run(w.conn->notify("session/cancel", Json{{"sessionId", "s"}}));
  EXPECT_FALSE(sent.has_value());
  auto again = h.run(w.conn->notify("session/cancel", Json{{"sessionId", "s"}}));
  EXPECT_FALSE(again.has_value());
  w.conn->close();
  ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
}

TEST(JsonRpcConnection, NotifyIsQueuedAtTheCallCompletesOnceWrittenAndFailsAfterClose) {
  AsyncHarness h;
  Wire w(h);
  auto running = h.spawn(w.conn->run());
  auto sent = h.run(w.conn->notify("session/cancel", Json{{"sessionId", "abc"}}));
  EXPECT_TRUE(sent.has_value());
  auto line = w.peer->read_json();
  EXPECT_EQ(line, (Json{{"jsonrpc", "2.0"}, {"method", "session/cancel"}, {"params", {{"sessionId", "abc"}}}}));
  // Queued at the call: a request started before the wait is awaited goes out after it.
  auto queued = w.conn->notify("session/cancel", Json{{"sessionId", "first"}});
  auto call = w.conn->start_request("session/prompt", Json::object());
  EXPECT_TRUE(h.run(std::move(queued)).has_value());
  EXPECT_EQ(w.peer->read_json().value("method", ""), "session/cancel");
  EXPECT_EQ(w.peer->read_json().value("method", ""), "session/prompt");
  w.conn->close();
  auto after = h.run(w.conn->notify("session/cancel", Json{{"sessionId", "abc"}}));
  EXPECT_FALSE(after.has_value());
  ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
}

asio::awaitable<void> ask(std::shared_ptr<Connection> conn) { (void)co_await conn->request("slow", Json::object()); }
asio::awaitable<void> tell(std::shared_ptr<Connection> conn, std::string text) {
  Json params = Json::object();
  params["text"] = std::move(text);
  (void)co_await conn->notify("peer/note", std::move(params));
}

// Bytes written into a pipe and not read yet.
int unread(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// A request the peer never answers and a notification it never reads are still waiting when their
// context ends: destroyed with it, they and the connection they hold wake nobody, and the
// connection lets go of its pipes.
TEST(JsonRpcConnection, CallsWaitingWhenTheContextEndsGoQuietly) {
  Pipe to_us, to_peer;
  const int peer_in = to_peer.read_fd;
  {
    AsyncHarness h;
    auto conn = std::make_shared<Connection>(h.ex(), asio::posix::stream_descriptor(h.ex(), to_us.take_read()),
                                             asio::posix::stream_descriptor(h.ex(), to_peer.take_write()), "test");
    h.spawn(conn->run());
    h.spawn(ask(conn));
    ASSERT_TRUE(brelm::test::eventually([&] { return unread(peer_in) > 0; })) << "the request is written";
    const int request_bytes = unread(peer_in);
    h.spawn(tell(conn, std::string(1 << 20, 'x')));  // more than the pipe holds
    ASSERT_TRUE(brelm::test::eventually([&] { return unread(peer_in) > request_bytes; }))
        << "the notification is being written";
    conn.reset();
  }  // the context ends with both calls waiting
  ::fcntl(peer_in, F_SETFL, O_NONBLOCK);
  std::vector<char> buffer(1 << 16);
  ssize_t n = 0;
  while ((n = ::read(peer_in, buffer.data(), buffer.size())) > 0) {
  }
  EXPECT_EQ(n, 0) << "our end of the pipe is closed";
}

// One bound of 64 MiB for a line either way, exact to the byte: a line of the peer's of 64 MiB is
// taken and one of 64 MiB + 1 ends the connection, however the reads cut it; a message of ours
// over the bound is refused before anything is written, and the connection serves on.
TEST(JsonRpcConnection, TheLineBoundIsExactBothWays) {
  // A notification of exactly `bytes` bytes, its line end aside.
  const auto note_of = [](std::size_t bytes) {
    const std::string head = R"({"jsonrpc":"2.0","method":"peer/note","params":{"text":")";
    const std::string tail = R"("}})";
    return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
  };
  AsyncHarness h;
  Wire w(h, 1 << 20);
  std::atomic<std::size_t> noted{0};
  w.conn->add_notification_handler([&](const std::string& method, const Json& params) -> asio::awaitable<bool> {
    if (method == "peer/note") noted = params.value("text", "").size();
    co_return true;
  });
  auto running = h.spawn(w.conn->run());

  auto big = h.run(w.conn->request("big", Json{{"text", std::string(kMaxLineBytes, 'y')}}));
  ASSERT_FALSE(big.has_value());
  EXPECT_NE(big.error().message.find("消息过长"), std::string::npos) << big.error().message;
  auto asked = h.spawn(w.conn->request("small", Json::object()));
  auto req = w.peer->read_json();
  EXPECT_EQ(req["method"], "small") << "nothing of the refused message was written";
  w.peer->write_json({{"jsonrpc", "2.0"}, {"id", req["id"]}, {"result", "ok"}});
  EXPECT_EQ(asked.get(), Outcome(Json("ok")));

  w.peer->write_raw(note_of(kMaxLineBytes) + "\n");
  auto pinged = h.spawn(w.conn->request("ping", Json::object()));
  req = w.peer->read_json();
  w.peer->write_json({{"jsonrpc", "2.0"}, {"id", req["id"]}, {"result", "pong"}});
  EXPECT_EQ(pinged.get(), Outcome(Json("pong")));
  const std::size_t taken = noted.load();
  EXPECT_GT(taken, kMaxLineBytes - 100) << "the line of 64 MiB was taken";

  // One byte more, the line end right behind it: the read that brings the end brings the last byte.
  std::thread writer([&] {
    try {
      w.peer->write_raw(note_of(kMaxLineBytes + 1) + "\n");
    } catch (const std::exception&) {
      // the connection stopped reading and closed its end
    }
  });
  EXPECT_TRUE(brelm::test::eventually([&] { return !w.conn->is_open(); }, 120s));
  w.conn->close();
  writer.join();
  ASSERT_EQ(running.wait_for(120s), std::future_status::ready);
  auto ended = running.get();
  ASSERT_FALSE(ended.has_value());
  EXPECT_NE(ended.error().find("line too long"), std::string::npos) << ended.error();
  EXPECT_EQ(noted.load(), taken) << "the longer line never reached a handler";
}

// Params encoded ahead (a prompt, off the io thread) go out as the very line encode_request makes
// of the tree; the connection splices the id in and never re-encodes them.
TEST(JsonRpcConnection, ParamsEncodedAheadGoOutAsTheTreeWould) {
  struct Case {
    const char* name;
    std::string method;
    Json params;
  };
  const Case cases[] = {
      {"a prompt", "session/prompt",
       Json{{"sessionId", "s"}, {"prompt", {{{"type", "text"}, {"text", "hi \u00e9 \u202e"}}}}, {"_meta", {{"request_id", "r"}}}}},
      {"controls and bytes that are not UTF-8", "session/prompt", Json{{"text", std::string("a\nb\x01\"\\\xff")}}},
      {"an array", "x", Json::array({1, "two", nullptr})},
      {"an empty object", "x", Json::object()},
      {"no params", "x", nullptr},
      {"a method to escape", "a\"b\n", Json{{"k", 1}}},
  };
  AsyncHarness h;
  Wire w(h);
  auto running = h.spawn(w.conn->run());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tree = w.conn->start_request(c.method, c.params);
    const auto from_tree = w.peer->read_line();
    auto ahead = w.conn->start_request(c.method, encode_params(c.params));
    const auto from_text = w.peer->read_line();
    ASSERT_TRUE(from_tree && from_text);
    EXPECT_EQ(*from_tree, encode_request(tree.id(), c.method, c.params));
    EXPECT_EQ(*from_text, encode_request(ahead.id(), c.method, c.params));
  }
  w.conn->close();
  ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
}

// The bound holds to the byte for params encoded ahead: a line of 64 MiB goes out, one byte more
// is refused and nothing of it is written.
TEST(JsonRpcConnection, ParamsEncodedAheadKeepTheLineBoundExactly) {
  // Params making a request line of exactly `bytes` bytes for a one-digit id.
  const auto params_of = [](std::size_t bytes) {
    const std::size_t envelope = std::string(R"({"id":0,"jsonrpc":"2.0","method":"big","params":})").size();
    const std::string head = R"({"t":")";
    const std::string tail = R"("})";
    return EncodedParams{head + std::string(bytes - envelope - head.size() - tail.size(), 'x') + tail};
  };
  AsyncHarness h;
  Wire w(h, 1 << 20);
  auto running = h.spawn(w.conn->run());

  auto refused = h.run(w.conn->start_request("big", params_of(kMaxLineBytes + 1)).wait());
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find(fmt::format("消息过长: {} 字节", kMaxLineBytes + 1)), std::string::npos)
      << refused.error().message;

  auto sent = w.conn->start_request("big", params_of(kMaxLineBytes));
  ASSERT_LT(sent.id(), 10);
  const auto line = w.peer->read_line();
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->size(), kMaxLineBytes);
  EXPECT_TRUE(line->starts_with(fmt::format(R"({{"id":{},"jsonrpc":"2.0","method":"big","params":{{"t":"xx)", sent.id())));
  EXPECT_TRUE(line->ends_with(R"(xx"}})"));
  w.conn->close();
  ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
}

}  // namespace
}  // namespace brelm::agent_abstraction::jsonrpc
