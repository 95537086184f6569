#pragma once
// The page's side of the program: each message of the command channel is one call, either a
// command for the dispatcher or one of the shell's own facilities (settings store, application
// name and version, opening an address, restart and exit, the updater, calls of the remote
// service). bridge.js in assets/ is
// the page's half of the same protocol.
#include <desktop_client/shell/command_interface.hpp>
#include <desktop_client/shell/message_pieces.hpp>
#include <desktop_client/shell/store_access.hpp>
#include <desktop_client/shell/task_queue.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace brelm::desktop_client::shell {

// The event names the page listens to for the shell's own events.
inline constexpr std::string_view kFocusEvent = "brelm://focus";
inline constexpr std::string_view kBlurEvent = "brelm://blur";
inline constexpr std::string_view kUpdateProgressEvent = "brelm://update-progress";
// The end of an update's installation: {version} once it is in place (it waits for a restart),
// {error} when it failed.
inline constexpr std::string_view kUpdateEndEvent = "brelm://update-end";

// What the shell does for the page besides commands. Implemented by the desktop program.
class AppActions {
 public:
  virtual ~AppActions() = default;
  // Opens the address in the user's browser or mail/phone program; the address is already
  // checked with is_openable_url.
  virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
  // Ends the program in order (services stopped) and starts it again / ends it with `code`.
  virtual void restart() = 0;
  virtual void exit(int code) = 0;
  // {available, version, current_version, notes, date}; errors are texts.
  virtual void check_update(CommandReply reply) = 0;
  // Downloads, verifies and installs, with kUpdateProgressEvent events; answers the new version.
  virtual void install_update(CommandReply reply) = 0;
};

// Only http, https, mailto and tel addresses leave the program, and never with blanks or
// control characters in them (they go to an opener program as one argument).
bool is_openable_url(std::string_view url);

class Bridge {
 public:
  Bridge(AppInfo info, CommandDispatcher& dispatcher, StoreAccess& store, AppActions& actions)
      : info_(std::move(info)), dispatcher_(dispatcher), store_(store), actions_(actions) {}

  // `message` is the JSON text {"cmd": name, "args": object}. Answers through `reply` exactly
  // once, possibly later and from another thread. A message nested deeper than an agent's line
  // may be is refused before it is parsed. A large message is read on the store calls' queue,
  // never on the caller's thread: the store's calls keep the page's order, and light calls sent
  // meanwhile are answered at once.
  void handle(std::string message, CommandReply reply);
  // Piece `index` of a large message the page sends in pieces (message_pieces.hpp). A piece that
  // is not the last is answered at once (the page sends the next); the pieces are joined on the
  // store calls' queue, in the order they came, and the whole message is handled there, in its
  // place, and answered through the last piece's `reply`.
  void handle_piece(std::string id, std::size_t index, std::string part, bool last, CommandReply reply);
  // The page was loaded anew: the pieces of messages it left unfinished go.
  void page_loaded();
  // Messages whose last piece came more than kPieceIdle ago go (called every few seconds). The
  // time is taken now and the check waits its turn behind the pieces already received, so a busy
  // queue never makes a message look idle.
  void drop_idle_pieces();

  // The program's end: the store calls and large messages already sent are done, calls of the
  // remote service not started yet are dropped, and this returns once the running ones have
  // ended (they stop with every transfer, platform::stop_all_http_transfers), or after `limit`
  // for each of the two queues: false then, and the program ends without them (see
  // TaskQueue::close). Later calls are refused.
  bool end_calls(std::chrono::milliseconds limit);

  // Cloud calls that run at once; later ones wait for a free place.
  static constexpr std::size_t kRemoteCallsAtOnce = 4;
  // Messages from this size on are read off the caller's thread.
  static constexpr std::size_t kLargeMessage = 64 * 1024;
  // A message joined from pieces may be at most this large: a store's value up to the largest
  // store file, and its call around it.
  static constexpr std::size_t kMaxJoinedMessage = 320 * 1024 * 1024;
  // An unfinished message without a new piece for this long is dropped: the page sends a
  // message's pieces one right after the other.
  static constexpr std::chrono::seconds kPieceIdle{30};

  // True the first time only, in the whole run of the program: the page that loads first carries
  // out the program's start-up steps (the reconnection that restarts or stops the services); a
  // page loaded again later (after its web process died) finds the services as they are.
  bool take_program_start();

 private:
  void handle_now(std::string_view message, CommandReply reply);

  AppInfo info_;
  CommandDispatcher& dispatcher_;
  StoreAccess& store_;
  AppActions& actions_;
  // Calls of the remote service run here, a few side by side, never on the window's thread: one
  // silent service does not hold up the calls behind it.
  TaskQueue remote_{kRemoteCallsAtOnce};
  // Used on the store calls' queue only.
  PieceJoiner joiner_{kMaxJoinedMessage};
  // The page's store calls and large messages, one after the other in the order they came.
  TaskQueue stores_;
  std::atomic<bool> start_taken_{false};
};

}  // namespace brelm::desktop_client::shell
