#include <desktop_client/shell/message_pieces.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using brelm::desktop_client::shell::AnswerPieces;
using brelm::desktop_client::shell::PieceJoiner;

// Pieces of one message are joined in order; a missing or repeated piece, or a message over the
// bound, is refused at its last piece, and nothing of it is kept.
TEST(PieceJoiner, JoinsInOrderAndRefusesWhatCannotBeWhole) {
  PieceJoiner joiner(10);
  EXPECT_FALSE(joiner.add("a", 0, "abc", false));
  EXPECT_FALSE(joiner.add("b", 0, "xy", false));  // another message between the pieces
  EXPECT_FALSE(joiner.add("a", 1, "def", false));
  auto a = joiner.add("a", 2, "g", true);
  ASSERT_TRUE(a && *a);
  EXPECT_EQ(**a, "abcdefg");
  auto b = joiner.add("b", 1, "z", true);
  ASSERT_TRUE(b && *b);
  EXPECT_EQ(**b, "xyz");
  EXPECT_EQ(joiner.open_messages(), 0u);

  struct Case {
    const char* name;
    std::vector<std::pair<std::size_t, std::string>> pieces;  // the last one is the last piece
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {"a piece missing", {{0, "ab"}, {2, "cd"}}, "message pieces missing"},
           {"a piece twice", {{0, "ab"}, {0, "ab"}, {1, "c"}}, "message pieces missing"},
           {"the first piece missing", {{1, "ab"}}, "message pieces missing"},
           {"over the bound", {{0, "123456"}, {1, "78901"}}, "message too large"},
       }) {
    SCOPED_TRACE(c.name);
    for (std::size_t i = 0; i + 1 < c.pieces.size(); ++i) {
      EXPECT_FALSE(joiner.add(c.name, c.pieces[i].first, c.pieces[i].second, false));
    }
    auto whole = joiner.add(c.name, c.pieces.back().first, c.pieces.back().second, true);
    ASSERT_TRUE(whole);
    ASSERT_FALSE(*whole);
    EXPECT_TRUE(whole->error().starts_with(c.error)) << whole->error();
    EXPECT_EQ(joiner.open_messages(), 0u);
  }
}

// A page that went leaves no pieces behind for good: at most a few unfinished messages are kept,
// and a new page forgets them all.
TEST(PieceJoiner, UnfinishedMessagesAreBounded) {
  PieceJoiner joiner(1000, 3);
  for (int i = 0; i < 10; ++i) joiner.add("m" + std::to_string(i), 0, "x", false);
  EXPECT_EQ(joiner.open_messages(), 3u);
  auto oldest = joiner.add("m0", 1, "y", true);  // dropped: its first piece is gone
  ASSERT_TRUE(oldest);
  EXPECT_FALSE(*oldest);
  auto newest = joiner.add("m9", 1, "y", true);
  ASSERT_TRUE(newest && *newest);
  EXPECT_EQ(**newest, "xy");
  joiner.forget_all();
  EXPECT_EQ(joiner.open_messages(), 0u);
}

// An answer is cut into pieces of at most the piece size, never inside a character, and taken
// whole again; each piece alone is valid UTF-8.
TEST(AnswerPieces, CutsAtCharacterBoundariesAndGivesBackTheWhole) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "a中文😀";  // 1, 3, 3 and 4 bytes
  for (std::size_t size : {4u, 5u, 7u, 64u, 1000u}) {
    SCOPED_TRACE(size);
    const auto ends = AnswerPieces::cut(text, size);
    ASSERT_FALSE(ends.empty());
    EXPECT_EQ(ends.back(), text.size());
    AnswerPieces pieces;
    const auto id = pieces.keep(text, ends).value();
    std::string joined;
    for (std::size_t i = 0; i < ends.size(); ++i) {
      auto piece = pieces.take(id, i);
      ASSERT_TRUE(piece) << piece.error();
      ASSERT_LE(piece->size(), size);
      ASSERT_FALSE(piece->empty());
      // Starts with a character's first byte and ends with a whole character.
      ASSERT_NE(static_cast<unsigned char>(piece->front()) & 0xC0, 0x80);
      joined += *piece;
    }
    EXPECT_EQ(joined, text);
    EXPECT_EQ(pieces.kept(), 0u);  // taking the last piece lets it go
    EXPECT_FALSE(pieces.take(id, 0));
  }
  EXPECT_TRUE(AnswerPieces::cut("short", 64).empty());
}

