#pragma once
// An outside program's output stream on its way to the log: read line by line, every line masked
// as a whole, however long it is, so that no secret is ever split between two pieces that are
// masked apart.
#include <platform/cancellation.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace brelm::shared_types {

struct MaskedLineOptions {
  // The longest text handed on at once; a longer (masked) line goes on in pieces of this size.
  std::size_t max_line = 64 * 1024;
  // Secrets the program was given, masked wherever they stand (mask_line).
  std::vector<std::string> secrets;
  // Asked before each line (or piece of a long one): when it answers false, the text is neither
  // masked nor handed on, only its size given to on_skipped. Masking what no one will read costs
  // a flooding program's reader its CPU for nothing.
  std::function<bool()> wanted;
  std::function<void(std::size_t bytes)> on_skipped;
  // Told where each line ends (platform::LineReaderOptions::on_line_end), with the bytes of it the
  // reader dropped.
  std::function<void(std::size_t dropped)> on_line_end;
  std::function<void()> on_cancelled;
  std::function<void(const boost::system::error_code&)> on_error;
};

// Reads `stream` with platform::read_lines and hands on every line decoded leniently and masked
// (mask_line), a trailing "\r" kept. A line longer than `max_line` is cut only where
// safe_line_cut allows (its pieces wait for the rest of a secret, up to 16 pieces' worth), and
// what is handed on is split at character boundaries into pieces of at most `max_line` bytes.
boost::asio::awaitable<void> read_masked_lines(boost::asio::posix::stream_descriptor stream,
                                               platform::CancellationToken token,
                                               std::function<void(std::string_view masked)> on_line,
                                               MaskedLineOptions options = {});

// Calls `fn` with `text` in pieces of at most `max` bytes, each ending at a character boundary
// (a character longer than `max` goes whole).
void for_each_piece(std::string_view text, std::size_t max, const std::function<void(std::string_view)>& fn);

}  // namespace brelm::shared_types
