/*
 * Turns chat attachments into protocol content blocks for a prompt. view_of flattens each
 * attachment into an AttachmentView. build_content_blocks walks the views in order under per-chat
 * count, byte and download-time bounds. File reads go to the blocking pool, Base64 is handled
 * inline, and URLs are fetched on the download threads under a per-chat ChatFetches token and
 * deadline. File paths are confined to the project directory, and fetched text is decoded by
 * byte-order mark or charset label. json_text_bytes measures each block as serialised, so the byte
 * bound applies to what the agent receives. An attachment that fails is logged and left out on its
 * own.
 */
#include <agent_runner/attachment_content.hpp>

#include <agent_abstraction/jsonrpc.hpp>

#include <platform/base64.hpp>
#include <platform/oneshot.hpp>
#include <platform/own_file.hpp>
#include <platform/text.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <iconv.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <iterator>
#include <memory>
#include <sstream>
#include <system_error>
#include <utility>
#include <variant>

namespace brelm::agent_runner {
namespace fs = std::filesystem;
using shared_types::acp::Json;
using shared_types::acp::ContentBlock;

namespace {

// The match is case-sensitive: "Text/plain" is not treated as text.
bool starts_with_text_type(const std::string& mime) { return mime.starts_with("text/"); }

std::string path_text(const fs::path& p) {
  // Invalid sequences replaced, as the uri of a block must be text.
  std::string raw = p.string();
  // Valid UTF-8 is returned as it is; only other paths go through the lossy decoder.
  if (platform::is_valid_utf8(raw)) return raw;
  // The UTF-8 label sends this to the lossy UTF-8 decode, so invalid bytes become U+FFFD.
  return decode_text_body(raw, "text/plain; charset=utf-8");
}

// ---------------------------------------------------------------------------------------------
// File access, confined to the project directory.

enum class ResolveError { Missing, Outside };

// Joins like the platform's path join (an absolute path replaces the base), then requires the
// target, after resolving ".." and symbolic links, to stay inside the project directory.
std::expected<fs::path, ResolveError> resolve_in_project(const fs::path& project, const std::string& rel,
                                                          fs::path& joined) {
  // When rel is absolute, operator/ replaces project entirely. Such a path is then accepted or
  // refused only by the prefix check below.
  joined = project / fs::path(rel);
  std::error_code ec;
  // canonical needs every component to exist. A missing file, or a link that cannot be resolved,
  // is reported as Missing.
  auto target = fs::canonical(joined, ec);
  if (ec) return std::unexpected(ResolveError::Missing);
  auto root = fs::weakly_canonical(project, ec);
  if (ec) return std::unexpected(ResolveError::Outside);
  auto r = root.begin();
  auto t = target.begin();
  // The comparison is by component, not by string. With root /p/proj and target /p/project2/x,
  // "proj" and "project2" differ, so the target is Outside. A target equal to the root itself
  // passes and is refused later as a directory.
  for (; r != root.end(); ++r, ++t) {
    if (r->empty()) continue;  // a trailing separator
    if (t == target.end() || *r != *t) return std::unexpected(ResolveError::Outside);
  }
  return target;
}

// Why a project file is not read.
struct FileRefusal {
  // When true, the caller logs the not-a-regular-file line instead of the kind's read-failure
  // line.
  bool not_regular = false;  // a FIFO, socket, device or folder: never opened for reading
  std::string text;
};

// Opens without waiting (a FIFO with no writer would hold a pool thread, and the stop, for ever)
// and without following a final link: the path was checked to lie inside the project, and a link
// put in its place since must not lead out of it. Only a regular file of at most `max_bytes` is
// read.
std::expected<std::string, FileRefusal> read_file_bytes(const fs::path& p, std::size_t max_bytes,
                                                        const std::string& too_large_text) {
  // A result that holds a value but no content is reported with the text for a missing file.
  auto data = platform::read_file(p, max_bytes, platform::FileOrigin::Confined);
  if (data && *data) return std::move(**data);
  if (data) return std::unexpected(FileRefusal{false, std::error_code(ENOENT, std::generic_category()).message()});
  using Kind = platform::OwnFileError::Kind;
  // A link, a special file and a directory are all marked not_regular. TooLarge gets the caller's
  // own text, and every other error keeps the platform's reason.
  switch (data.error().kind) {
    case Kind::SymbolicLink:
    case Kind::NotRegular:
    case Kind::Directory: return std::unexpected(FileRefusal{true, std::move(data.error().reason)});
    case Kind::TooLarge: return std::unexpected(FileRefusal{false, too_large_text});
    default: return std::unexpected(FileRefusal{false, std::move(data.error().reason)});
  }
}

std::expected<std::string, FileRefusal> read_file_text(const fs::path& p, std::size_t max_bytes,
                                                       const std::string& too_large_text) {
  // The whole file is read first and its UTF-8 is checked afterwards, so an invalid file costs a
  // full read of up to max_bytes.
  auto bytes = read_file_bytes(p, max_bytes, too_large_text);
  if (!bytes) return bytes;
  if (!platform::is_valid_utf8(*bytes)) {
    return std::unexpected(FileRefusal{false, "stream did not contain valid UTF-8"});
  }
  return bytes;
}

// ---------------------------------------------------------------------------------------------
// ---------------------------------------------------------------------------------------------
// Charset decoding.

// WHATWG labels of the encodings we decode, mapped to iconv names. Labels not listed are
// unknown and decode as UTF-8.
std::optional<std::string> iconv_name_for_label(std::string label) {
  // The array size must equal the entry count. Lookup is a linear scan, and the first matching
  // label wins.
  static const std::array<std::pair<std::string_view, std::string_view>, 44> table{{
      {"utf-8", "UTF-8"}, {"utf8", "UTF-8"}, {"unicode-1-1-utf-8", "UTF-8"},
      {"utf-16le", "UTF-16LE"}, {"utf-16", "UTF-16LE"}, {"ucs-2", "UTF-16LE"},
      {"unicode", "UTF-16LE"}, {"csunicode", "UTF-16LE"}, {"iso-10646-ucs-2", "UTF-16LE"},
      {"unicodefeff", "UTF-16LE"}, {"utf-16be", "UTF-16BE"}, {"unicodefffe", "UTF-16BE"},
      {"us-ascii", "WINDOWS-1252"}, {"ascii", "WINDOWS-1252"}, {"iso-8859-1", "WINDOWS-1252"},
      {"iso8859-1", "WINDOWS-1252"}, {"latin1", "WINDOWS-1252"}, {"l1", "WINDOWS-1252"},
      {"windows-1252", "WINDOWS-1252"}, {"cp1252", "WINDOWS-1252"}, {"x-cp1252", "WINDOWS-1252"},
      {"iso-8859-2", "ISO-8859-2"}, {"latin2", "ISO-8859-2"}, {"iso-8859-15", "ISO-8859-15"},
      {"windows-1251", "WINDOWS-1251"}, {"cp1251", "WINDOWS-1251"}, {"koi8-r", "KOI8-R"},
      {"koi8-u", "KOI8-U"}, {"gbk", "GB18030"}, {"gb2312", "GB18030"}, {"x-gbk", "GB18030"},
      {"chinese", "GB18030"}, {"gb18030", "GB18030"}, {"big5", "BIG5-HKSCS"},
      {"big5-hkscs", "BIG5-HKSCS"}, {"shift_jis", "CP932"}, {"sjis", "CP932"},
      {"windows-31j", "CP932"}, {"x-sjis", "CP932"}, {"euc-jp", "EUC-JP"},
      {"euc-kr", "CP949"}, {"ks_c_5601-1987", "CP949"}, {"iso-2022-jp", "ISO-2022-JP"},
      {"windows-1250", "WINDOWS-1250"},
  }};
  // Labels are matched without surrounding whitespace (the encoding standard's: no vertical tab),
  // case-insensitively.
  const auto bare = platform::trim(label, " \t\n\f\r");
  // A blank label gives nullopt, and the caller falls back to UTF-8.
  if (bare.empty()) return std::nullopt;
  label = platform::ascii_lower(bare);
  for (auto& [l, n] : table) {
    if (l == label) return std::string(n);
  }
  return std::nullopt;
}

// Example: for "text/plain; Charset=\"gbk\"", the essence is "text/plain", the parameter name
// lowers to "charset" and the quotes are stripped, giving gbk. A type without '/' gives nullopt.
// The first charset parameter wins.
std::optional<std::string> charset_of(std::string_view content_type) {
  // type "/" subtype *( ";" parameter ); only the charset parameter matters here.
  auto semi = content_type.find(';');
  auto essence = content_type.substr(0, semi);
  if (essence.find('/') == std::string_view::npos) return std::nullopt;
  while (semi != std::string_view::npos) {
    auto rest = content_type.substr(semi + 1);
    auto next = rest.find(';');
    auto param = rest.substr(0, next);
    auto eq = param.find('=');
    if (eq != std::string_view::npos) {
      // Parameters are surrounded by blanks only (space, tab).
      const auto name = platform::trim(param.substr(0, eq), " \t");
      if (platform::ascii_lower(name) == "charset") {
        auto v = platform::trim(param.substr(eq + 1), " \t");
        // Quotes are removed only when both ends have them; backslash escapes inside them are not
        // handled.
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        return std::string(v);
      }
    }
    // next is an offset within rest, so the absolute position of the next ';' is semi + 1 + next.
    semi = next == std::string_view::npos ? next : semi + 1 + next;
  }
  return std::nullopt;
}

// Example: U+00E9 (233) becomes 0xC0|3 and 0x80|0x29, that is C3 A9. In this file, callers pass
// only non-surrogate code points or kReplacement.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr char32_t kReplacement = 0xFFFD;

// Converts UTF-16 to UTF-8, replacing malformed units with U+FFFD.
std::string utf16_lossy(std::string_view in, bool little) {
  std::string out;
  auto unit = [&](std::size_t k) -> char32_t {
    auto a = static_cast<unsigned char>(in[k]), b = static_cast<unsigned char>(in[k + 1]);
    return little ? static_cast<char32_t>(a | (b << 8)) : static_cast<char32_t>((a << 8) | b);
  };
  std::size_t i = 0;
  while (i + 1 < in.size()) {
    char32_t u = unit(i);
    i += 2;
    // Example: D83D then DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. A high surrogate not
    // followed by a low one becomes U+FFFD, and the unit after it is read again as a new unit.
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < in.size()) {
        char32_t u2 = unit(i);
        if (u2 >= 0xDC00 && u2 <= 0xDFFF) {
          i += 2;
          append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (u2 - 0xDC00));
          continue;
        }
      }
      append_utf8(out, kReplacement);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      // A low surrogate with no high surrogate before it is also replaced.
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, u);
    }
  }
  // An odd byte count leaves one byte over, which becomes a single U+FFFD.
  if (i < in.size()) append_utf8(out, kReplacement);  // a lone trailing byte
  return out;
}

