/*
 * Tests drive a Bridge built from an AutomationCommands dispatcher, a MemoryStore and recording
 * doubles for events and app actions, sending JSON text as a page would and reading each answer
 * through a callback. The fixture wraps each call so that an answer given later, from another
 * thread, is waited for and is checked to come exactly once. The cases cover routing of plain
 * commands and of "plugin:" calls to the store, app, opener, process and updater, refusal of
 * malformed or over-nested messages before parsing, and joining a message sent in pieces without
 * losing its place among store calls. Free-standing tests check which URLs the opener accepts, the
 * assets carried inside the program and the tray menu layout.
 */
#include <desktop_client/shell/assets.hpp>
#include <desktop_client/shell/automation_commands.hpp>
#include <desktop_client/shell/bridge.hpp>
#include <desktop_client/shell/tray.hpp>

#include "../support/eventually.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace shell = brelm::desktop_client::shell;
using nlohmann::json;

namespace {

// Keeps every emitted event with its payload turned into json, so a test can count them, e.g. the
// one "pong" a ping causes.
struct RecordingEvents : shell::EventSink {
  std::vector<std::pair<std::string, json>> events;
  void emit(const std::string& e, const shell::PageJson& p) override { events.emplace_back(e, json(p)); }
};

// Records the side effects the bridge asks for instead of performing them: opened URLs, a restart
// count and the last exit code. An update check always answers "not available" and an install is
// always refused.
struct RecordingActions : shell::AppActions {
  std::vector<std::string> opened;
  int restarts = 0;
  std::optional<int> exit_code;
  std::expected<void, std::string> open_url(const std::string& url) override {
    opened.push_back(url);
    return {};
  }
  void restart() override { ++restarts; }
  void exit(int code) override { exit_code = code; }
  void check_update(shell::CommandReply reply) override { reply(json{{"available", false}}); }
  void install_update(shell::CommandReply reply) override {
    reply(std::unexpected(std::string("no newer version is offered")));
  }
};

class BridgeTest : public ::testing::Test {
 protected:
  shell::CommandResult call(const json& message) { return call_text(message.dump()); }
  // Some calls answer later, from another thread: waits for the one answer.
  shell::CommandResult call_text(const std::string& text) {
    // Shared ownership keeps the mutex and result alive if the callback runs after this frame has
    // returned, e.g. when the wait below gives up.
    auto state = std::make_shared<Answer>();
    bridge.handle(text, [state](shell::CommandResult r) {
      std::lock_guard lock(state->mu);
      state->result = std::move(r);
      ++state->count;
    });
    EXPECT_TRUE(brelm::test::eventually([&] {
      std::lock_guard lock(state->mu);
      return state->count > 0;
    })) << text;
    std::lock_guard lock(state->mu);
    // A second answer that has already arrived by now makes the count 2 and fails here.
    EXPECT_EQ(state->count, 1) << text;
    // With no answer, an error stands in, so the caller's checks fail instead of reading an empty
    // optional.
    return state->result.value_or(std::unexpected(std::string("no answer")));
  }
  struct Answer {
    std::mutex mu;
    std::optional<shell::CommandResult> result;
    int count = 0;
  };

