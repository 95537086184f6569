/*
 * Reads chat-request attachments and where their data lies from a strict JSON value tree, and
 * turns them back into debug nodes for logs. Attachment and AttachmentSource both go through one
 * generic reader, read_tagged. It accepts an object with a tag key and a content key in either
 * order, or a two-item array, and hands the resolved variant index to a per-kind content reader.
 * That reader fills a local record through a FieldSpec table and strict::read_record. The name
 * tables at the top also serve as the index-to-alternative mapping, so their order must follow the
 * std::variant alternatives declared in the header. The log forms show a Base64 payload only by
 * its byte count and pass URLs through mask_url_credentials.
 */
#include <shared_types/attachment.hpp>
#include <shared_types/masking.hpp>

#include <fmt/format.h>

#include <array>

namespace brelm::shared_types {

using strict::FieldSpec;
using strict::into;
using strict::Path;
using strict::ReadError;
using strict::RecordSpec;
using strict::Value;

namespace {

// Index i here is case i in read_source_content and the i-th alternative of AttachmentSource;
// reordering any one of the three without the others reads data into the wrong kind.
constexpr std::array<std::string_view, 3> kSourceVariants = {"FilePath", "Base64", "Url"};
// Also read by Attachment::kind_name through index(), so this order must match both the
// alternatives of Attachment and the cases of read_attachment_content.
constexpr std::array<std::string_view, 4> kAttachmentKinds = {"Text", "Image", "Audio",
                                                              "Document"};
// These texts fill the "expected" part of type and length errors raised by read_tagged for each
// enum.
constexpr std::string_view kSourceExpected = "adjacently tagged enum AttachmentSource";
constexpr std::string_view kAttachmentExpected = "adjacently tagged enum Attachment";

strict::Result<std::optional<std::string>> opt_string(const Value& v, const Path& at) {
  return strict::read_optional(v, at, strict::read_string);
}

// The tag of a tagged record: "Name", or {"Name": null}. Returns the index into `names`.
strict::Result<std::size_t> read_tag(const Value& v, const Path& at,
                                     std::span<const std::string_view> names) {
  // Linear search by exact, case-sensitive comparison; a name not in the table becomes an
  // unknown_variant error that lists the allowed names.
  auto find = [&](const std::string& s) -> strict::Result<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == s) return i;
    }
    return std::unexpected(strict::unknown_variant(s, names, at));
  };
  if (v.kind() == Value::Kind::String) return find(v.as_string());
  // Object form: {"Image": null} yields index 1 of kAttachmentKinds. {} or a two-key object fails
  // on length, and {"Image": 0} fails with invalid_type reported at the path of key "Image".
  if (v.kind() == Value::Kind::Object) {
    if (v.members().size() != 1) {
      return std::unexpected(strict::invalid_length(v.members().size(), "map with a single key", at));
    }
    const auto& m = v.members().front();
    auto idx = find(m.key);
    if (!idx) return idx;
    if (!m.value.is_null()) {
      return std::unexpected(strict::invalid_type(m.value, "unit variant", at.key(m.key)));
    }
    return idx;
  }
  // Numbers, arrays, booleans and null all end here.
  return std::unexpected(strict::invalid_type(v, "variant identifier", at));
}

// In the positional form the tag is a plain string.
strict::Result<std::size_t> read_positional_tag(const Value& v, const Path& at,
                                                std::span<const std::string_view> names) {
  // Unlike read_tag, this form refuses the single-key object, so ["Text", {...}] is accepted but
  // [{"Text": null}, {...}] is not.
  if (v.kind() != Value::Kind::String) {
    return std::unexpected(strict::invalid_type(v, "variant identifier", at));
  }
  return read_tag(v, at, names);
}

