#pragma once
// Large page messages travel in pieces, both ways, so that the window's thread never converts or
// copies one whole (WebKit's receipt of a 60 MB message and its conversion held the window for
// seconds). The page's bridge (assets/bridge.js) sends a message of 64 Ki characters or more as
// pieces {piece: id, index: i, part: text, last: bool}, one after the other; the program joins them
// off the window's thread (PieceJoiner, on the store calls' queue). An answer of more than 64 KiB
// goes back as a handle {large: id, pieces: n}; the page takes its pieces one by one
// ({take: id, index: i}), each cut at a character's boundary (AnswerPieces, on the window's thread).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelm::desktop_client::shell {

// Joins the pieces of the page's large messages. One thread only.
class PieceJoiner {
 public:
  using Clock = std::chrono::steady_clock;

  // A joined message larger than `max_bytes` is refused, and all unfinished messages together hold
  // at most `max_bytes` too; at most `max_open` messages are joined at once. The page sends one
  // large message at a time, so an unfinished one beside the message that grows was left behind:
  // it goes first (the one whose last piece is oldest).
  explicit PieceJoiner(std::size_t max_bytes, std::size_t max_open = 8) : max_bytes_(max_bytes), max_open_(max_open) {}

  // Adds piece `index` of message `id`, received at `now`. Nothing until the last piece; then the
  // whole message, or why it cannot be had (a piece missing or out of order, too large), and the
  // message is forgotten.
  std::optional<std::expected<std::string, std::string>> add(const std::string& id, std::size_t index,
                                                             std::string_view part, bool last,
                                                             Clock::time_point now = Clock::now());
  // Forgets the unfinished messages whose last piece came more than `idle` before `now`: a page
  // that stopped sending (a script that posted pieces and never the last one) holds nothing for
  // long. How many went.
  std::size_t drop_idle(Clock::time_point now, Clock::duration idle);
  // The page went (loaded anew): what it left unfinished goes.
  void forget_all() {
    open_.clear();
    bytes_ = 0;
  }
  std::size_t open_messages() const { return open_.size(); }
  // What the unfinished messages hold, in all.
  std::size_t held_bytes() const { return bytes_; }

 private:
  struct Partial {
    std::string text;
    std::size_t next = 0;      // the index expected next
    std::string failure;       // set once the message cannot be had any more
    Clock::time_point latest;  // when its last piece came
  };
  using Open = std::map<std::string, Partial>;
  void erase(Open::iterator it);
  // Makes room for `more` bytes by dropping unfinished messages other than `keep`, the oldest first.
  void make_room(std::size_t more, const Open::iterator& keep);

  std::size_t max_bytes_;
  std::size_t max_open_;
  std::size_t bytes_ = 0;
  Open open_;
};

// Keeps the program's large answers until the page has taken their pieces. One thread only.
class AnswerPieces {
 public:
  static constexpr std::size_t kPieceBytes = 64 * 1024;

  // Where `text` (valid UTF-8) is cut into pieces of at most `piece_bytes`: the end of each piece,
  // never inside a character. Empty when it fits one piece.
  static std::vector<std::size_t> cut(std::string_view text, std::size_t piece_bytes = kPieceBytes);

  // The answers waiting to be taken hold at most `max_bytes` in all (one alone may be larger).
  explicit AnswerPieces(std::size_t max_bytes = kMaxBytes) : max_bytes_(max_bytes) {}
  static constexpr std::size_t kMaxBytes = std::size_t{1} << 30;

  // Keeps `text`, cut at `ends` (from cut()); the id the page takes its pieces by. An answer the
  // page is taking is never dropped for a newer one: when the answers waiting already hold the
  // bound, the new one is refused, in words that say why.
  std::expected<std::uint64_t, std::string> keep(std::string text, std::vector<std::size_t> ends);
  // Piece `index` of answer `id`; taking the last one forgets the answer.
  std::expected<std::string, std::string> take(std::uint64_t id, std::size_t index);
  void forget_all();
  std::size_t kept() const { return kept_.size(); }

 private:
  struct Kept {
    std::string text;
    std::vector<std::size_t> ends;
  };
  std::size_t max_bytes_;
  std::size_t bytes_ = 0;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Kept> kept_;
};

}  // namespace brelm::desktop_client::shell
