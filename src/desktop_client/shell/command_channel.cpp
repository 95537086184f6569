#include <desktop_client/shell/command_channel.hpp>

#include <desktop_client/shell/bridge.hpp>
#include <desktop_client/shell/window_thread.hpp>

#include <platform/text.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <webkit2/webkit2.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace brelm::desktop_client::shell {

namespace {

// Holds what an answer needs until it is sent on the window's thread. WebKit and
// JavaScriptCore objects are not thread-safe: they are answered and released on the window's
// thread only, whichever thread lets go of the last reference (see make_pending).
struct PendingReply {
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c, std::shared_ptr<AnswerPieces> p)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))), pieces(std::move(p)) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::shared_ptr<AnswerPieces> pieces;
  bool answered = false;

  // The answer as the page gets it, written and (when large) cut into pieces on whichever
  // thread made it, so that a large one never holds up the window's thread. An answer that
  // cannot be written (text that is not UTF-8 in it) goes back as an error, never as an
  // exception out of the loop.
  struct Written {
    std::string text;
    std::vector<std::size_t> ends;  // where its pieces end; empty: it goes whole
  };
  static std::expected<Written, std::string> written(const CommandResult& result) {
    if (!result) return std::unexpected(result.error());
    try {
      Written w{result->dump(), {}};
      w.ends = AnswerPieces::cut(w.text);
      return w;
    } catch (const std::exception& e) {
      SPDLOG_WARN("[Window] 命令结果无法写出: {}", platform::decode_utf8_lossy(e.what()));
      return std::unexpected(fmt::format("the answer could not be written: {}", e.what()));
    }
  }

  // Window's thread only. The first answer counts. A large one is kept for the page to take in
  // pieces; the page gets its handle.
  void answer(std::expected<Written, std::string> text) {
    if (std::exchange(answered, true)) return;
    if (!text) return fail(text.error());
    if (text->ends.empty()) return give(reply, jsc_value_new_string(context, text->text.c_str()));
    const auto count = static_cast<double>(text->ends.size());
    auto kept = pieces->keep(std::move(text->text), std::move(text->ends));
    if (!kept) return fail(kept.error());
    const auto id = static_cast<double>(*kept);
    JSCValue* handle = jsc_value_new_object(context, nullptr, nullptr);
    for (const auto& [name, number] : {std::pair{"large", id}, std::pair{"pieces", count}}) {
      JSCValue* v = jsc_value_new_number(context, number);
      jsc_value_object_set_property(handle, name, v);
      g_object_unref(v);
    }
    give(reply, handle);
  }
  static void give(WebKitScriptMessageReply* to, JSCValue* value) {
    webkit_script_message_reply_return_value(to, value);
    g_object_unref(value);
  }
  void fail(const std::string& message) { refuse(reply, message); }
  // The text as the page reads it: a NUL would cut it there.
  static void refuse(WebKitScriptMessageReply* to, const std::string& message) {
    std::string text = platform::decode_utf8_lossy(message);
    for (std::size_t at = text.find('\0'); at != std::string::npos; at = text.find('\0', at)) text.replace(at, 1, "\\u0000");
    webkit_script_message_reply_return_error_message(to, text.c_str());
  }

  ~PendingReply() {
    if (!answered) fail("the call was dropped without an answer");
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
};

// A shared PendingReply whose last holder, on any thread, hands its release to the window's
// thread (run at once when that thread lets go of it).
std::shared_ptr<PendingReply> make_pending(WebKitScriptMessageReply* reply, JSCContext* context,
                                           std::shared_ptr<AnswerPieces> pieces) {
  return std::shared_ptr<PendingReply>(new PendingReply(reply, context, std::move(pieces)), [](PendingReply* p) {
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          delete static_cast<PendingReply*>(data);
          return G_SOURCE_REMOVE;
        },
        p, nullptr);
  });
}

std::string string_of(JSCValue* value) {
  gchar* text = jsc_value_to_string(value);
  std::string out(text ? text : "");
  g_free(text);
  return out;
}

}  // namespace

CommandChannel::CommandChannel(Bridge& bridge) : bridge_(bridge) {
  sweep_source_ = g_timeout_add_seconds(
      5,
      [](gpointer self) -> gboolean {
        static_cast<CommandChannel*>(self)->bridge_.drop_idle_pieces();
        return G_SOURCE_CONTINUE;
      },
      this);
}

CommandChannel::~CommandChannel() { g_source_remove(sweep_source_); }

void CommandChannel::receive(JSCValue* value, WebKitScriptMessageReply* reply) {
  if (jsc_value_is_object(value)) return receive_piece(value, reply);
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "malformed call");
    return;
  }
  auto deliver = deliverer(reply, value);
  try {
    bridge_.handle(string_of(value), deliver);
  } catch (const std::exception& e) {
    // Whatever a call throws, the page gets an error and the window's loop goes on.
    SPDLOG_ERROR("[Window] 命令处理失败: {}", platform::decode_utf8_lossy(e.what()));
    deliver(std::unexpected(fmt::format("the call failed: {}", e.what())));
  }
}

void CommandChannel::page_loaded() {
  answer_pieces_->forget_all();
  bridge_.page_loaded();
}

CommandReply CommandChannel::deliverer(WebKitScriptMessageReply* reply, JSCValue* value) {
  auto pending = make_pending(reply, jsc_value_get_context(value), answer_pieces_);
  return [pending](CommandResult result) {
    post_to_main([pending, text = PendingReply::written(result)]() mutable { pending->answer(std::move(text)); });
  };
}

void CommandChannel::receive_piece(JSCValue* value, WebKitScriptMessageReply* reply) {
  auto property = [value](const char* name) {
    JSCValue* v = jsc_value_object_get_property(value, name);
    return std::unique_ptr<JSCValue, decltype(&g_object_unref)>(v, &g_object_unref);
  };
  auto index = property("index");
  const double at = jsc_value_is_number(index.get()) ? jsc_value_to_double(index.get()) : -1;
  if (!(at >= 0 && at < 1e9)) return PendingReply::refuse(reply, "malformed call");
  if (auto take = property("take"); jsc_value_is_number(take.get())) {
    auto piece = answer_pieces_->take(static_cast<std::uint64_t>(jsc_value_to_double(take.get())),
                                      static_cast<std::size_t>(at));
    if (!piece) return PendingReply::refuse(reply, piece.error());
    return PendingReply::give(reply, jsc_value_new_string(jsc_value_get_context(value), piece->c_str()));
  }
  auto id = property("piece");
  auto part = property("part");
  if (!jsc_value_is_string(id.get()) || !jsc_value_is_string(part.get())) {
    return PendingReply::refuse(reply, "malformed call");
  }
  auto last = property("last");
  bridge_.handle_piece(string_of(id.get()), static_cast<std::size_t>(at), string_of(part.get()),
                       jsc_value_to_boolean(last.get()), deliverer(reply, value));
}

}  // namespace brelm::desktop_client::shell