// The answers waiting to be taken are bounded by their bytes, and never by dropping one: an answer
// the page is taking stays until its last piece is taken, however many come after it; a new one
// that would cross the bound is refused in words, and once the earlier ones are taken a new one is
// kept again.
TEST(AnswerPieces, AnswersBeingTakenAreNeverDroppedAndNewOnesAreRefusedAtTheBound) {
  AnswerPieces pieces(100);
  std::vector<std::uint64_t> ids;
  for (char c = 'a'; c < 'a' + 10; ++c) ids.push_back(pieces.keep(std::string(10, c), {5, 10}).value());
  EXPECT_EQ(pieces.kept(), 10u);  // more than any count bound of old, all 100 bytes
  auto refused = pieces.keep(std::string(10, 'x'), {5, 10});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("the answer is not sent")) << refused.error();
  EXPECT_EQ(pieces.kept(), 10u);
  for (std::size_t i = 0; i < ids.size(); ++i) {  // every one of them is taken whole
    EXPECT_EQ(pieces.take(ids[i], 0).value(), std::string(5, static_cast<char>('a' + i)));
  }
  EXPECT_EQ(pieces.take(ids[0], 1).value(), "aaaaa");  // the first one is done: room for one more
  EXPECT_EQ(pieces.kept(), 9u);
  const auto next = pieces.keep(std::string(10, 'y'), {5, 10});
  ASSERT_TRUE(next) << next.error();
  for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_TRUE(pieces.take(ids[i], 1));
  EXPECT_TRUE(pieces.take(*next, 1));
  EXPECT_EQ(pieces.kept(), 0u);
  // Alone an answer may be larger than the bound (a value the store holds can be read back).
  const auto large = pieces.keep(std::string(200, 'd'), {100, 200});
  ASSERT_TRUE(large);
  EXPECT_FALSE(pieces.keep(std::string(10, 'e'), {5, 10}));
  pieces.forget_all();  // the page went
  EXPECT_EQ(pieces.kept(), 0u);
  EXPECT_TRUE(pieces.keep(std::string(10, 'e'), {5, 10}));
}

// Unfinished messages hold nothing for long: one without a new piece for the idle time goes, and
// all of them together never hold more than one message may; a message still growing is not the
// one dropped for room.
TEST(PieceJoiner, UnfinishedMessagesGoWhenIdleAndAreBoundedTogether) {
  using Clock = PieceJoiner::Clock;
  using namespace std::chrono_literals;
  const Clock::time_point t0{};
  {
    PieceJoiner joiner(1000);
    joiner.add("left", 0, std::string(100, 'l'), false, t0);
    joiner.add("sending", 0, std::string(100, 's'), false, t0 + 20s);
    EXPECT_EQ(joiner.drop_idle(t0 + 30s, 30s), 0u);
    EXPECT_EQ(joiner.drop_idle(t0 + 31s, 30s), 1u);
    EXPECT_EQ(joiner.open_messages(), 1u);
    EXPECT_EQ(joiner.held_bytes(), 100u);
    auto left = joiner.add("left", 1, "l", true, t0 + 32s);  // its first piece is gone
    ASSERT_TRUE(left);
    EXPECT_FALSE(*left);
    auto sending = joiner.add("sending", 1, "s", true, t0 + 32s);
    ASSERT_TRUE(sending && *sending);
    EXPECT_EQ(sending->value().size(), 101u);
    EXPECT_EQ(joiner.held_bytes(), 0u);
  }
  {
    PieceJoiner joiner(1000);
    for (const char* id : {"a", "b", "c"}) joiner.add(id, 0, std::string(400, 'x'), false, t0);
    EXPECT_LE(joiner.held_bytes(), 1000u);
    EXPECT_EQ(joiner.open_messages(), 2u);  // "a" went for "c"
    joiner.add("c", 1, std::string(500, 'x'), false, t0 + 1s);  // "b" goes for the growing "c"
    EXPECT_EQ(joiner.held_bytes(), 900u);
    auto c = joiner.add("c", 2, std::string(100, 'x'), true, t0 + 2s);
    ASSERT_TRUE(c && *c);
    EXPECT_EQ(c->value().size(), 1000u);
    EXPECT_EQ(joiner.open_messages(), 0u);
    EXPECT_EQ(joiner.held_bytes(), 0u);
  }
}

}  // namespace
