/*
 * Joins page messages that arrive in pieces and keeps large answers until the page fetches them
 * piece by piece. PieceJoiner keeps each unfinished message by id with the index due next, holding
 * its total bytes and its count of open messages under bounds by dropping the least recently
 * updated ones. AnswerPieces keeps each cut answer under a fresh id and forgets it once its last
 * piece is taken.
 */
#include <desktop_client/shell/message_pieces.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace brelm::desktop_client::shell {

std::optional<std::expected<std::string, std::string>> PieceJoiner::add(const std::string& id, std::size_t index,
                                                                         std::string_view part, bool last,
                                                                         Clock::time_point now) {
  auto it = open_.find(id);
  if (it == open_.end()) {
    // A new id beyond max_open evicts the message whose latest piece is oldest.
    if (open_.size() >= max_open_) {
      erase(std::ranges::min_element(open_, {}, [](const auto& e) { return e.second.latest; }));
    }
    it = open_.emplace(id, Partial{}).first;
  }
  Partial& p = it->second;
  p.latest = now;
  // Once a message has failed, later pieces are ignored but still refresh its time, so it lives
  // until its last piece reports the failure.
  if (p.failure.empty()) {
    // With piece 2 due, piece 3 fails as "piece 3 came where 2 was due".
    if (index != p.next) {
      p.failure = fmt::format("message pieces missing: piece {} came where {} was due", index, p.next);
    } else if (p.text.size() + part.size() > max_bytes_) {
      p.failure = fmt::format("message too large: more than {} bytes", max_bytes_);
    } else {
      // Other messages are dropped before appending, so the total held stays within max_bytes.
      make_room(part.size(), it);
      p.text.append(part);
      bytes_ += part.size();
      ++p.next;
    }
    // Freeing the text at once releases its bytes now rather than at the last piece.
    if (!p.failure.empty()) {  // what was joined goes at once
      bytes_ -= p.text.size();
      p.text = std::string();
    }
  }
  if (!last) return std::nullopt;
  // The entry is moved out before erasing so its text or failure can be returned.
  Partial done = std::move(p);
  bytes_ -= done.text.size();
  open_.erase(it);
  if (!done.failure.empty()) return std::expected<std::string, std::string>(std::unexpected(std::move(done.failure)));
  return std::expected<std::string, std::string>(std::move(done.text));
}

std::size_t PieceJoiner::drop_idle(Clock::time_point now, Clock::duration idle) {
  std::size_t dropped = 0;
  for (auto it = open_.begin(); it != open_.end();) {
    // Strictly longer than `idle`: a message exactly `idle` old stays.
    if (now - it->second.latest > idle) {
      // Post-increment moves on before the map erases the node, keeping the loop's iterator valid.
      erase(it++);
      ++dropped;
    } else {
      ++it;
    }
  }
  return dropped;
}

void PieceJoiner::erase(Open::iterator it) {
  bytes_ -= it->second.text.size();
  open_.erase(it);
}

void PieceJoiner::make_room(std::size_t more, const Open::iterator& keep) {
  // Since add checked this message's own size, dropping every other message always suffices.
  while (bytes_ + more > max_bytes_) {
    auto oldest = open_.end();
    for (auto it = open_.begin(); it != open_.end(); ++it) {
      if (it != keep && (oldest == open_.end() || it->second.latest < oldest->second.latest)) oldest = it;
    }
    if (oldest == open_.end()) return;  // only `keep` holds anything: its own bound applies
    erase(oldest);
  }
}

std::vector<std::size_t> AnswerPieces::cut(std::string_view text, std::size_t piece_bytes) {
  std::vector<std::size_t> ends;
  // A UTF-8 character takes up to four bytes, so smaller pieces could not always end at a
  // character boundary.
  if (text.size() <= piece_bytes || piece_bytes < 4) return ends;
  std::size_t at = 0;
  while (text.size() - at > piece_bytes) {
    std::size_t end = at + piece_bytes;
    // Back off continuation bytes (10xxxxxx): the cut falls before a character's first byte.
    while (end > at + 1 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    // For an 8-byte "abc" + "é" + "xyz" cut at 4, the first end backs off from 4 to 3, giving ends
    // {3, 7, 8}: "abc", "éxy", "z".
    ends.push_back(end);
    at = end;
  }
  ends.push_back(text.size());
  return ends;
}

std::expected<std::uint64_t, std::string> AnswerPieces::keep(std::string text, std::vector<std::size_t> ends) {
  // Only refused when other answers are waiting, so a lone answer above the bound is still kept;
  // the MiB figures are rounded down.
  if (!kept_.empty() && bytes_ + text.size() > max_bytes_) {
    return std::unexpected(fmt::format(
        "the answer is not sent: {} MiB of earlier large answers are still being taken (at most {} MiB at once); "
        "try again once they are",
        bytes_ >> 20, max_bytes_ >> 20));
  }
  // An answer that fits one piece gets a single end at its size.
  if (ends.empty()) ends.push_back(text.size());
  bytes_ += text.size();
  // Ids start at 1 and forget_all does not reset them, so an id is never reused.
  const std::uint64_t id = next_id_++;
  kept_.emplace(id, Kept{std::move(text), std::move(ends)});
  return id;
}

std::expected<std::string, std::string> AnswerPieces::take(std::uint64_t id, std::size_t index) {
  auto it = kept_.find(id);
  if (it == kept_.end()) return std::unexpected(fmt::format("no answer {} is waiting", id));
  const Kept& k = it->second;
  if (index >= k.ends.size()) return std::unexpected(fmt::format("answer {} has no piece {}", id, index));
  const std::size_t begin = index == 0 ? 0 : k.ends[index - 1];
  std::string piece = k.text.substr(begin, k.ends[index] - begin);
  // Pieces can be taken in any order and again, but taking the last forgets the answer, so any
  // piece asked for after it finds no answer.
  if (index + 1 == k.ends.size()) {
    bytes_ -= k.text.size();
    kept_.erase(it);
  }
  return piece;
}

void AnswerPieces::forget_all() {
  kept_.clear();
  bytes_ = 0;
}

}  // namespace brelm::desktop_client::shell
