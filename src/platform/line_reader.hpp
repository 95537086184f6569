#pragma once
// Reads a child's output stream line by line (stderr of an agent or a service) until its end or a
// cancellation, handing every line to a callback. No line ever stops the reading.

#include <platform/cancellation.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <functional>
#include <string_view>

namespace brelm::platform {

using LineFn = std::function<void(std::string_view line)>;

// How a line longer than the bound is cut: the bytes handed over now, and whether the rest of the
// line, up to its line end, is dropped.
struct LineCut {
  std::size_t take = 0;
  bool drop_rest = false;
};

struct LineReaderOptions {
  // A longer line is handed over in pieces of this size.
  std::size_t max_line = 64 * 1024;
  // Where a longer line is cut instead (a reader that must keep some text together, such as a
  // secret its masking has to see whole): given the line so far, at least max_line bytes, and
  // whether it has grown to max_carry, the bytes to hand over now; the rest is carried into the
  // next piece of the same line. Taking nothing waits for more of the line, up to max_carry, where
  // the reader cuts at max_line itself unless the rest is dropped. A whole line, however long it
  // has grown, is handed over whole.
  std::function<LineCut(std::string_view line, bool at_max_carry)> cut;
  // 0: 16 times max_line.
  std::size_t max_carry = 0;
  // Told after the last piece of each line was handed over (a line handed over whole too), or once
  // the rest of a line cut with drop_rest has passed, with how many bytes of it were dropped. A
  // reader that logs a line's head and says how much was left out learns here where a line ends.
  std::function<void(std::size_t dropped)> on_line_end;
  // Called once when the token is cancelled, after what was already available was read.
  std::function<void()> on_cancelled;
  // Called with a read error other than the end of the stream.
  std::function<void(const boost::system::error_code&)> on_error;
};

// Lines are handed over without their "\n" (a "\r" before it stays); a last line without a line
// end is handed over at the end of the stream. Reads run on a strand of their own; cancelling
// `token`, or the awaiting coroutine itself (its owner ending it), cancels the read in progress,
// then drains what is available without waiting; either way the reading ends normally.
boost::asio::awaitable<void> read_lines(boost::asio::posix::stream_descriptor stream, CancellationToken token,
                                        LineFn on_line, LineReaderOptions options = {});

}  // namespace brelm::platform
