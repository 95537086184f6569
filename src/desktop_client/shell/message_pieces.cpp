#include <desktop_client/shell/message_pieces.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace brelm::desktop_client::shell {

std::optional<std::expected<std::string, std::string>> PieceJoiner::add(const std::string& id, std::size_t index,
                                                                         std::string_view part, bool last) {
  auto it = open_.find(id);
  if (it == open_.end()) {
    if (open_.size() >= max_open_) {
      open_.erase(std::ranges::min_element(open_, {}, [](const auto& e) { return e.second.began; }));
    }
    Partial fresh;
    fresh.began = ++counter_;
    it = open_.emplace(id, std::move(fresh)).first;
  }
  Partial& p = it->second;
  if (p.failure.empty()) {
    if (index != p.next) {
      p.failure = fmt::format("message pieces missing: piece {} came where {} was due", index, p.next);
    } else if (p.text.size() + part.size() > max_bytes_) {
      p.failure = fmt::format("message too large: more than {} bytes", max_bytes_);
    } else {
      p.text.append(part);
      ++p.next;
    }
    if (!p.failure.empty()) p.text = std::string();  // what was joined goes at once
  }
  if (!last) return std::nullopt;
  Partial done = std::move(p);
  open_.erase(it);
  if (!done.failure.empty()) return std::expected<std::string, std::string>(std::unexpected(std::move(done.failure)));
  return std::expected<std::string, std::string>(std::move(done.text));
}

std::vector<std::size_t> AnswerPieces::cut(std::string_view text, std::size_t piece_bytes) {
  std::vector<std::size_t> ends;
  if (text.size() <= piece_bytes || piece_bytes < 4) return ends;
  std::size_t at = 0;
  while (text.size() - at > piece_bytes) {
    std::size_t end = at + piece_bytes;
    // Back off continuation bytes (10xxxxxx): the cut falls before a character's first byte.
    while (end > at + 1 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    ends.push_back(end);
    at = end;
  }
  ends.push_back(text.size());
  return ends;
}

std::uint64_t AnswerPieces::keep(std::string text, std::vector<std::size_t> ends) {
  if (ends.empty()) ends.push_back(text.size());
  bytes_ += text.size();
  const std::uint64_t id = next_id_++;
  kept_.emplace(id, Kept{std::move(text), std::move(ends)});
  // An answer the page never took (the page went) must not stay for good.
  while (kept_.size() > 1 && (kept_.size() > max_kept_ || bytes_ > max_bytes_)) {
    bytes_ -= kept_.begin()->second.text.size();
    kept_.erase(kept_.begin());
  }
  return id;
}

std::expected<std::string, std::string> AnswerPieces::take(std::uint64_t id, std::size_t index) {
  auto it = kept_.find(id);
  if (it == kept_.end()) return std::unexpected(fmt::format("no answer {} is waiting", id));
  const Kept& k = it->second;
  if (index >= k.ends.size()) return std::unexpected(fmt::format("answer {} has no piece {}", id, index));
  const std::size_t begin = index == 0 ? 0 : k.ends[index - 1];
  std::string piece = k.text.substr(begin, k.ends[index] - begin);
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
