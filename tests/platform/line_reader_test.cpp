// Lines of a child's output, split whatever the sizes of the reads that bring them.
#include <platform/line_reader.hpp>
#include <platform/task_owner.hpp>

#include "../support/log_capture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <csignal>
#include <chrono>

#include <fcntl.h>
#include <unistd.h>

namespace {

namespace asio = boost::asio;
using brelm::platform::CancellationToken;
using brelm::platform::LineCut;
using brelm::platform::LineReaderOptions;
using brelm::platform::read_lines;

// Everything written to a pipe in one go, read back with pieces of at most `max_line` bytes.
// With `ends`, the end of each line is in the list too, as "|" and the bytes dropped from it.
std::vector<std::string> lines_of(const std::string& bytes, LineReaderOptions options, bool ends = false) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fds[1]);
  asio::io_context io;
  std::vector<std::string> got;
  if (ends) options.on_line_end = [&got](std::size_t dropped) { got.push_back("|" + std::to_string(dropped)); };
  asio::co_spawn(io,
                 read_lines(asio::posix::stream_descriptor(io, fds[0]), CancellationToken(),
                            [&](std::string_view line) { got.emplace_back(line); }, options),
                 asio::detached);
  io.run();
  return got;
}

TEST(LineReader, LongLinesGoOutInPiecesOfExactlyTheBound) {
  struct Case {
    std::string bytes;
    std::size_t max_line;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"abc\ndef\n", 10, {"abc", "def"}},
      {"abcdefghijklmnopqrstuvw\nxy", 10, {"abcdefghij", "klmnopqrst", "uvw", "xy"}},
      {"0123456789\nab\n", 10, {"0123456789", "ab"}},
      {"01234567890\n", 10, {"0123456789", "0"}},
      // Bigger than one read: the pieces do not follow the reads' sizes.
      {std::string(20000, 'x') + "\n", 7000, {std::string(7000, 'x'), std::string(7000, 'x'), std::string(6000, 'x')}},
  };
  for (const auto& c : cases) {
    LineReaderOptions options;
    options.max_line = c.max_line;
    EXPECT_EQ(lines_of(c.bytes, options), c.want) << c.bytes.substr(0, 40) << " / " << c.max_line;
  }
}

// A reader that must keep some text together (a secret its masking has to see whole) says where a
// long line may be cut; the rest is carried into the next piece, a whole line goes whole, and the
// carry is bounded: the reader cuts itself at the bound, or drops the rest of the line.
TEST(LineReader, ACutHookCarriesTextIntoTheNextPieceWithinABound) {
  // Never cuts inside a run of 'S': hands on what comes before the run.
  auto before_run = [](std::string_view line, bool at_max) {
    const auto s = line.find('S');
    if (s == std::string_view::npos) return LineCut{line.size(), false};
    if (s > 0) return LineCut{s, false};
    const auto end = line.find_first_not_of('S');
    if (end != std::string_view::npos) return LineCut{end, false};
    return LineCut{0, at_max};  // a run longer than the carry: dropped with its line
  };
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"run straddles the bound", "abcdefgSSSSxyz\n", {"abcdefg", "SSSSxyz"}},
      {"no run: pieces of what the hook takes", "abcdefghijklm\n", {"abcdefghij", "klm"}},
      {"a whole line goes whole however long", "SSSSSSSSSSSSSSS\nab\n", {"SSSSSSSSSSSSSSS", "ab"}},
      {"a run past the carry bound is dropped to the line end", std::string(50, 'S') + "tail\nnext\n", {"next"}},
      {"a line without an end at the stream's end", "abSSSSSSSSSSSS", {"ab", "SSSSSSSSSSSS"}},
  };
  for (const auto& c : cases) {
    LineReaderOptions options;
    options.max_line = 10;
    options.max_carry = 40;
    options.cut = before_run;
    EXPECT_EQ(lines_of(c.bytes, options), c.want) << c.what;
  }
  // A hook that never takes anything: at the carry bound the reader cuts at the bound itself.
  LineReaderOptions stubborn;
  stubborn.max_line = 10;
  stubborn.max_carry = 30;
  stubborn.cut = [](std::string_view, bool) { return LineCut{}; };
  const auto got = lines_of(std::string(45, 'x') + "\n", stubborn);
  EXPECT_EQ(got, (std::vector<std::string>{std::string(10, 'x'), std::string(10, 'x'), std::string(25, 'x')}));
}

// A reader that keeps only a line's head learns where each line ends, after its last piece, and how
// much of it was dropped; a last line without a line end ends with the stream.
TEST(LineReader, TheEndOfEachLineIsToldWithWhatWasDropped) {
  auto drop_runs = [](std::string_view line, bool at_max) {
    const auto s = line.find('S');
    if (s == std::string_view::npos) return LineCut{line.size(), false};
    if (s > 0) return LineCut{s, false};
    return LineCut{0, at_max};
  };
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"whole lines", "ab\n\ncd\n", {"ab", "|0", "", "|0", "cd", "|0"}},
      {"a line in pieces", "abcdefghijklm\nx", {"abcdefghij", "klm", "|0", "x", "|0"}},
      {"a line cut exactly at the bound, then its end", "abcdefghij\n", {"abcdefghij", "|0"}},
      {"a line whose rest is dropped", "ab" + std::string(50, 'S') + "tail\nnext\n", {"ab", "|54", "next", "|0"}},
      {"dropped to the stream's end", "ab" + std::string(50, 'S'), {"ab", "|50"}},
  };
  for (const auto& c : cases) {
    LineReaderOptions options;
    options.max_line = 10;
    options.max_carry = 40;
    options.cut = drop_runs;
    EXPECT_EQ(lines_of(c.bytes, options, true), c.want) << c.what;
  }
}

// A child that escaped a stop can keep its output open: when the readers' owner then ends the
// reading, the reading ends normally (no error line), and it stops reading the stream.
TEST(LineReader, AnOwnerEndingTheReadingIsNoFailure) {
  std::signal(SIGPIPE, SIG_IGN);
  brelm::test::LogCapture log;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  asio::io_context io;
  std::vector<std::string> got;
  {
    brelm::platform::TaskOwner owner(io.get_executor(), "service output");
    owner.spawn(read_lines(asio::posix::stream_descriptor(io, fds[0]), CancellationToken(),
                           [&](std::string_view line) { got.emplace_back(line); }));
    ASSERT_EQ(::write(fds[1], "before\n", 7), 7);
    io.run_for(std::chrono::milliseconds(200));
    owner.cancel_all();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto next = co_await owner.join_next(std::chrono::seconds(60));
          EXPECT_EQ(next.outcome, brelm::platform::TaskOwner::Outcome::Finished) << next.error;
        },
        asio::detached);
    io.run_for(std::chrono::seconds(5));
  }
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(got, (std::vector<std::string>{"before"}));
  EXPECT_EQ(log.count("异常结束"), 0u) << log.text();
  // Nothing reads the stream any more: its reading end is closed.
  EXPECT_EQ(::write(fds[1], "after\n", 6), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);
}

}  // namespace
