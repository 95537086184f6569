#include <desktop_client/shell/bridge.hpp>

#include <desktop_client/shell/remote_service.hpp>

#include <agent_abstraction/jsonrpc.hpp>
#include <platform/text.hpp>
#include <shared_types/strict_json.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <memory>

namespace brelm::desktop_client::shell {

namespace {

using nlohmann::json;

std::expected<std::string, std::string> text_arg(const json& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end() || !it->is_string()) {
    return std::unexpected(fmt::format("missing text argument: {}", name));
  }
  return it->get<std::string>();
}

template <class T>
CommandResult to_result(std::expected<T, std::string> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  if constexpr (std::is_void_v<T>) {
    return json(nullptr);
  } else {
    return json(*r);
  }
}

CommandResult store_call(StoreAccess& store, std::string_view op, json& args) {
  auto path = text_arg(args, "path");
  if (!path) return std::unexpected(path.error());
  if (op == "load") {
    auto it = args.find("autoSave");
    const bool auto_save = it == args.end() || !it->is_boolean() || it->get<bool>();
    if (auto loaded = store.load(*path, auto_save); !loaded) return std::unexpected(std::move(loaded.error()));
    // The page shows this: the user is otherwise sent to the first-run wizard with no word why.
    if (auto notice = store.take_notice(*path)) return json{{"notice", *notice}};
    return json(nullptr);
  }
  if (op == "save") return to_result(store.save(*path));
  auto key = text_arg(args, "key");
  if (!key) return std::unexpected(key.error());
  if (op == "get") {
    auto value = store.get(*path, *key);
    if (!value) return std::unexpected(value.error());
    return value->value_or(json(nullptr));
  }
  if (op == "set") {
    auto it = args.find("value");
    return to_result(store.set(*path, *key, it == args.end() ? json(nullptr) : std::move(*it)));
  }
  if (op == "delete") return to_result(store.erase(*path, *key));
  return std::unexpected(fmt::format("unknown store call: {}", platform::quote_for_error(op, 64, false)));
}

}  // namespace

bool Bridge::take_program_start() {
  if (!start_taken_.exchange(true)) return true;
  SPDLOG_INFO("[App] 页面已重新加载，不再执行程序启动时的步骤，服务保持原状");
  return false;
}