// An encoding name iconv does not support falls back to lossy UTF-8. The input is copied because
// iconv advances a non-const source pointer.
std::string iconv_lossy(std::string_view in, const std::string& from) {
  iconv_t cd = iconv_open("UTF-8", from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return platform::decode_utf8_lossy(in);
  std::string out;
  std::string buf(in);
  char* src = buf.data();
  std::size_t left = buf.size();
  std::array<char, 4096> chunk{};
  while (left > 0) {
    char* dst = chunk.data();
    std::size_t room = chunk.size();
    std::size_t r = iconv(cd, &src, &left, &dst, &room);
    // Whatever was converted before a stop is kept, even when the call ended in an error.
    out.append(chunk.data(), chunk.size() - room);
    if (r == static_cast<std::size_t>(-1)) {
      // E2BIG only means the 4096-byte chunk is full. The loop continues with a fresh chunk from
      // where the source pointer stopped.
      if (errno == E2BIG) continue;
      // EILSEQ or EINVAL: replace one byte and go on.
      append_utf8(out, kReplacement);
      // One bad or truncated byte is skipped, and the null call resets shift state before the
      // conversion resumes. A stateful encoding such as ISO-2022-JP restarts in its initial state.
      ++src;
      --left;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Blocks.

Json text_block(std::string text) { return Json{{"type", "text"}, {"text", std::move(text)}}; }

// Only file and URL images carry a uri; a Base64 image passes nullopt.
Json image_block(std::string data, const std::string& mime, std::optional<std::string> uri) {
  Json b{{"type", "image"}, {"data", std::move(data)}, {"mimeType", mime}};
  if (uri) b["uri"] = std::move(*uri);
  return b;
}

Json audio_block(std::string data, const std::string& mime) {
  return Json{{"type", "audio"}, {"data", std::move(data)}, {"mimeType", mime}};
}

Json text_resource(std::string uri, const std::string& mime, std::string text) {
  return Json{{"type", "resource"},
              {"resource", {{"uri", std::move(uri)}, {"mimeType", mime}, {"text", std::move(text)}}}};
}

Json blob_resource(std::string uri, const std::string& mime, std::string blob) {
  return Json{{"type", "resource"},
              {"resource", {{"uri", std::move(uri)}, {"mimeType", mime}, {"blob", std::move(blob)}}}};
}

// Extensions are compared lowercased and without the dot. Only Text attachments are refused for
// them.
constexpr std::array<std::string_view, 7> kArchiveExtensions{"gz", "zip", "tar", "bz2", "xz", "7z", "rar"};

// The format is chosen at run time, which is why callers wrap it in fmt::runtime.
const char* missing_message(AttachmentView::Kind k) {
  switch (k) {
    case AttachmentView::Kind::Text: return "⚠️ 附件文件不存在，已忽略: {}";
    case AttachmentView::Kind::Image: return "⚠️ 图像文件不存在，已忽略: {}";
    case AttachmentView::Kind::Audio: return "⚠️ 音频文件不存在，已忽略: {}";
    case AttachmentView::Kind::Document: return "⚠️ 文档文件不存在，已忽略: {}";
  }
  return "⚠️ 附件文件不存在，已忽略: {}";
}

using FileOutcome = ConvertOutcome;

// Everything a FilePath source needs, run on the blocking pool.
FileOutcome convert_file(const AttachmentView& a, const fs::path& project, std::size_t max_bytes,
                         const std::string& too_large) {
  // joined is filled even when resolution fails, so the log shows the path that was requested.
  fs::path joined;
  auto resolved = resolve_in_project(project, a.source_value, joined);
  // The uri comes from the joined path, not from the resolved target, so a path through a link is
  // shown as it was given.
  const std::string uri = path_text(joined);
  // The path and the id come from the request: escaped wherever they are logged.
  const std::string shown = platform::escape_for_log(uri);
  const std::string id = platform::escape_for_log(a.id);
  if (!resolved) {
    if (resolved.error() == ResolveError::Outside) {
      SPDLOG_WARN("⚠️ 附件路径超出项目目录，已忽略: {}", shown);
    } else {
      SPDLOG_WARN(fmt::runtime(missing_message(a.kind)), shown);
    }
    // An empty optional means the attachment is left out with no error text; the caller logs its
    // generic line.
    return std::optional<ContentBlock>{};
  }
  const fs::path& file = *resolved;
  // A FIFO, socket or device (an agent in the project can make one) says so in words; any other
  // refusal goes to the kind's own read-failure line.
  auto refused = [&](const FileRefusal& r, const char* read_failure) -> FileOutcome {
    if (r.not_regular) {
      SPDLOG_WARN("⚠️ 附件不是普通文件，已忽略: attachment_id={}, path={}（{}）", id, shown, r.text);
    } else {
      SPDLOG_WARN(fmt::runtime(read_failure), shown, r.text);
    }
    return std::optional<ContentBlock>{};
  };
  switch (a.kind) {
    case AttachmentView::Kind::Text: {
      // Only the last extension counts: "a.tar.gz" gives "gz", and "LOG.TAR" gives "tar". Both are
      // refused.
      auto ext = joined.extension().string();
      if (!ext.empty()) ext = platform::ascii_lower(ext.substr(1));
      if (!ext.empty() && std::ranges::find(kArchiveExtensions, ext) != kArchiveExtensions.end()) {
        SPDLOG_WARN("⚠️ 不支持压缩文件作为 Text 附件，已忽略: {}（文件扩展名: {}）", shown, platform::escape_for_log(ext));
        return std::optional<ContentBlock>{};
      }
      auto text = read_file_text(file, max_bytes, too_large);
      if (!text) return refused(text.error(), "⚠️ 无法读取文本文件，已忽略: {}，错误: {}（可能是二进制文件或编码不是 UTF-8）");
      return std::optional<ContentBlock>(text_block(std::move(*text)));
    }
    case AttachmentView::Kind::Image: {
      auto bytes = read_file_bytes(file, max_bytes, too_large);
      if (!bytes) return refused(bytes.error(), "⚠️ 无法读取图像文件，已忽略: {}，错误: {}");
      return std::optional<ContentBlock>(image_block(platform::base64_encode(*bytes), a.mime_type, uri));
    }
    case AttachmentView::Kind::Audio: {
      auto bytes = read_file_bytes(file, max_bytes, too_large);
      if (!bytes) return refused(bytes.error(), "⚠️ 无法读取音频文件，已忽略: {}，错误: {}");
      return std::optional<ContentBlock>(audio_block(platform::base64_encode(*bytes), a.mime_type));
    }
    case AttachmentView::Kind::Document: {
      // A text MIME type tries text first. Invalid UTF-8 or an oversize file falls through to a
      // second, binary read sent as a Base64 blob. A special file stops here; its empty format
      // string is never used, because the not_regular branch does not read it.
      if (starts_with_text_type(a.mime_type)) {
        auto text = read_file_text(file, max_bytes, too_large);
        if (text) return std::optional<ContentBlock>(text_resource(uri, a.mime_type, std::move(*text)));
        if (text.error().not_regular) return refused(text.error(), "");
      }
      auto bytes = read_file_bytes(file, max_bytes, too_large);
      if (!bytes) return refused(bytes.error(), "⚠️ 无法读取二进制文档，已忽略: {}，错误: {}");
      return std::optional<ContentBlock>(blob_resource(uri, a.mime_type, platform::base64_encode(*bytes)));
    }
  }
  return std::optional<ContentBlock>{};
}

// Converts a Base64 attachment; no byte bound is applied here, and the caller measures the block
// afterwards.
ConvertOutcome convert_base64(const AttachmentView& a) {
  switch (a.kind) {
    // Text is decoded and must be valid UTF-8. Image and audio data are passed on exactly as
    // received, with no decoding or check.
    case AttachmentView::Kind::Text: {
      auto bytes = platform::base64_decode(a.source_value);
      if (!bytes) return std::unexpected(std::string("Invalid Base64 data"));
      if (!platform::is_valid_utf8(*bytes)) return std::unexpected(std::string("invalid utf-8 sequence in decoded data"));
      return std::optional<ContentBlock>(text_block(std::move(*bytes)));
    }
    case AttachmentView::Kind::Image:
      return std::optional<ContentBlock>(image_block(a.source_value, a.mime_type, std::nullopt));
    case AttachmentView::Kind::Audio:
      return std::optional<ContentBlock>(audio_block(a.source_value, a.mime_type));
    // A text-type document whose decoded bytes are not UTF-8 is sent as a blob of the original
    // Base64. Base64 that cannot be decoded is an error only for text types; other types pass it
    // unchecked.
    case AttachmentView::Kind::Document: {
      std::string uri = "base64://" + a.id;
      if (starts_with_text_type(a.mime_type)) {
        auto bytes = platform::base64_decode(a.source_value);
        if (!bytes) return std::unexpected(std::string("Invalid Base64 data"));
        if (platform::is_valid_utf8(*bytes)) {
          return std::optional<ContentBlock>(text_resource(std::move(uri), a.mime_type, std::move(*bytes)));
        }
      }
      return std::optional<ContentBlock>(blob_resource(std::move(uri), a.mime_type, a.source_value));
    }
  }
  return std::optional<ContentBlock>{};
}

// URL documents are never fetched; the agent gets only a link. The name falls back to "document"
// when no filename is given.
Json resource_link(const AttachmentView& a) {
  Json b{{"type", "resource_link"},
         {"name", a.filename.value_or("document")},
         {"uri", a.source_value},
         {"mimeType", a.mime_type}};
  if (a.filename) b["title"] = *a.filename;
  if (a.description) b["description"] = *a.description;
  if (a.size) b["size"] = *a.size;
  return b;
}

// Through the streaming fetch, which holds the low-speed limit; the body is kept as it arrives.
ConvertOutcome convert_url(const AttachmentView& a, const platform::HttpFetchLimits& limits) {
  std::string body;
  const platform::HttpSink keep = [&body](const char* data, std::size_t size) {
    body.append(data, size);
    // Returning true tells the fetch to keep going after each chunk.
    return true;
  };
  auto fetched = platform::http_get_to(a.source_value, limits, keep);
  if (!fetched) return std::unexpected(fetched.error().text());
  switch (a.kind) {
    case AttachmentView::Kind::Text:
      // Text is decoded by the response's Content-Type, not by the attachment's own MIME type.
      return std::optional<ContentBlock>(text_block(decode_text_body(body, fetched->content_type)));
    case AttachmentView::Kind::Image:
      return std::optional<ContentBlock>(image_block(platform::base64_encode(body), a.mime_type, a.source_value));
    case AttachmentView::Kind::Audio:
      return std::optional<ContentBlock>(audio_block(platform::base64_encode(body), a.mime_type));
    case AttachmentView::Kind::Document:
      break;  // never fetched
  }
  return std::optional<ContentBlock>{};
}

using agent_abstraction::jsonrpc::json_string_bytes;

}  // namespace

// Structure is counted here: braces or brackets, commas, and a colon per key. Strings are measured
// by json_string_bytes. Example: {"a":1} gives 2 + 0 commas + the size of "a" + 1 colon + 1 digit.
std::size_t json_text_bytes(const Json& j) {
  if (j.is_string()) return json_string_bytes(j.get_ref<const std::string&>());
  if (j.is_object()) {
    // n objects need n−1 commas; an empty one needs none.
    std::size_t n = 2 + (j.empty() ? 0 : j.size() - 1);  // braces, commas
    for (const auto& [key, value] : j.items()) n += json_string_bytes(key) + 1 + json_text_bytes(value);
    return n;
  }
  if (j.is_array()) {
    std::size_t n = 2 + (j.empty() ? 0 : j.size() - 1);
    for (const auto& value : j) n += json_text_bytes(value);
    return n;
  }
  // Scalars are measured by their dump.
  return j.dump().size();  // a number, true, false or null
}

namespace {

// One chat's downloads: when they must all have ended, and what stops them (the runner's stop).
struct ChatFetches {
  // The child token ends when the runner's pool stops. The destructor cancels it, so downloads
  // still queued or running for this chat end when its conversion is over. Copying is deleted
  // because the object's address identifies the chat in the download queue.
  explicit ChatFetches(const platform::CancellationToken& runner_stopping) : stop(runner_stopping.child_token()) {}
  ~ChatFetches() { stop.cancel(); }
  ChatFetches(const ChatFetches&) = delete;
  ChatFetches& operator=(const ChatFetches&) = delete;
  platform::CancellationToken stop;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// One download on the runner's download threads, awaited until its chat's deadline at most. Not
// begun (the threads are stopped or none can be made), or given up at the deadline: an error in
// words for that attachment alone.
boost::asio::awaitable<ConvertOutcome> download(AttachmentView attachment, platform::HttpFetchLimits limits,
                                                DownloadThreads& threads, const ChatFetches& fetches,
                                                std::chrono::steady_clock::time_point until) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Its own token: the chat gives up on this download alone when its time is out.
  const platform::CancellationToken token = fetches.stop.child_token();
  // The fetch's own stop is replaced by this download's token, so a timeout cancels this download
  // alone.
  limits.stop = token;
  auto [tx, rx] = platform::make_oneshot<ConvertOutcome>();
  auto work = [a = std::move(attachment), limits, tx = std::make_shared<platform::OneshotSender<ConvertOutcome>>(
                                                     std::move(tx))]() {
    ConvertOutcome out;
    // Only bad_alloc is turned into an outcome; any other exception escapes the work.
    try {
      out = convert_url(a, limits);
    } catch (const std::bad_alloc&) {
      out = std::unexpected(std::string("内存不足，无法下载附件"));
    }
    tx->send(std::move(out));
  };
  // Queued as this chat's: the chats' downloads are served in turn.
  if (!threads.submit(std::move(work), token, reinterpret_cast<std::uintptr_t>(&fetches))) {
    co_return std::unexpected(std::string("无法启动附件下载（没有可用的下载线程）"));
  }
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_at(until);
  // Only the waits are raced: a download that ended in the same turn as the deadline is kept, not
  // dropped with a receive that lost.
  auto first = co_await (rx.ready() || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  // The receiver is checked whichever wait won, so a result that arrived at the deadline is still
  // used.
  if (auto out = rx.try_recv()) co_return std::move(*out);
  // The receiver is ready but holds nothing: the work ended without sending, as when the download
  // threads stop.
  if (first.index() == 0) co_return std::unexpected(std::string("附件下载未完成（下载已停止）"));
  // The work keeps running until it sees the token, but its result is no longer awaited.
  token.cancel();  // a queued download is never begun, a running one stops within a second
  co_return std::unexpected(std::string("附件下载未在本次对话的下载时限内完成"));
}

// One attachment with at most `max_bytes` read or fetched (`too_large` says so for a file).
boost::asio::awaitable<ConvertOutcome> convert_bounded(AttachmentView attachment, fs::path project_path,
                                                       platform::BlockingPool& pool, DownloadThreads& threads,
                                                       ChatFetches& fetches, platform::HttpFetchLimits limits,
                                                       std::string too_large) {
  switch (attachment.source) {
    case AttachmentView::Source::FilePath: {
      // max is limits.max_bytes, which build_content_blocks may already have lowered to the chat's
      // remaining budget.
      auto work = [a = std::move(attachment), p = std::move(project_path), max = limits.max_bytes,
                   text = std::move(too_large)] { return convert_file(a, p, max, text); };
      auto out = co_await pool.run(std::move(work));
      co_return out;
    }
    case AttachmentView::Source::Base64:
      // Converted inline on the calling thread, with no pool hop, because no file or network
      // access is needed.
      co_return convert_base64(attachment);
    case AttachmentView::Source::Url:
      if (attachment.kind == AttachmentView::Kind::Document) {
        co_return std::optional<ContentBlock>(resource_link(attachment));
      }
      {
        // Global client set-up on the caller's thread: its per-thread TLS state is then that of a
        // long-lived thread, not of a download thread.
        platform::http_client_init();
        // Inside build_content_blocks the chat deadline is always set first. A standalone
        // convert_attachment has none, so the deadline is now plus the fetch's total timeout.
        const auto until = fetches.deadline.value_or(std::chrono::steady_clock::now() + limits.total_timeout);
        co_return co_await download(std::move(attachment), std::move(limits), threads, fetches, until);
      }
  }
  co_return std::optional<ContentBlock>{};
}

std::string too_large_text(std::size_t max_bytes) {
  return fmt::format("larger than the attachment limit of {} bytes", max_bytes);
}

}  // namespace

// -----------------------------------------------------------------------------------------------

std::string decode_text_body(std::string_view body, std::string_view content_type) {
  // A byte-order mark overrides the label and is removed.
  if (body.starts_with("\xEF\xBB\xBF")) return platform::decode_utf8_lossy(body.substr(3));
  // A byte-order mark wins over any label. FF FE means little-endian, FE FF big-endian, and the
  // mark itself is dropped.
  if (body.starts_with("\xFF\xFE")) return utf16_lossy(body.substr(2), true);
  if (body.starts_with("\xFE\xFF")) return utf16_lossy(body.substr(2), false);
  // Example: "text/html; charset=latin1" maps to WINDOWS-1252 and goes through iconv. A missing or
  // unknown label decodes as UTF-8.
  auto label = charset_of(content_type).value_or("utf-8");
  auto name = iconv_name_for_label(label).value_or("UTF-8");
  if (name == "UTF-8") return platform::decode_utf8_lossy(body);
  if (name == "UTF-16LE") return utf16_lossy(body, true);
  if (name == "UTF-16BE") return utf16_lossy(body, false);
  return iconv_lossy(body, name);
}

// A Text attachment leaves mime_type at its default. Only documents fill filename, description and
// size.
AttachmentView view_of(const shared_types::Attachment& a) {
  AttachmentView v;
  auto fill_source = [&v](const shared_types::AttachmentSource& s) {
    std::visit(
        [&v](const auto& src) {
          using S = std::decay_t<decltype(src)>;
          if constexpr (std::is_same_v<S, shared_types::FilePathSource>) {
            v.source = AttachmentView::Source::FilePath;
            v.source_value = src.path;
          } else if constexpr (std::is_same_v<S, shared_types::Base64Source>) {
            v.source = AttachmentView::Source::Base64;
            v.source_value = src.data;
          } else {
            // Every source that is neither a file path nor Base64 is taken as a URL.
            v.source = AttachmentView::Source::Url;
            v.source_value = src.url;
          }
        },
        s.as_variant());
  };
  std::visit(
      [&](const auto& rec) {
        using R = std::decay_t<decltype(rec)>;
        v.id = rec.id;
        fill_source(rec.source);
        if constexpr (std::is_same_v<R, shared_types::TextAttachment>) {
          v.kind = AttachmentView::Kind::Text;
        } else if constexpr (std::is_same_v<R, shared_types::ImageAttachment>) {
          v.kind = AttachmentView::Kind::Image;
          v.mime_type = rec.mime_type;
        } else if constexpr (std::is_same_v<R, shared_types::AudioAttachment>) {
          v.kind = AttachmentView::Kind::Audio;
          v.mime_type = rec.mime_type;
        } else {
          v.kind = AttachmentView::Kind::Document;
          v.mime_type = rec.mime_type;
          v.filename = rec.filename;
          v.description = rec.description;
          v.size = rec.size;
        }
      },
      a.as_variant());
  return v;
}

// A single attachment on its own, with its own ChatFetches, no chat deadline and the full per-file
// max_bytes.
boost::asio::awaitable<ConvertOutcome> convert_attachment(AttachmentView attachment, fs::path project_path,
                                                          platform::BlockingPool& pool, DownloadThreads& threads,
                                                          AttachmentFetchLimits limits) {
  ChatFetches fetches(pool.stopping());
  // Only the per-fetch part of limits is passed on; the chat-wide count, total and fetch-time
  // bounds do not apply here.
  const platform::HttpFetchLimits each = limits;
  co_return co_await convert_bounded(std::move(attachment), std::move(project_path), pool, threads, fetches, each,
                                     too_large_text(limits.max_bytes));
}

boost::asio::awaitable<std::vector<ContentBlock>> build_content_blocks(std::vector<AttachmentView> attachments,
                                                                       fs::path project_path,
                                                                       platform::BlockingPool& pool,
                                                                       DownloadThreads& threads,
                                                                       AttachmentFetchLimits limits) {
  using Clock = std::chrono::steady_clock;
  std::vector<ContentBlock> blocks;
  ChatFetches fetches(pool.stopping());
  // left is the remaining byte budget for the chat, measured in serialised block bytes.
  std::size_t left = limits.max_total_bytes;
  std::size_t index = 0;
  const auto left_out = [](const std::string& id) { SPDLOG_WARN("⚠️ 附件无法加载，已忽略: attachment_id={}", id); };
  for (auto& a : attachments) {
    // The attachment's id comes from the request: escaped in every line that names it.
    const std::string id = platform::escape_for_log(a.id);
    // index counts every attachment looked at, not only accepted ones. With max_count 3, the
    // fourth and later attachments are left out even if earlier ones failed.
    if (index++ >= limits.max_count) {
      SPDLOG_WARN("⚠️ 本次对话的附件超过 {} 个，已忽略: attachment_id={}", limits.max_count, id);
      left_out(id);
      continue;
    }
    // Once the budget is exactly spent, the remaining attachments are left out without being read.
    if (left == 0) {
      SPDLOG_WARN("⚠️ 本次对话的附件合计超过 {} 字节，已忽略: attachment_id={}", limits.max_total_bytes, id);
      left_out(id);
      continue;
    }
    platform::HttpFetchLimits each = limits;
    std::string too_large = too_large_text(limits.max_bytes);
    // Example: with a 10 MiB total, 9 MiB already used and a 5 MiB per-file cap, this attachment's
    // cap is 1 MiB, and the refusal text names the remainder.
    if (left < each.max_bytes) {
      each.max_bytes = left;
      too_large = fmt::format("larger than the {} bytes left of this chat's attachment bound of {} bytes", left,
                              limits.max_total_bytes);
    }
    if (a.source == AttachmentView::Source::Url && a.kind != AttachmentView::Kind::Document) {
      const auto now = Clock::now();
      // The chat's download clock starts at its first URL download, not at the start of the chat.
      if (!fetches.deadline) fetches.deadline = now + limits.chat_fetch_time;
      if (now >= *fetches.deadline) {
        SPDLOG_WARN("⚠️ 本次对话的附件下载已超过总时限 {} 秒，已忽略: attachment_id={}",
                     std::chrono::duration_cast<std::chrono::seconds>(limits.chat_fetch_time).count(), id);
        left_out(id);
        continue;
      }
      // The fetch timeout is shortened to the time left. ceil keeps a positive remainder from
      // rounding down to zero milliseconds.
      each.total_timeout = std::min(each.total_timeout,
                                    std::chrono::ceil<std::chrono::milliseconds>(*fetches.deadline - now));
    }
    ConvertOutcome outcome;
    try {
      outcome = co_await convert_bounded(std::move(a), project_path, pool, threads, fetches, std::move(each),
                                         std::move(too_large));
    } catch (const std::bad_alloc&) {
      // One attachment too large for the memory left is that attachment's failure, not the chat's.
      outcome = std::unexpected(std::string("内存不足"));
    }
    // A conversion error is logged with its text; an empty optional gets only the generic line.
    if (!outcome) {
      SPDLOG_WARN("⚠️ 附件转换失败，已忽略: attachment_id={}, error={}", id, platform::escape_for_log(outcome.error()));
    } else if (!*outcome) {
      left_out(id);
    } else if (const std::size_t bytes = json_text_bytes(**outcome); bytes > left) {
      // What counts is the block as the agent gets it: decoded text re-escaped, Base64 as sent.
      SPDLOG_WARN("⚠️ 本次对话的附件合计超过 {} 字节，已忽略: attachment_id={}", limits.max_total_bytes, id);
      left_out(id);
    } else {
      // Only accepted blocks use up the budget, and their order matches the order of the
      // attachments.
      left -= bytes;
      blocks.push_back(std::move(**outcome));
    }
  }
  co_return blocks;
}

boost::asio::awaitable<std::vector<ContentBlock>> build_content_blocks(
    std::vector<shared_types::Attachment> attachments, fs::path project_path, platform::BlockingPool& pool,
    DownloadThreads& threads, AttachmentFetchLimits limits) {
  std::vector<AttachmentView> views;
  views.reserve(attachments.size());
  // Views are built up front; the overload above does all the bounding.
  for (const auto& a : attachments) views.push_back(view_of(a));
  co_return co_await build_content_blocks(std::move(views), std::move(project_path), pool, threads, limits);
}

}  // namespace brelm::agent_runner