// The two-key adjacently tagged form {tag: ..., content: ...} (either order) or [tag, content].
template <class T, class ReadContent>
strict::Result<T> read_tagged(const Value& v, const Path& at, std::string_view tag_key,
                              std::string_view content_key,
                              std::span<const std::string_view> names, std::string_view expected,
                              ReadContent read_content) {
  // Keys other than the tag and content keys are passed over without error. The content is read as
  // soon as both are known: at once if the tag came first, or when the tag arrives if the content
  // was buffered in held.
  if (v.kind() == Value::Kind::Object) {
    std::optional<std::size_t> tag;
    bool tag_seen = false, content_seen = false;
    const Value* held = nullptr;
    std::optional<T> result;
    for (const auto& m : v.members()) {
      if (m.key == tag_key) {
        if (tag_seen) return std::unexpected(strict::duplicate_field(tag_key, at));
        tag_seen = true;
        auto t = read_tag(m.value, at.key(tag_key), names);
        if (!t) return std::unexpected(std::move(t.error()));
        tag = *t;
        if (held != nullptr) {
          // The content came first and was buffered; read it now that its kind is known.
          auto r = read_content(*tag, *held, at.key(content_key).as_held());
          if (!r) return std::unexpected(std::move(r.error()));
          result = std::move(*r);
        }
      } else if (m.key == content_key) {
        // A repeated content key is refused even when the first one was only buffered and never
        // read.
        if (content_seen) return std::unexpected(strict::duplicate_field(content_key, at));
        content_seen = true;
        if (tag) {
          auto r = read_content(*tag, m.value, at.key(content_key));
          if (!r) return std::unexpected(std::move(r.error()));
          result = std::move(*r);
        } else {
          // Only a pointer into v is kept, which stays valid because v is the caller's argument
          // for the whole loop.
          held = &m.value;
        }
      }
    }
    // These checks come after the loop, so a tag that fails to read is reported before a missing
    // content key.
    if (!tag_seen) return std::unexpected(strict::missing_field(tag_key, at));
    if (!content_seen) return std::unexpected(strict::missing_field(content_key, at));
    // With both keys seen, result was filled on one of the two branches above, either when the
    // content arrived or when the tag did.
    return std::move(*result);
  }
  if (v.kind() == Value::Kind::Array) {
    const auto& items = v.items();
    if (items.empty()) return std::unexpected(strict::invalid_length(0, expected, at));
    // The tag is read before the length is checked, so ["Nope"] reports an unknown variant rather
    // than a wrong length.
    auto tag = read_positional_tag(items[0], at.index(0), names);
    if (!tag) return std::unexpected(std::move(tag.error()));
    if (items.size() < 2) return std::unexpected(strict::invalid_length(items.size(), expected, at));
    auto r = read_content(*tag, items[1], at.index(1));
    if (!r) return r;
    // Extra items are found only after the content reads cleanly. For example, [tag, content, 1]
    // fails as invalid_length when the path is held, and as trailing_characters otherwise.
    if (items.size() > 2) {
      if (at.held()) return std::unexpected(strict::invalid_length(items.size(), expected, at));
      return std::unexpected(strict::trailing_characters(at));
    }
    return r;
  }
  return std::unexpected(strict::invalid_type(v, expected, at));
}

// A variant's record of AttachmentSource: an object of required strings, no positional form.
std::optional<ReadError> read_source_record(const Value& v, const Path& at,
                                            std::string_view variant,
                                            std::span<const FieldSpec> fields) {
  // For example "struct variant AttachmentSource::Base64". It names the record both in the type
  // error below and in read_record's own errors.
  auto expected = fmt::format("struct variant AttachmentSource::{}", variant);
  // The kind is checked first, so a source record given as an array is refused here before
  // read_record sees it.
  if (v.kind() != Value::Kind::Object) return strict::invalid_type(v, expected, at);
  return strict::read_record(v, at, RecordSpec{expected, fields, fields.size()});
}

// variant comes from read_tag, so it is below kSourceVariants.size() and the default case handles
// only Url. Each case binds its field table to a local record, reads into it and moves that record
// into the variant.
strict::Result<AttachmentSource> read_source_content(std::size_t variant, const Value& v,
                                                     const Path& at) {
  switch (variant) {
    case 0: {
      FilePathSource s;
      const std::array<FieldSpec, 1> f = {{{"path", true, into(s.path, strict::read_string)}}};
      if (auto e = read_source_record(v, at, "FilePath", f)) return std::unexpected(std::move(*e));
      return AttachmentSource(std::move(s));
    }
    case 1: {
      Base64Source s;
      const std::array<FieldSpec, 2> f = {{{"data", true, into(s.data, strict::read_string)},
                                           {"mime_type", true, into(s.mime_type, strict::read_string)}}};
      if (auto e = read_source_record(v, at, "Base64", f)) return std::unexpected(std::move(*e));
      return AttachmentSource(std::move(s));
    }
    default: {
      UrlSource s;
      const std::array<FieldSpec, 1> f = {{{"url", true, into(s.url, strict::read_string)}}};
      if (auto e = read_source_record(v, at, "Url", f)) return std::unexpected(std::move(*e));
      return AttachmentSource(std::move(s));
    }
  }
}

