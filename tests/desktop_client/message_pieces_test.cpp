#include <desktop_client/shell/message_pieces.hpp>

#include <gtest/gtest.h>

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
    const auto id = pieces.keep(text, ends);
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

TEST(AnswerPieces, AnswersNeverTakenAreBounded) {
  AnswerPieces pieces(2, 100);
  const auto first = pieces.keep(std::string(10, 'a'), {5, 10});
  const auto second = pieces.keep(std::string(10, 'b'), {5, 10});
  const auto third = pieces.keep(std::string(10, 'c'), {5, 10});
  EXPECT_EQ(pieces.kept(), 2u);
  EXPECT_FALSE(pieces.take(first, 0));
  EXPECT_EQ(pieces.take(second, 1).value(), "bbbbb");
  EXPECT_EQ(pieces.take(third, 0).value(), "ccccc");
  pieces.keep(std::string(200, 'd'), {100, 200});  // over the bytes bound: alone it stays
  EXPECT_EQ(pieces.kept(), 1u);
  pieces.forget_all();
  EXPECT_EQ(pieces.kept(), 0u);
}

}  // namespace
