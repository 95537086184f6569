#pragma once
// Turns a chat request's attachments (text, image, audio, document; from a project file, inline
// Base64 or a URL) into protocol content blocks. An attachment that cannot be converted is logged
// and left out; the conversion as a whole never fails.
#include <shared_types/acp_types.hpp>
#include <agent_runner/download_threads.hpp>
#include <platform/blocking_pool.hpp>
#include <platform/http_client.hpp>
#include <shared_types/attachment.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelm::agent_runner {

// Bounds of one chat's attachments: each download's (connect and total time, size cap, low-speed
// limit; the size cap also bounds a project file), and those of the chat's attachments together.
struct AttachmentFetchLimits : platform::HttpFetchLimits {
  AttachmentFetchLimits() {
    // A server that trickles (a byte every few seconds) ends the download long before its total
    // time limit.
    low_speed_bytes_per_second = 1024;
    low_speed_time = std::chrono::seconds(20);
  }
  // The bytes the chat's content blocks may hold together, counted as the agent gets them (their
  // JSON text, escapes included), and how many attachments one chat may have: a request costs at
  // most this, however often it names one large file.
  std::size_t max_total_bytes = 64 * 1024 * 1024;
  std::size_t max_count = 100;
  // All of the chat's downloads together, from the start of its first.
  std::chrono::milliseconds chat_fetch_time{std::chrono::seconds(120)};
};

// The attachment fields the builder reads, independent of how the request record holds them.
struct AttachmentView {
  enum class Kind { Text, Image, Audio, Document };
  enum class Source { FilePath, Base64, Url };
  Kind kind = Kind::Text;
  std::string id;
  Source source = Source::FilePath;
  std::string source_value;  // the path, the Base64 data or the URL
  std::string mime_type;     // empty for Text
  std::optional<std::string> filename;
  std::optional<std::string> description;
  std::optional<std::uint64_t> size;
};

AttachmentView view_of(const shared_types::Attachment& a);

// A block, nullopt when not loaded (already logged why), or an error text.
using ConvertOutcome = std::expected<std::optional<shared_types::acp::ContentBlock>, std::string>;

// One attachment as a block; the program converts a chat's attachments together (below), the
// tests one at a time through this.
// File reads run on `pool`; a download runs on a download thread, never on `pool` (a slow server
// must not hold other chats' blocking work), and gives up when `pool` stops. A project file is
// opened without waiting and read only when it is a regular file of at most `limits.max_bytes`,
// the size cap of a download as well.
boost::asio::awaitable<ConvertOutcome> convert_attachment(AttachmentView attachment,
                                                          std::filesystem::path project_path,
                                                          platform::BlockingPool& pool, DownloadThreads& threads,
                                                          AttachmentFetchLimits limits = {});

// Blocks in attachment order, less the skipped ones. The chat's downloads run one after the other
// on the runner's download `threads` (waiting their turn when all are busy); attachments beyond the
// chat's bounds (count, bytes together, download time together, counted from its first download's
// start, the wait for a thread included) are left out with a warning each, and so is a download
// that cannot start.
boost::asio::awaitable<std::vector<shared_types::acp::ContentBlock>> build_content_blocks(
    std::vector<shared_types::Attachment> attachments, std::filesystem::path project_path,
    platform::BlockingPool& pool, DownloadThreads& threads, AttachmentFetchLimits limits = {});
boost::asio::awaitable<std::vector<shared_types::acp::ContentBlock>> build_content_blocks(
    std::vector<AttachmentView> attachments, std::filesystem::path project_path,
    platform::BlockingPool& pool, DownloadThreads& threads, AttachmentFetchLimits limits = {});

// The bytes of `value` as the JSON writer sends it (compact, escapes included).
std::size_t json_text_bytes(const shared_types::acp::Json& value);

// Helpers, exposed for their own tests.
// Decodes a fetched body by the charset of its Content-Type (UTF-8 when absent or unknown); a
// leading byte-order mark wins; malformed sequences become U+FFFD.
std::string decode_text_body(std::string_view body, std::string_view content_type);

}  // namespace brelm::agent_runner