strict::Result<std::optional<ImageDimensions>> opt_dimensions(const Value& v, const Path& at) {
  return strict::read_optional(v, at, read_image_dimensions);
}
strict::Result<std::optional<double>> opt_f64(const Value& v, const Path& at) {
  return strict::read_optional(v, at, strict::read_f64);
}
strict::Result<std::optional<std::uint64_t>> opt_u64(const Value& v, const Path& at) {
  return strict::read_optional(v, at, strict::read_u64);
}

// Puts id and source first in every kind's table, both required. source reuses
// read_attachment_source, so a nested source has the full tagged form, object or array.
template <class Record>
void common_fields(Record& r, std::vector<FieldSpec>& f) {
  f.push_back({"id", true, into(r.id, strict::read_string)});
  f.push_back({"source", true, into(r.source, read_attachment_source)});
}

strict::Result<Attachment> read_attachment_content(std::size_t kind, const Value& v,
                                                   const Path& at) {
  // Built anew on each call and filled inside a single case, because each entry is bound through
  // into to a member of that case's local record.
  std::vector<FieldSpec> f;
  switch (kind) {
    case 0: {
      TextAttachment a;
      common_fields(a, f);
      f.push_back({"filename", false, into(a.filename, opt_string)});
      f.push_back({"description", false, into(a.description, opt_string)});
      if (auto e = strict::read_record(v, at, {"TextAttachment", f, f.size()})) {
        return std::unexpected(std::move(*e));
      }
      return Attachment(std::move(a));
    }
    case 1: {
      ImageAttachment a;
      common_fields(a, f);
      f.push_back({"mime_type", true, into(a.mime_type, strict::read_string)});
      f.push_back({"filename", false, into(a.filename, opt_string)});
      f.push_back({"description", false, into(a.description, opt_string)});
      f.push_back({"dimensions", false, into(a.dimensions, opt_dimensions)});
      if (auto e = strict::read_record(v, at, {"ImageAttachment", f, f.size()})) {
        return std::unexpected(std::move(*e));
      }
      return Attachment(std::move(a));
    }
    case 2: {
      AudioAttachment a;
      common_fields(a, f);
      f.push_back({"mime_type", true, into(a.mime_type, strict::read_string)});
      f.push_back({"filename", false, into(a.filename, opt_string)});
      f.push_back({"description", false, into(a.description, opt_string)});
      f.push_back({"duration", false, into(a.duration, opt_f64)});
      if (auto e = strict::read_record(v, at, {"AudioAttachment", f, f.size()})) {
        return std::unexpected(std::move(*e));
      }
      return Attachment(std::move(a));
    }
    // Reached only for index 3, Document, for the same reason as the default in
    // read_source_content.
    default: {
      DocumentAttachment a;
      common_fields(a, f);
      f.push_back({"mime_type", true, into(a.mime_type, strict::read_string)});
      f.push_back({"filename", false, into(a.filename, opt_string)});
      f.push_back({"description", false, into(a.description, opt_string)});
      f.push_back({"size", false, into(a.size, opt_u64)});
      if (auto e = strict::read_record(v, at, {"DocumentAttachment", f, f.size()})) {
        return std::unexpected(std::move(*e));
      }
      return Attachment(std::move(a));
    }
  }
}

}  // namespace


// All four alternatives have an id member, so one generic lambda covers them. The view points into
// this attachment and is valid only while it lives unchanged.
std::string_view Attachment::id() const {
  return std::visit([](const auto& a) -> std::string_view { return a.id; }, as_variant());
}

const AttachmentSource& Attachment::source() const {
  return std::visit([](const auto& a) -> const AttachmentSource& { return a.source; },
                    as_variant());
}

// index() is the held alternative, 0 to 3, which lines up with the name table by construction.
std::string_view Attachment::kind_name() const { return kAttachmentKinds[index()]; }

// For example, {"source_type": "Url", "data": {"url": "..."}} and ["Url", {"url": "..."}] both
// yield a UrlSource.
strict::Result<AttachmentSource> read_attachment_source(const Value& v, const Path& at) {
  return read_tagged<AttachmentSource>(v, at, "source_type", "data", kSourceVariants,
                                       kSourceExpected, read_source_content);
}

strict::Result<ImageDimensions> read_image_dimensions(const Value& v, const Path& at) {
  ImageDimensions d;
  const std::array<FieldSpec, 2> f = {{{"width", true, into(d.width, strict::read_u32)},
                                       {"height", true, into(d.height, strict::read_u32)}}};
  if (auto e = strict::read_record(v, at, {"ImageDimensions", f, 2})) {
    return std::unexpected(std::move(*e));
  }
  return d;
}

