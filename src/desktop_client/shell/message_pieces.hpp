#pragma once
// Large page messages travel in pieces, both ways, so that the window's thread never converts or
// copies one whole (WebKit's receipt of a 60 MB message and its conversion held the window for
// seconds). The page's bridge (assets/bridge.js) sends a message of 64 Ki characters or more as
// pieces {piece: id, index: i, part: text, last: bool}, one after the other; the program joins them
// off the window's thread (PieceJoiner, on the store calls' queue). An answer of more than 64 KiB
// goes back as a handle {large: id, pieces: n}; the page takes its pieces one by one
// ({take: id, index: i}), each cut at a character's boundary (AnswerPieces, on the window's thread).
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
  // A joined message larger than `max_bytes` is refused; at most `max_open` messages are joined at
  // once (a page that left pieces behind loses its oldest).
  explicit PieceJoiner(std::size_t max_bytes, std::size_t max_open = 8) : max_bytes_(max_bytes), max_open_(max_open) {}

  // Adds piece `index` of message `id`. Nothing until the last piece; then the whole message, or
  // why it cannot be had (a piece missing or out of order, too large), and the message is
  // forgotten.
  std::optional<std::expected<std::string, std::string>> add(const std::string& id, std::size_t index,
                                                             std::string_view part, bool last);
  // The page went (loaded anew): what it left unfinished goes.
  void forget_all() { open_.clear(); }
  std::size_t open_messages() const { return open_.size(); }

 private:
  struct Partial {
    std::string text;
    std::size_t next = 0;     // the index expected next
    std::string failure;      // set once the message cannot be had any more
    std::uint64_t began = 0;  // for dropping the oldest
  };
  std::size_t max_bytes_;
  std::size_t max_open_;
  std::uint64_t counter_ = 0;
  std::map<std::string, Partial> open_;
};

// Keeps the program's large answers until the page has taken their pieces. One thread only.
class AnswerPieces {
 public:
  static constexpr std::size_t kPieceBytes = 64 * 1024;

  // Where `text` (valid UTF-8) is cut into pieces of at most `piece_bytes`: the end of each piece,
  // never inside a character. Empty when it fits one piece.
  static std::vector<std::size_t> cut(std::string_view text, std::size_t piece_bytes = kPieceBytes);

  // At most `max_kept` answers or `max_bytes` in all wait to be taken; beyond, the oldest go.
  explicit AnswerPieces(std::size_t max_kept = 16, std::size_t max_bytes = std::size_t{1} << 30)
      : max_kept_(max_kept), max_bytes_(max_bytes) {}

  // Keeps `text`, cut at `ends` (from cut()); the id the page takes its pieces by.
  std::uint64_t keep(std::string text, std::vector<std::size_t> ends);
  // Piece `index` of answer `id`; taking the last one forgets the answer.
  std::expected<std::string, std::string> take(std::uint64_t id, std::size_t index);
  void forget_all();
  std::size_t kept() const { return kept_.size(); }

 private:
  struct Kept {
    std::string text;
    std::vector<std::size_t> ends;
  };
  std::size_t max_kept_;
  std::size_t max_bytes_;
  std::size_t bytes_ = 0;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Kept> kept_;  // ids grow: the first is the oldest
};

}  // namespace brelm::desktop_client::shell
