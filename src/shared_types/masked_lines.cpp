/*
 * Passes an outside program's output to a line callback with secrets masked. read_masked_lines
 * sets up platform::read_lines with two lambdas that share one copy of the secrets. The cut lambda
 * tells the reader how much of an overlong line it may take, using safe_line_cut so that no known
 * secret is split. The line lambda decodes and masks each line, then hands it on through
 * for_each_piece in pieces of at most max_line bytes.
 */
#include <shared_types/masked_lines.hpp>

#include <platform/line_reader.hpp>
#include <platform/text.hpp>
#include <shared_types/masking.hpp>

#include <algorithm>
#include <memory>
#include <utility>

namespace brelm::shared_types {

void for_each_piece(std::string_view text, std::size_t max, const std::function<void(std::string_view)>& fn) {
  // A max of zero is raised to 1 so that the loop always makes progress.
  max = std::max<std::size_t>(max, 1);
  while (text.size() > max) {
    std::size_t cut = max;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    if (cut == 0) {  // one character longer than a piece
      cut = 1;
      while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
    }
    // The cut steps back over continuation bytes. With max 4 and "ab€" (the euro sign is three
    // bytes), byte 4 is a continuation byte, so the first piece is "ab" and "€" goes whole next.
    fn(text.substr(0, cut));
    text.remove_prefix(cut);
  }
  if (!text.empty()) fn(text);
}

boost::asio::awaitable<void> read_masked_lines(boost::asio::posix::stream_descriptor stream,
                                               platform::CancellationToken token,
                                               std::function<void(std::string_view masked)> on_line,
                                               MaskedLineOptions options) {
  // Shared so that both lambdas read one vector after options has been moved from.
  auto secrets = std::make_shared<const std::vector<std::string>>(std::move(options.secrets));
  const std::size_t max_line = std::max<std::size_t>(options.max_line, 1);
  platform::LineReaderOptions reader;
  reader.max_line = max_line;
  reader.on_cancelled = std::move(options.on_cancelled);
  reader.on_error = std::move(options.on_error);
  reader.on_line_end = std::move(options.on_line_end);
  auto wanted = std::move(options.wanted);
  reader.cut = [secrets, max_line, wanted](std::string_view line, bool at_max) {
    // When no one wants the line, the reader takes a full max_line at once without a scan, since
    // nothing of it will be masked.
    if (wanted && !wanted()) return platform::LineCut{max_line, false};  // no secret to keep whole
    const auto cut = safe_line_cut(line, max_line, at_max, *secrets);
    return platform::LineCut{cut.take, cut.drop_rest};
  };
  // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
  platform::LineFn masked = [secrets, max_line, on_line = std::move(on_line), wanted,
                             on_skipped = std::move(options.on_skipped)](std::string_view raw) {
    // A skipped line is reported by its raw byte count only.
    if (wanted && !wanted()) {
      if (on_skipped) on_skipped(raw.size());
      return;
    }
    // The whole line is masked before it is split, so masking never sees a secret cut in two; the
    // pieces come from the masked text, which can differ in length from the raw line.
    const std::string text = mask_line(platform::decode_utf8_lossy(raw), *secrets);
    for_each_piece(text, max_line, on_line);
  };
  co_await platform::read_lines(std::move(stream), std::move(token), std::move(masked), std::move(reader));
}

}  // namespace brelm::shared_types
