// Lines of a child's output, split whatever the sizes of the reads that bring them.
#include <platform/line_reader.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace asio = boost::asio;
using brelm::platform::CancellationToken;
using brelm::platform::LineReaderOptions;
using brelm::platform::read_lines;

// Everything written to a pipe in one go, read back with pieces of at most `max_line` bytes.
std::vector<std::string> lines_of(const std::string& bytes, std::size_t max_line) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fds[1]);
  asio::io_context io;
  std::vector<std::string> got;
  LineReaderOptions options;
  options.max_line = max_line;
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
    EXPECT_EQ(lines_of(c.bytes, c.max_line), c.want) << c.bytes.substr(0, 40) << " / " << c.max_line;
  }
}

}  // namespace
