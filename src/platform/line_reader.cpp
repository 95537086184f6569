#include <platform/line_reader.hpp>

#include <platform/task_owner.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <string>

namespace brelm::platform {

namespace asio = boost::asio;

namespace {

// Splits bytes into lines; keeps an unfinished line in `line`. A line longer than `max_line` goes
// out in pieces of exactly `max_line` bytes, whatever the sizes of the reads that brought it.
void take_bytes(std::string& line, std::string_view chunk, const LineFn& on_line, std::size_t max_line) {
  max_line = std::max<std::size_t>(max_line, 1);
  while (!chunk.empty()) {
    const std::size_t room = max_line - line.size();
    const auto nl = chunk.find('\n');
    if (nl != std::string_view::npos && nl <= room) {
      line.append(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      on_line(line);
      line.clear();
      continue;
    }
    const std::size_t take = std::min(room, chunk.size());
    line.append(chunk.substr(0, take));
    chunk.remove_prefix(take);
    if (line.size() >= max_line) {
      on_line(line);
      line.clear();
    }
  }
}

// What is already available, without waiting (at most 4 MiB), then the unfinished line.
void drain_available(asio::posix::stream_descriptor& stream, std::array<char, 8192>& buf, std::string& line,
                     const LineFn& on_line, std::size_t max_line) {
  boost::system::error_code ec;
  stream.non_blocking(true, ec);
  if (ec) return;
  for (std::size_t total = 0; total < 4 * 1024 * 1024;) {
    auto n = stream.read_some(asio::buffer(buf), ec);
    if (ec || n == 0) break;
    take_bytes(line, std::string_view(buf.data(), n), on_line, max_line);
    total += n;
  }
  if (!line.empty()) on_line(line);
  line.clear();
}

asio::awaitable<void> read_on(asio::strand<asio::any_io_executor> on, asio::posix::stream_descriptor raw,
                              CancellationToken token, LineFn on_line, LineReaderOptions options) {
  auto stream = std::make_shared<asio::posix::stream_descriptor>(on, raw.release());
  auto registration = token.on_cancel([on, weak = std::weak_ptr(stream)] {
    asio::post(on, [weak] {
      if (auto s = weak.lock()) {
        boost::system::error_code ignored;
        s->cancel(ignored);
      }
    });
  });
  std::array<char, 8192> buf{};
  std::string line;
  for (;;) {
    if (token.is_cancelled()) {
      drain_available(*stream, buf, line, on_line, options.max_line);
      if (options.on_cancelled) options.on_cancelled();
      co_return;
    }
    auto [ec, n] = co_await stream->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (n > 0) take_bytes(line, std::string_view(buf.data(), n), on_line, options.max_line);
    if (!ec) continue;
    if (ec == asio::error::operation_aborted && token.is_cancelled()) continue;  // ends above
    if (!line.empty()) on_line(line);  // a last line without a line end
    if (ec != asio::error::eof && options.on_error) options.on_error(ec);
    co_return;
  }
}

}  // namespace

asio::awaitable<void> read_lines(asio::posix::stream_descriptor stream, CancellationToken token, LineFn on_line,
                                 LineReaderOptions options) {
  // Reads run on a strand; the token cancels the read in progress from there.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto task = spawn_task(strand, read_on(strand, std::move(stream), std::move(token), std::move(on_line),
                                         std::move(options)));
  co_await task.join();
}

}  // namespace brelm::platform