// For example, {"content": {...}, "type": "Text"} is accepted: the content is buffered and read
// once the tag gives its kind.
strict::Result<Attachment> read_attachment(const Value& v, const Path& at) {
  return read_tagged<Attachment>(v, at, "type", "content", kAttachmentKinds, kAttachmentExpected,
                                 read_attachment_content);
}

strict::Result<std::vector<Attachment>> read_attachment_list(const Value& v, const Path& at) {
  // Null and objects are refused here rather than treated as an empty list.
  if (v.kind() != Value::Kind::Array) return std::unexpected(strict::invalid_type(v, "a sequence", at));
  std::vector<Attachment> out;
  out.reserve(v.items().size());
  // Stops at the first bad item, and its error path ends in that item's index; earlier items read
  // are discarded.
  for (std::size_t i = 0; i < v.items().size(); ++i) {
    auto a = read_attachment(v.items()[i], at.index(i));
    if (!a) return std::unexpected(std::move(a.error()));
    out.push_back(std::move(*a));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Log forms

DebugNode debug_node(const AttachmentSource& s) {
  // Picks the log form per alternative at compile time through if constexpr; the final else branch
  // covers UrlSource.
  return std::visit(
      [](const auto& v) -> DebugNode {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, FilePathSource>) {
          return DebugNode::record("FilePath", {{"path", DebugNode::text(v.path)}});
        } else if constexpr (std::is_same_v<T, Base64Source>) {
          // The payload itself never goes to a log; its size is what helps.
          return DebugNode::record(
              "Base64", {{"data", DebugNode::atom(fmt::format("<{} bytes>", v.data.size()))},
                         {"mime_type", DebugNode::text(v.mime_type)}});
        } else {
          // The URL goes through mask_url_credentials before it reaches the node.
          return DebugNode::record("Url", {{"url", DebugNode::text(mask_url_credentials(v.url))}});
        }
      },
      s.as_variant());
}

DebugNode debug_node(const ImageDimensions& d) {
  // The 32-bit fields are widened to uint64_t for DebugNode::number.
  return DebugNode::record("ImageDimensions", {{"width", DebugNode::number(std::uint64_t{d.width})},
                                               {"height", DebugNode::number(std::uint64_t{d.height})}});
}

DebugNode debug_node(const TextAttachment& a) {
  return DebugNode::record("TextAttachment", {{"id", DebugNode::text(a.id)},
                                              {"source", debug_node(a.source)},
                                              {"filename", debug_node_optional_text(a.filename)},
                                              {"description", debug_node_optional_text(a.description)}});
}

DebugNode debug_node(const ImageAttachment& a) {
  return DebugNode::record(
      "ImageAttachment",
      {{"id", DebugNode::text(a.id)},
       {"source", debug_node(a.source)},
       {"mime_type", DebugNode::text(a.mime_type)},
       {"filename", debug_node_optional_text(a.filename)},
       {"description", debug_node_optional_text(a.description)},
       {"dimensions", a.dimensions ? DebugNode::some(debug_node(*a.dimensions)) : DebugNode::none()}});
}

DebugNode debug_node(const AudioAttachment& a) {
  return DebugNode::record(
      "AudioAttachment",
      {{"id", DebugNode::text(a.id)},
       {"source", debug_node(a.source)},
       {"mime_type", DebugNode::text(a.mime_type)},
       {"filename", debug_node_optional_text(a.filename)},
       {"description", debug_node_optional_text(a.description)},
       {"duration", a.duration ? DebugNode::some(DebugNode::number(*a.duration)) : DebugNode::none()}});
}

DebugNode debug_node(const DocumentAttachment& a) {
  return DebugNode::record(
      "DocumentAttachment",
      {{"id", DebugNode::text(a.id)},
       {"source", debug_node(a.source)},
       {"mime_type", DebugNode::text(a.mime_type)},
       {"filename", debug_node_optional_text(a.filename)},
       {"description", debug_node_optional_text(a.description)},
       {"size", a.size ? DebugNode::some(DebugNode::number(*a.size)) : DebugNode::none()}});
}

// Builds a tuple node named by kind_name, whose single item is the node of the held record.
DebugNode debug_node(const Attachment& a) {
  return std::visit(
      [&](const auto& v) { return DebugNode::tuple(std::string(a.kind_name()), {debug_node(v)}); },
      a.as_variant());
}

// Keeps the list order; an empty list gives an empty list node.
DebugNode debug_node(const std::vector<Attachment>& list) {
  std::vector<DebugNode> items;
  items.reserve(list.size());
  for (const auto& a : list) items.push_back(debug_node(a));
  return DebugNode::list(std::move(items));
}

}  // namespace brelm::shared_types
