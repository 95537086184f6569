#pragma once
// The web view's end of the command channel: each script message of the page is a call for the
// bridge, sent whole or, when large, in pieces (message_pieces.hpp), and answered on the window's
// thread, a large answer as a handle whose pieces the page takes. WebKit and JavaScriptCore
// objects are answered and released on the window's thread only.
#include <desktop_client/shell/command_interface.hpp>
#include <desktop_client/shell/message_pieces.hpp>

#include <memory>

typedef struct _JSCValue JSCValue;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;

namespace brelm::desktop_client::shell {

class Bridge;  // bridge.hpp

class CommandChannel {
 public:
  // Window's thread only, with its main loop: every few seconds the page's unfinished messages
  // that stopped getting pieces go (Bridge::drop_idle_pieces).
  explicit CommandChannel(Bridge& bridge);
  ~CommandChannel();
  CommandChannel(const CommandChannel&) = delete;
  CommandChannel& operator=(const CommandChannel&) = delete;

  // Window's thread only. A message of the program's own page: a call's text, or a piece
  // ({piece, index, part, last} from the page, {take, index} for a piece of a large answer).
  // `reply` is answered exactly once, now or later.
  void receive(JSCValue* value, WebKitScriptMessageReply* reply);
  // A new page: what the old one left in pieces goes, both ways.
  void page_loaded();

 private:
  void receive_piece(JSCValue* value, WebKitScriptMessageReply* reply);
  // Answers a call through `reply` from any thread: written off the window's thread, sent on it.
  CommandReply deliverer(WebKitScriptMessageReply* reply, JSCValue* value);

  Bridge& bridge_;
  unsigned sweep_source_ = 0;
  std::shared_ptr<AnswerPieces> answer_pieces_ = std::make_shared<AnswerPieces>();  // window's thread only
};

}  // namespace brelm::desktop_client::shell