  RecordingEvents events;
  RecordingActions actions;
  shell::MemoryStore store;
  // Members are built in declaration order, so info, events, store and actions exist before the
  // dispatcher and bridge are constructed from them; moving them below would hand over unbuilt
  // objects.
  shell::AppInfo info{"Brelm Agent", "0.1.60", "com.brelm.agent-desktop-client"};
  shell::AutomationCommands dispatcher{info, events};
  shell::Bridge bridge{info, dispatcher, store, actions};
};

TEST_F(BridgeTest, CommandsGoToTheDispatcher) {
  auto r = call({{"cmd", "get_app_info"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["name"], "Brelm Agent");
  EXPECT_EQ((*r)["version"], "0.1.60");

  r = call({{"cmd", "ping"}, {"args", {{"n", 7}}}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["n"], 7);
  ASSERT_EQ(events.events.size(), 1u);
  EXPECT_EQ(events.events[0].first, "pong");

  r = call({{"cmd", "no_such_command"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Command no_such_command not found");
}

TEST_F(BridgeTest, MalformedCallsAreAnsweredWithAnError) {
  // Each text fails differently: not JSON, JSON that is not an object, no "cmd", a "cmd" that is
  // not a string, and an unknown plugin command.
  for (const std::string text : {"not json", "[]", R"({"args":{}})", R"({"cmd":5})", R"({"cmd":"plugin:nope|x"})"}) {
    EXPECT_FALSE(call_text(text)) << text;
  }
}

// Deeply nested messages are refused in words before they become a tree (copying or writing
// one recurses once per level); messages as deep as an agent's line may be still pass.
TEST_F(BridgeTest, NestingDeeperThanTheBoundIsRefusedBeforeParsing) {
  // Builds `depth` nested arrays, e.g. nested(2) is "[[]]".
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string refusal = "malformed call: nested deeper than 256 levels";
  struct Case {
    const char* name;
    std::string message;
  };
  // Depth counts the outer object and the args object too: 1 + 1 + 255 arrays is 257, one past the
  // bound of 256.
  const std::vector<Case> refused = {
      {"command arguments 1,000,000 deep",
       R"({"cmd":"ping","args":{"a":)" + nested(1'000'000) + "}}"},
      {"store value 100,000 deep",
       R"({"cmd":"plugin:store|set","args":{"path":"s.json","key":"k","value":)" + nested(100'000) + "}}"},
      {"257 levels", R"({"cmd":"ping","args":{"a":)" + nested(255) + "}}"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = call_text(c.message);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), refusal);
  }
  // A refused message has no effect: no event is emitted and the store key was never set.
  EXPECT_TRUE(events.events.empty());
  EXPECT_FALSE(store.get("s.json", "k").value());

  // Brackets inside strings are text, not nesting.
  auto r = call_text(R"({"cmd":"ping","args":{"a":)" + nested(254) + R"(,"t":")" + std::string(1000, '[') + R"("}})");
  // The same counting gives 1 + 1 + 254 = 256, exactly at the bound, and the thousand brackets
  // inside the string do not add to it.
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["t"], std::string(1000, '['));
}

TEST_F(BridgeTest, ArgumentsThatAreNotAnObjectAreAnObjectWithNoKeys) {
  // ping answers with its arguments, so an empty object back shows each non-object value was
  // replaced.
  for (const std::string args : {"[1]", "5", "\"x\"", "true", "null"}) {
    const auto r = call_text(R"({"cmd":"ping","args":)" + args + "}");
    ASSERT_TRUE(r) << args << ": " << r.error();
    EXPECT_EQ(*r, shell::PageJson::object()) << args;
  }
}

TEST_F(BridgeTest, StoreCallsReachTheStore) {
  const std::string path = "settings.json";
  ASSERT_TRUE(call({{"cmd", "plugin:store|load"}, {"args", {{"path", path}, {"autoSave", true}}}}));
  // A key that was never set reads as null rather than as an error.
  EXPECT_EQ(*call({{"cmd", "plugin:store|get"}, {"args", {{"path", path}, {"key", "a"}}}}), nullptr);
  ASSERT_TRUE(call({{"cmd", "plugin:store|set"},
                    {"args", {{"path", path}, {"key", "a"}, {"value", {{"x", 1}}}}}}));
  EXPECT_EQ(*call({{"cmd", "plugin:store|get"}, {"args", {{"path", path}, {"key", "a"}}}}),
            (json{{"x", 1}}));
  // Reading the store directly shows the bridge wrote into this same object.
  auto direct = store.get(path, "a");
  ASSERT_TRUE(direct && *direct);
  EXPECT_EQ(**direct, (json{{"x", 1}}));
  // delete answers whether a key was removed: true the first time, false once it is gone.
  EXPECT_EQ(*call({{"cmd", "plugin:store|delete"}, {"args", {{"path", path}, {"key", "a"}}}}), true);
  EXPECT_EQ(*call({{"cmd", "plugin:store|delete"}, {"args", {{"path", path}, {"key", "a"}}}}), false);
  EXPECT_TRUE(call({{"cmd", "plugin:store|save"}, {"args", {{"path", path}}}}));
  // get without a key is refused.
  EXPECT_FALSE(call({{"cmd", "plugin:store|get"}, {"args", {{"path", path}}}}));
}

// A large message that comes in pieces is joined off the caller's thread and handled in its place
// among the store calls: a store call sent after its last piece sees what it set. Pieces that are
// not the last are taken at once.
TEST_F(BridgeTest, AMessageInPiecesIsJoinedAndKeepsItsPlaceAmongTheStoreCalls) {
  const std::string value(200'000, 'v');
  const std::string message = json{{"cmd", "plugin:store|set"},
                                   {"args", {{"path", "s.json"}, {"key", "big"}, {"value", value}}}}.dump();
  std::vector<std::string> parts;
  // About 200,000 bytes in 64 KiB parts gives four parts: three full ones and a remainder.
  for (std::size_t at = 0; at < message.size(); at += 64 * 1024) parts.push_back(message.substr(at, 64 * 1024));
  std::mutex mu;
  std::vector<std::string> order;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    bool taken = false;
    // Every piece but the last is answered synchronously, so `taken` is already set when
    // handle_piece returns.
    bridge.handle_piece("m1", i, parts[i], false, [&](shell::CommandResult r) { taken = r.has_value(); });
    EXPECT_TRUE(taken);  // at once, on the caller's thread
  }
  bridge.handle_piece("m1", parts.size() - 1, parts.back(), true, [&](shell::CommandResult r) {
    std::lock_guard lock(mu);
    order.push_back(r ? "set" : "set failed: " + r.error());
  });
  // Sent right after the last piece, while that piece may still be joining; the expected order
  // "set" then "got 200000" shows this get waits for it.
  bridge.handle(json{{"cmd", "plugin:store|get"}, {"args", {{"path", "s.json"}, {"key", "big"}}}}.dump(),
                [&](shell::CommandResult r) {
                  std::lock_guard lock(mu);
                  order.push_back(r && r->is_string() ? "got " + std::to_string(r->get<std::string>().size()) : "no value");
                });
  ASSERT_TRUE(brelm::test::eventually([&] {
    std::lock_guard lock(mu);
    return order.size() == 2;
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<std::string>{"set", "got 200000"}));
}

// Pieces out of order are refused in words at the last piece; the page's next message works.
TEST_F(BridgeTest, PiecesOutOfOrderAreRefused) {
  // Piece 1 is never sent, so the join at the last piece finds a gap.
  bridge.handle_piece("m2", 0, "{\"cmd\":", false, [](shell::CommandResult) {});
  auto state = std::make_shared<Answer>();
  bridge.handle_piece("m2", 2, "\"ping\"}", true, [state](shell::CommandResult r) {
    std::lock_guard lock(state->mu);
    state->result = std::move(r);
    ++state->count;
  });
  ASSERT_TRUE(brelm::test::eventually([&] {
    std::lock_guard lock(state->mu);
    return state->count == 1;
  }));
  std::lock_guard lock(state->mu);
  ASSERT_FALSE(*state->result);
  EXPECT_TRUE(state->result->error().starts_with("message pieces missing")) << state->result->error();
}

TEST_F(BridgeTest, AppProcessAndOpener) {
  EXPECT_EQ(*call({{"cmd", "plugin:app|name"}}), "Brelm Agent");
  EXPECT_EQ(*call({{"cmd", "plugin:app|version"}}), "0.1.60");
  // Only the first page of the run is the program's start; a page loaded again is not.
  EXPECT_EQ(*call({{"cmd", "plugin:app|take_program_start"}}), true);
  EXPECT_EQ(*call({{"cmd", "plugin:app|take_program_start"}}), false);
  EXPECT_TRUE(call({{"cmd", "plugin:opener|open_url"}, {"args", {{"url", "https://example.com/a"}}}}));
  // A file URL is refused before it reaches the actions, so `opened` holds only the https address.
  EXPECT_FALSE(call({{"cmd", "plugin:opener|open_url"}, {"args", {{"url", "file:///etc/passwd"}}}}));
  EXPECT_EQ(actions.opened, std::vector<std::string>{"https://example.com/a"});
  EXPECT_TRUE(call({{"cmd", "plugin:process|restart"}}));
  EXPECT_EQ(actions.restarts, 1);
  EXPECT_TRUE(call({{"cmd", "plugin:process|exit"}, {"args", {{"code", 3}}}}));
  EXPECT_EQ(actions.exit_code, 3);
  EXPECT_EQ((*call({{"cmd", "plugin:updater|check"}}))["available"], false);
  // Fails because RecordingActions refuses every install.
  EXPECT_FALSE(call({{"cmd", "plugin:updater|download_and_install"}}));
}

TEST(OpenableUrl, OnlyWebMailAndPhoneAddressesLeaveTheProgram) {
  struct Case {
    const char* url;
    bool ok;
  };
  // The scheme is matched case-insensitively, but a web address needs "//" and a host; blanks,
  // control characters and other schemes are refused.
  for (const auto& c : std::vector<Case>{
           {"https://example.com", true},
           {"HTTP://example.com/x?y=1", true},
           {"mailto:someone@example.com", true},
           {"tel:+861234", true},
           {"https://", false},
           {"https:example.com", false},
           {"file:///etc/passwd", false},
           {"javascript:alert(1)", false},
           {"brelm://app/index.html", false},
           {"--help", false},
           {"https://example.com/a b", false},
           {"https://example.com/\n", false},
           {"", false},
       }) {
    EXPECT_EQ(shell::is_openable_url(c.url), c.ok) << c.url;
  }
}

TEST(Assets, PageAndBridgeAreCarriedInside) {
  auto index = shell::find_asset("/index.html");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->mime_type, "text/html");
  EXPECT_NE(index->data.find("Brelm Agent"), std::string_view::npos);
  EXPECT_TRUE(shell::find_asset("/"));
  // A query and fragment are ignored when looking up the asset; "../" is refused rather than
  // resolved.
  EXPECT_TRUE(shell::find_asset("index.html?x=1#top"));
  auto js = shell::find_asset("bridge.js");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->mime_type, "text/javascript");
  EXPECT_FALSE(shell::find_asset("../index.html"));
  EXPECT_FALSE(shell::find_asset("missing.css"));
}

TEST(TrayMenu, EntriesFollowTheServiceAndLoginStates) {
  for (bool stop : {false, true}) {
    for (bool login : {false, true}) {
      // The menu has the same eight entries in every state, with empty ids as separators; only the
      // stop entry's enabled flag and the autolaunch check mark follow the arguments.
      const auto entries = shell::tray_menu_entries(stop, login);
      ASSERT_EQ(entries.size(), 8u);
      std::vector<std::string> ids;
      for (const auto& e : entries) ids.push_back(e.id);
      EXPECT_EQ(ids, (std::vector<std::string>{"show", "", "services_restart", "services_stop", "",
                                               "autolaunch", "", "quit"}));
      EXPECT_EQ(entries[0].text, "显示主窗口");
      EXPECT_EQ(entries[3].text, "停止服务");
      EXPECT_EQ(entries[3].enabled, stop);
      EXPECT_EQ(entries[5].kind, shell::TrayMenuEntry::Kind::check);
      EXPECT_EQ(entries[5].checked, login);
      EXPECT_EQ(entries[7].text, "退出");
    }
  }
}

}  // namespace