bool is_openable_url(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string scheme = platform::ascii_lower(url.substr(0, colon));
  const bool web = scheme == "http" || scheme == "https";
  if (!web && scheme != "mailto" && scheme != "tel") return false;
  if (web && !url.substr(colon + 1).starts_with("//")) return false;
  if (url.size() <= colon + (web ? 3 : 1)) return false;
  return std::ranges::none_of(url, [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

void Bridge::handle(std::string message, CommandReply reply) {
  if (message.size() < kLargeMessage) return handle_now(message, std::move(reply));
  // Checked, parsed and answered on the store queue: not on the caller's (the window's) thread,
  // and still before every store call the page sent after it. A store call it holds then runs
  // right there, in its place.
  auto shared = std::make_shared<CommandReply>(std::move(reply));
  if (!stores_.post([this, message = std::move(message), shared] {
        try {
          handle_now(message, *shared);
        } catch (const std::exception& e) {
          (*shared)(std::unexpected(fmt::format("the call failed: {}", e.what())));
        }
      })) {
    (*shared)(std::unexpected(std::string("the program is shutting down")));
  }
}

void Bridge::handle_piece(std::string id, std::size_t index, std::string part, bool last, CommandReply reply) {
  if (!last) reply(json(nullptr));
  auto shared = last ? std::make_shared<CommandReply>(std::move(reply)) : nullptr;
  const bool posted = stores_.post([this, id = std::move(id), index, part = std::move(part), last, shared,
                                    received = PieceJoiner::Clock::now()] {
    auto whole = joiner_.add(id, index, part, last, received);
    if (!whole) return;
    if (!*whole) return (*shared)(std::unexpected(std::move(whole->error())));
    try {
      handle_now(**whole, *shared);
    } catch (const std::exception& e) {
      (*shared)(std::unexpected(fmt::format("the call failed: {}", e.what())));
    }
  });
  if (!posted && shared) (*shared)(std::unexpected(std::string("the program is shutting down")));
}

void Bridge::page_loaded() {
  stores_.post([this] { joiner_.forget_all(); });
}

void Bridge::drop_idle_pieces() {
  stores_.post([this, now = PieceJoiner::Clock::now()] {
    if (const auto dropped = joiner_.drop_idle(now, kPieceIdle)) {
      SPDLOG_WARN("[Window] 页面有 {} 条分段消息超过 {} 秒未收到新的分段，已丢弃", dropped, kPieceIdle.count());
    }
  });
}

bool Bridge::end_calls(std::chrono::milliseconds limit) {
  const bool stores_done = stores_.close(limit);
  if (!stores_done) SPDLOG_ERROR("[Exit] 设置存储的调用未在时限内完成，不再等待");
  const bool remote_done = remote_.abandon(limit);
  if (!remote_done) SPDLOG_ERROR("[Exit] 远程服务的调用未在时限内结束，不再等待");
  return stores_done && remote_done;
}

void Bridge::handle_now(std::string_view message, CommandReply reply) {
  // The page's text is outside input like an agent's line: bounded in depth before it becomes a
  // tree, since every copy, comparison and dump of a tree recurses once per level.
  if (shared_types::strict::nested_deeper_than(message, agent_abstraction::jsonrpc::kMaxNesting)) {
    reply(std::unexpected(
        fmt::format("malformed call: nested deeper than {} levels", agent_abstraction::jsonrpc::kMaxNesting)));
    return;
  }
  json call = json::parse(message, nullptr, false);
  if (!call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
    reply(std::unexpected(std::string("malformed call")));
    return;
  }
  const std::string cmd = call["cmd"].get<std::string>();
  // Moved out of the call, never copied: the arguments may be most of a large message.
  json args = json::object();
  if (auto it = call.find("args"); it != call.end()) args = std::move(*it);
  // Arguments that are not an object are an object with no keys: a command without arguments
  // runs, the others are refused for their first missing key.
  if (!args.is_object()) args = json::object();
  constexpr std::string_view kPlugin = "plugin:";
  if (!cmd.starts_with(kPlugin)) {
    dispatcher_.dispatch(cmd, args, std::move(reply));
    return;
  }
  const std::string_view call_name = std::string_view(cmd).substr(kPlugin.size());
  const auto bar = call_name.find('|');
  const std::string_view plugin = call_name.substr(0, bar);
  const std::string_view op = bar == std::string_view::npos ? "" : call_name.substr(bar + 1);

  if (plugin == "store" && stores_.on_worker()) {
    // A large message, read on the store queue already: its place in the order is this one.
    reply(store_call(store_, op, args));
  } else if (plugin == "store") {
    // Reading, changing and saving a store (its whole text is written) wait here, in the order
    // the page sent them, never on the window's thread.
    auto shared = std::make_shared<CommandReply>(std::move(reply));
    if (!stores_.post([this, op = std::string(op), args = std::move(args), shared]() mutable {
          (*shared)(store_call(store_, op, args));
        })) {
      (*shared)(std::unexpected(std::string("the program is shutting down")));
    }
  } else if (plugin == "app" && op == "name") {
    reply(json(info_.name));
  } else if (plugin == "app" && op == "version") {
    reply(json(info_.version));
  } else if (plugin == "app" && op == "take_program_start") {
    reply(json(take_program_start()));
  } else if (plugin == "opener" && op == "open_url") {
    auto url = text_arg(args, "url");
    if (!url) {
      reply(std::unexpected(url.error()));
    } else if (!is_openable_url(*url)) {
      reply(std::unexpected(fmt::format("not an address that can be opened: {}", platform::quote_for_error(*url, 256, false))));
    } else {
      auto opened = actions_.open_url(*url);
      // Where the opener is missing the page can only say so; the log says so too.
      if (!opened) SPDLOG_WARN("[Window] 无法在浏览器中打开 {}: {}", *url, opened.error());
      reply(to_result(std::move(opened)));
    }
  } else if (plugin == "process" && op == "restart") {
    reply(json(nullptr));
    actions_.restart();
  } else if (plugin == "process" && op == "exit") {
    auto it = args.find("code");
    const int code = it != args.end() && it->is_number_integer() ? it->get<int>() : 0;
    reply(json(nullptr));
    actions_.exit(code);
  } else if (plugin == "cloud" && op == "api_request") {
    auto shared = std::make_shared<CommandReply>(std::move(reply));
    if (!remote_.post([args = std::move(args), shared] { (*shared)(remote_service_call(args)); })) {
      (*shared)(std::unexpected(std::string("the program is shutting down")));
    }
  } else if (plugin == "updater" && op == "check") {
    actions_.check_update(std::move(reply));
  } else if (plugin == "updater" && op == "download_and_install") {
    actions_.install_update(std::move(reply));
  } else {
    reply(std::unexpected(fmt::format("unknown call: {}", platform::quote_for_error(cmd, 64, false))));
  }
}

}  // namespace brelm::desktop_client::shell
