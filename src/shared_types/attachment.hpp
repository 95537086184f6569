/*
 * Declares the attachments of a chat request: four attachment records, each with an id and an
 * AttachmentSource that is a file path, inline Base64 data or a URL. Alongside them are the
 * readers that build these types from strict JSON values, returning either the value or a
 * ReadError, and the debug_node log forms. Attachment and AttachmentSource derive from
 * std::variant, and the readers map tag names to alternatives by position, so the order of
 * alternatives here must stay in step with the name tables in attachment.cpp. Nothing here writes
 * these types back to JSON.
 */
#pragma once
// Attachments of a chat request and where their data lies. Read from JSON only.
#include <shared_types/debug_form.hpp>
#include <shared_types/strict_json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brelm::shared_types {

// A file relative to the project directory.
struct FilePathSource {
  std::string path;
  friend bool operator==(const FilePathSource&, const FilePathSource&) = default;
};
// The content itself, Base64-encoded.
struct Base64Source {
  std::string data;
  std::string mime_type;
  friend bool operator==(const Base64Source&, const Base64Source&) = default;
};
// An address the content is fetched from.
struct UrlSource {
  std::string url;
  friend bool operator==(const UrlSource&, const UrlSource&) = default;
};

// JSON: {"source_type": "FilePath" | "Base64" | "Url", "data": {...}}.
struct AttachmentSource : std::variant<FilePathSource, Base64Source, UrlSource> {
  using FilePath = FilePathSource;
  using Base64 = Base64Source;
  using Url = UrlSource;
  using variant::variant;

  // Gives std::visit the std::variant base itself rather than the derived struct.
  const variant& as_variant() const { return *this; }
};

// Both sizes are required keys when read and are read as unsigned 32-bit numbers.
struct ImageDimensions {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ImageDimensions&, const ImageDimensions&) = default;
};

// The only kind without a mime_type member; the other three require one when read.
struct TextAttachment {
  std::string id;
  AttachmentSource source;
  std::optional<std::string> filename;
  std::optional<std::string> description;
  friend bool operator==(const TextAttachment&, const TextAttachment&) = default;
};

struct ImageAttachment {
  std::string id;
  AttachmentSource source;
  std::string mime_type;
  std::optional<std::string> filename;
  std::optional<std::string> description;
  std::optional<ImageDimensions> dimensions;
  friend bool operator==(const ImageAttachment&, const ImageAttachment&) = default;
};

struct AudioAttachment {
  std::string id;
  AttachmentSource source;
  std::string mime_type;
  std::optional<std::string> filename;
  std::optional<std::string> description;
  std::optional<double> duration;  // seconds
  friend bool operator==(const AudioAttachment&, const AudioAttachment&) = default;
};

struct DocumentAttachment {
  std::string id;
  AttachmentSource source;
  std::string mime_type;
  std::optional<std::string> filename;
  std::optional<std::string> description;
  std::optional<std::uint64_t> size;  // bytes
  friend bool operator==(const DocumentAttachment&, const DocumentAttachment&) = default;
};

// JSON: {"type": "Text" | "Image" | "Audio" | "Document", "content": {...}}.
struct Attachment
    : std::variant<TextAttachment, ImageAttachment, AudioAttachment, DocumentAttachment> {
  using Text = TextAttachment;
  using Image = ImageAttachment;
  using Audio = AudioAttachment;
  using Document = DocumentAttachment;
  using variant::variant;

  // The attachment's id, whatever its kind.
  std::string_view id() const;
  // The source of whichever kind is held; the reference lives as long as this attachment.
  const AttachmentSource& source() const;
  // "Text", "Image", "Audio" or "Document".
  std::string_view kind_name() const;
  const variant& as_variant() const { return *this; }
};

// Accepts the tagged object in either key order or the two-item array form.
strict::Result<AttachmentSource> read_attachment_source(const strict::Value& v,
                                                        const strict::Path& at);
strict::Result<ImageDimensions> read_image_dimensions(const strict::Value& v,
                                                      const strict::Path& at);
// The tag names come from kind_name's set; the content must be the matching record.
strict::Result<Attachment> read_attachment(const strict::Value& v, const strict::Path& at);
// A JSON array of attachments; null or any other type is refused.
strict::Result<std::vector<Attachment>> read_attachment_list(const strict::Value& v,
                                                             const strict::Path& at);

// Log forms. Base64 data is shown as its length only.
DebugNode debug_node(const AttachmentSource& s);
DebugNode debug_node(const ImageDimensions& d);
DebugNode debug_node(const TextAttachment& a);
DebugNode debug_node(const ImageAttachment& a);
DebugNode debug_node(const AudioAttachment& a);
DebugNode debug_node(const DocumentAttachment& a);
DebugNode debug_node(const Attachment& a);
DebugNode debug_node(const std::vector<Attachment>& list);

}  // namespace brelm::shared_types

// Each line names a type that has a debug_node overload declared above.
BRELM_DEBUG_FORMATTER(brelm::shared_types::AttachmentSource);
BRELM_DEBUG_FORMATTER(brelm::shared_types::ImageDimensions);
BRELM_DEBUG_FORMATTER(brelm::shared_types::TextAttachment);
BRELM_DEBUG_FORMATTER(brelm::shared_types::ImageAttachment);
BRELM_DEBUG_FORMATTER(brelm::shared_types::AudioAttachment);
BRELM_DEBUG_FORMATTER(brelm::shared_types::DocumentAttachment);
BRELM_DEBUG_FORMATTER(brelm::shared_types::Attachment);
BRELM_DEBUG_FORMATTER(std::vector<brelm::shared_types::Attachment>);
