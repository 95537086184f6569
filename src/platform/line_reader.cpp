#include <platform/line_reader.hpp>

#include <platform/task_owner.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <utility>

namespace brelm::platform {

namespace asio = boost::asio;

namespace {

// Splits bytes into lines, whatever the sizes of the reads that bring them; keeps an unfinished
// line until its end or until it is cut.
class LineSplitter {
 public:
  LineSplitter(const LineFn& on_line, const LineReaderOptions& options)
      : on_line_(on_line),
        on_line_end_(options.on_line_end),
        cut_(options.cut),
        max_line_(std::max<std::size_t>(options.max_line, 1)),
        max_carry_(std::max(options.max_carry ? options.max_carry : 16 * max_line_, max_line_)),
        threshold_(max_line_) {}

  void take(std::string_view chunk) {
    while (!chunk.empty()) {
      const auto nl = chunk.find('\n');
      if (dropping_) {
        if (nl == std::string_view::npos) {
          dropped_ += chunk.size();
          return;
        }
        dropped_ += nl;
        chunk.remove_prefix(nl + 1);
        dropping_ = false;
        end_line();
        continue;
      }
      const std::size_t room = threshold_ > line_.size() ? threshold_ - line_.size() : 0;
      if (nl != std::string_view::npos && nl <= room) {
        line_.append(chunk.substr(0, nl));
        chunk.remove_prefix(nl + 1);
        on_line_(line_);
        line_.clear();
        threshold_ = max_line_;
        end_line();
        continue;
      }
      const std::size_t take = std::min(room, chunk.size());
      line_.append(chunk.substr(0, take));
      chunk.remove_prefix(take);
      if (line_.size() >= threshold_) cut_line();
    }
  }

  // The end of the stream: the unfinished line goes out as it is.
  void finish() {
    if (!line_.empty() && !dropping_) on_line_(line_);
    if (!line_.empty() || dropping_ || open_) end_line();
    line_.clear();
    dropping_ = false;
    threshold_ = max_line_;
  }

 private:
  void cut_line() {
    const bool at_max = line_.size() >= max_carry_;
    LineCut c = cut_ ? cut_(line_, at_max) : LineCut{max_line_, false};
    c.take = std::min(c.take, line_.size());
    if (c.take == 0 && !c.drop_rest && at_max) c.take = max_line_;
    if (c.take > 0) {
      on_line_(std::string_view(line_).substr(0, c.take));
      open_ = true;
    }
    line_.erase(0, c.take);
    if (c.drop_rest) {
      dropped_ += line_.size();
      line_.clear();
      dropping_ = true;
    }
    // Nothing taken: ask again once a good part of a piece more has come.
    threshold_ = c.take == 0 && !c.drop_rest ? std::min(line_.size() + max_line_ / 2, max_carry_) : max_line_;
  }

  void end_line() {
    const auto dropped = std::exchange(dropped_, 0);
    open_ = false;
    if (on_line_end_) on_line_end_(dropped);
  }

  const LineFn& on_line_;
  const std::function<void(std::size_t)>& on_line_end_;
  const std::function<LineCut(std::string_view, bool)>& cut_;
  std::size_t max_line_;
  std::size_t max_carry_;
  std::size_t threshold_;
  std::string line_;
  bool dropping_ = false;
  bool open_ = false;         // a piece of the current line was handed over
  std::size_t dropped_ = 0;   // bytes of the current line dropped so far
};

// What is already available, without waiting (at most 4 MiB), then the unfinished line.
void drain_available(asio::posix::stream_descriptor& stream, std::array<char, 8192>& buf, LineSplitter& lines) {
  boost::system::error_code ec;
  stream.non_blocking(true, ec);
  if (ec) return;
  for (std::size_t total = 0; total < 4 * 1024 * 1024;) {
    auto n = stream.read_some(asio::buffer(buf), ec);
    if (ec || n == 0) break;
    lines.take(std::string_view(buf.data(), n));
    total += n;
  }
  lines.finish();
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
  LineSplitter lines(on_line, options);
  for (;;) {
    if (token.is_cancelled()) {
      drain_available(*stream, buf, lines);
      if (options.on_cancelled) options.on_cancelled();
      co_return;
    }
    auto [ec, n] = co_await stream->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (n > 0) lines.take(std::string_view(buf.data(), n));
    if (!ec) continue;
    if (ec == asio::error::operation_aborted && token.is_cancelled()) continue;  // ends above
    lines.finish();  // a last line without a line end
    if (ec != asio::error::eof && options.on_error) options.on_error(ec);
    co_return;
  }
}

}  // namespace

asio::awaitable<void> read_lines(asio::posix::stream_descriptor stream, CancellationToken token, LineFn on_line,
                                 LineReaderOptions options) {
  // Reads run on a strand; the token cancels the read in progress from there. The read has a
  // token of its own, so that whoever ends this coroutine ends the read as well.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto own = token.child_token();
  auto task = spawn_task(strand, read_on(strand, std::move(stream), own, std::move(on_line), std::move(options)));
  try {
    co_await task.join();
  } catch (const boost::system::system_error&) {
    // The owner is ending the reading (a stop, the program's end): a child that escaped the stop
    // may keep the stream open, and that is no failure of the reading.
    own.cancel();
  }
}

}  // namespace brelm::platform
