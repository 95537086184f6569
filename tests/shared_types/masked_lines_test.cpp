// An outside program's lines on their way to the log: masked whole, however long, and cut for
// length only where no secret is split between two pieces.
#include <shared_types/masked_lines.hpp>
#include <shared_types/masking.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

namespace asio = boost::asio;
using namespace brelm::shared_types;

// The pieces read_masked_lines hands on for `bytes` written to a pipe.
std::vector<std::string> read_pieces(const std::string& bytes, MaskedLineOptions options) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // A writer of its own: the text may outgrow the pipe's buffer.
  std::thread writer([fd = fds[1], &bytes] {
    std::size_t at = 0;
    while (at < bytes.size()) {
      const auto n = ::write(fd, bytes.data() + at, bytes.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  asio::io_context io;
  std::vector<std::string> got;
  asio::co_spawn(io,
                 read_masked_lines(asio::posix::stream_descriptor(io, fds[0]), {},
                                   [&](std::string_view piece) { got.emplace_back(piece); }, std::move(options)),
                 asio::detached);
  io.run();
  writer.join();
  return got;
}

std::vector<std::string> masked_pieces(const std::string& bytes, std::size_t max_line,
                                       std::vector<std::string> secrets = {}) {
  MaskedLineOptions options;
  options.max_line = max_line;
  options.secrets = std::move(secrets);
  return read_pieces(bytes, std::move(options));
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p;
  return out;
}

// Wherever the bound falls in a secret (a field's value, a URL's user-info, a header, escaped
// JSON, a key the program gave the child), the pieces together are the whole line masked, and
// none is longer than the bound.
TEST(MaskedLines, ASecretAcrossTheLengthBoundIsMaskedAsInTheWholeLine) {
  constexpr std::size_t kMax = 64;
  struct Case {
    const char* what;
    std::string line;
    std::vector<std::string> secrets;
    std::string hidden;  // must never reach the log
  };
  const std::vector<Case> cases = {
      {"field value", std::string(50, 'x') + " token=SECRET0123456789abcdef tail", {}, "T0123456789abc"},
      {"url user-info", std::string(55, 'x') + " https://user:pa55w0rd99@host/x", {}, "pa55w0rd"},
      {"header", std::string(40, 'y') + " Authorization: Bearer abcdefghijklmnopqrstuvwxyz0123", {}, "ghijklmnopqrstuvw"},
      {"escaped json", std::string(45, 'z') + R"( {\"apiKey\":\"sk-0123456789abcdef\"})", {}, "0123456789abc"},
      {"key given to the child", std::string(58, 'k') + " zyxwvutsrqponm loaded", {"zyxwvutsrqponm"}, "vutsrq"},
      {"flag value", std::string(60, 'f') + " --password hunter2hunter2 --verbose", {}, "hunter2hunt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The bound falls at every place of the secret in turn.
    for (std::size_t shift = 0; shift < 24; ++shift) {
      const std::string line = std::string(shift, '.') + c.line;
      const auto pieces = masked_pieces(line + "\n", kMax, c.secrets);
      EXPECT_EQ(joined(pieces), mask_line(line, c.secrets)) << shift;
      for (const auto& p : pieces) {
        EXPECT_LE(p.size(), kMax);
        EXPECT_EQ(p.find(c.hidden), std::string::npos) << p;
      }
    }
  }
}

TEST(MaskedLines, LongLinesGoOnInPiecesAtCharacterBoundaries) {
  EXPECT_EQ(masked_pieces(std::string(300, 'x') + "\nab\n", 64),
            (std::vector<std::string>{std::string(64, 'x'), std::string(64, 'x'), std::string(64, 'x'),
                                      std::string(64, 'x'), std::string(44, 'x'), "ab"}));
  std::string chinese;
  for (int i = 0; i < 100; ++i) chinese += "中";
  const auto pieces = masked_pieces(chinese + "\n", 64);
  EXPECT_EQ(joined(pieces), chinese);
  for (const auto& p : pieces) EXPECT_EQ(p.size(), p == pieces.back() ? 300u % 63u : 63u);
}

// A secret value longer than the carry bound (sixteen pieces) is never handed on in part: the
// rest of its line is dropped, and the next line reads as ever.
TEST(MaskedLines, AnEndlessSecretValueIsDroppedWithTheRestOfItsLine) {
  const std::string line = "head token=" + std::string(2000, 'A') + " tail\nnext\n";
  const auto pieces = masked_pieces(line, 64);
  EXPECT_EQ(pieces, (std::vector<std::string>{"head ", "next"}));
}

// Once the reader wants no more, lines are only measured: nothing of them is handed on, and their
// sizes add up to what was written after the last wanted line.
TEST(MaskedLines, LinesNoLongerWantedAreOnlyMeasured) {
  const std::string rest = "token=SECRET0123456789 x\n" + std::string(300, 'y') + "\n\nlast";
  std::size_t asked = 0, skipped_bytes = 0, skipped = 0;
  MaskedLineOptions options;
  options.max_line = 64;
  options.wanted = [&] { return asked++ == 0; };  // the first line only
  options.on_skipped = [&](std::size_t n) {
    skipped_bytes += n;
    ++skipped;
  };
  EXPECT_EQ(read_pieces("first\n" + rest, std::move(options)), std::vector<std::string>{"first"});
  // Line ends are not counted; the long line went by in pieces of the bound.
  EXPECT_EQ(skipped_bytes, rest.size() - 3);
  EXPECT_EQ(skipped, 1u + 5u + 1u + 1u);
}

TEST(MaskedLines, SafeCutsStayOutsideSecretsAndWaitForWhatFollows) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t max;
    bool must;
    std::size_t take;
    bool drop;
  };
  const std::vector<Case> cases = {
      {"plain words", "aaaa bbbb cccc", 7, false, 5, false},
      {"value still open at the end", "ab token=abcdefgh", 12, false, 3, false},
      {"value ended", "ab token=abcdefgh ccc", 12, false, 3, false},
      {"a name alone at the end", "abc --password", 6, false, 4, false},
      {"url open", "u https://user:pw@ho", 10, false, 2, false},
      {"one long unit goes whole", "token=abcdefghijkl rest", 5, false, 18, false},
      {"an open word must be cut", std::string(40, 'w'), 10, true, 10, false},
      {"an open secret is dropped", "token=" + std::string(40, 'w'), 10, true, 0, true},
      {"nothing decided yet", "token=" + std::string(40, 'w'), 10, false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto cut = safe_line_cut(c.text, c.max, c.must);
    EXPECT_EQ(cut.take, c.take);
    EXPECT_EQ(cut.drop_rest, c.drop);
  }
  // A known secret, also one the end of the text cuts short, is never cut.
  EXPECT_EQ(safe_line_cut("ab zyxwvuts cd", 6, false, {"zyxwvuts"}).take, 3u);
  EXPECT_EQ(safe_line_cut("ab cd zyxw", 8, false, {"zyxwvuts"}).take, 6u);
}

}  // namespace
