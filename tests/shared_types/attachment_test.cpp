// Attachments and their sources: tagged forms in either key order, strict records, numbers.
#include <shared_types/attachment.hpp>

#include <gtest/gtest.h>

namespace {

using namespace brelm::shared_types;
using strict::ErrorKind;

// These helpers bind each reader to strict::read_text, which parses the whole text; each helper
// returns either the value or a strict error.
strict::Result<std::vector<Attachment>> read_list(std::string_view text) {
  return strict::read_text(text, read_attachment_list);
}
strict::Result<AttachmentSource> read_source(std::string_view text) {
  return strict::read_text(text, read_attachment_source);
}
strict::Result<Attachment> read_one(std::string_view text) {
  return strict::read_text(text, read_attachment);
}

// A valid FilePath source in tagged form, spliced into most bodies below so that each case fails
// only on the part it is about.
constexpr const char* kSrc = R"({"source_type":"FilePath","data":{"path":"a.txt"}})";

// Builds a Text attachment with id t1 and kSrc as its source. The fields passed in go right after
// the source and must begin with a comma. With "" it gives
// {"type":"Text","content":{"id":"t1","source":…}}, and the final "}}" closes content and then the
// outer object.
std::string text_att(const std::string& content_fields) {
  return std::string(R"({"type":"Text","content":{"id":"t1","source":)") + kSrc + content_fields +
         "}}";
}

struct ErrorCase {
  const char* name;
  std::string body;
  ErrorKind kind;
  const char* field_or_path;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class AttachmentErrors : public ::testing::TestWithParam<ErrorCase> {};

// For MissingField and DuplicateField the table's last column is compared with the bare key name
// in `field`. For every other kind it is compared with the dotted `path` from the root, which is
// "" for an error at the top level.
TEST_P(AttachmentErrors, Refused) {
  const auto& c = GetParam();
  auto r = read_one(c.body);
  ASSERT_FALSE(r) << c.body;
  EXPECT_EQ(r.error().kind, c.kind) << r.error().describe();
  if (c.kind == ErrorKind::MissingField || c.kind == ErrorKind::DuplicateField) {
    EXPECT_EQ(r.error().field, c.field_or_path) << r.error().describe();
  } else {
    EXPECT_EQ(r.error().path, c.field_or_path) << r.error().describe();
  }
}

// The table pins down the tag and record rules. Kind names are case-sensitive, and a second `type`
// or `content` is refused even when `content` comes first and is held until `type` is known.
// Numbers are checked by kind and range: width 640.0 is a wrong type, while -1 or 4294967296
// (2^32) is an invalid value. A three-position Text record is InvalidLength; a five-position one
// is TrailingCharacters when read right after `type`, but InvalidLength when it was held.
INSTANTIATE_TEST_SUITE_P(
    Table, AttachmentErrors,
    ::testing::Values(
        ErrorCase{"lowercase_kind", R"({"type":"text","content":{}})", ErrorKind::UnknownVariant,
                  "type"},
        ErrorCase{"video_kind", R"({"type":"Video","content":{}})", ErrorKind::UnknownVariant,
                  "type"},
        ErrorCase{"no_type", R"({"content":{}})", ErrorKind::MissingField, "type"},
        ErrorCase{"neither_key", R"({"x":1})", ErrorKind::MissingField, "type"},
        ErrorCase{"no_content", R"({"type":"Text"})", ErrorKind::MissingField, "content"},
        ErrorCase{"second_type", R"({"type":"Text","type":"Text","content":{}})",
                  ErrorKind::DuplicateField, "type"},
        ErrorCase{"second_content_after_held",
                  R"({"content":{},"content":{},"type":"Text"})", ErrorKind::DuplicateField,
                  "content"},
        ErrorCase{"late_type_again", text_att("").insert(text_att("").size() - 1, R"(,"type":"Text")"),
                  ErrorKind::DuplicateField, "type"},
        ErrorCase{"image_without_mime",
                  std::string(R"({"type":"Image","content":{"id":"i","source":)") + kSrc + "}}",
                  ErrorKind::MissingField, "mime_type"},
        ErrorCase{"id_before_source", R"({"type":"Text","content":{}})", ErrorKind::MissingField,
                  "id"},
        ErrorCase{"empty_dimensions",
                  std::string(R"({"type":"Image","content":{"id":"i","mime_type":"image/png","source":)") +
                      kSrc + R"(,"dimensions":{}}})",
                  ErrorKind::MissingField, "width"},
        ErrorCase{"width_float",
                  std::string(R"({"type":"Image","content":{"id":"i","mime_type":"m","source":)") +
                      kSrc + R"(,"dimensions":{"width":640.0,"height":1}}})",
                  ErrorKind::InvalidType, "content.dimensions.width"},
        ErrorCase{"width_negative",
                  std::string(R"({"type":"Image","content":{"id":"i","mime_type":"m","source":)") +
                      kSrc + R"(,"dimensions":{"width":-1,"height":1}}})",
                  ErrorKind::InvalidValue, "content.dimensions.width"},
        ErrorCase{"width_too_big",
                  std::string(R"({"type":"Image","content":{"id":"i","mime_type":"m","source":)") +
                      kSrc + R"(,"dimensions":{"width":4294967296,"height":1}}})",
                  ErrorKind::InvalidValue, "content.dimensions.width"},
        ErrorCase{"size_negative",
                  std::string(R"({"type":"Document","content":{"id":"d","mime_type":"m","source":)") +
                      kSrc + R"(,"size":-1}})",
                  ErrorKind::InvalidValue, "content.size"},
        ErrorCase{"size_fraction",
                  std::string(R"({"type":"Document","content":{"id":"d","mime_type":"m","source":)") +
                      kSrc + R"(,"size":1.5}})",
                  ErrorKind::InvalidType, "content.size"},
        ErrorCase{"record_three_positions",
                  std::string(R"({"type":"Text","content":["t",)") + kSrc + R"(,null]})",
                  ErrorKind::InvalidLength, "content"},
        ErrorCase{"record_five_positions_read_at_once",
                  std::string(R"({"type":"Text","content":["t",)") + kSrc + R"(,null,null,null]})",
                  ErrorKind::TrailingCharacters, "content"},
        ErrorCase{"record_five_positions_held",
                  std::string(R"({"content":["t",)") + kSrc + R"(,null,null,null],"type":"Text"})",
                  ErrorKind::InvalidLength, "content"},
        ErrorCase{"positional_one", R"(["Text"])", ErrorKind::InvalidLength, ""},
        ErrorCase{"positional_three", std::string(R"(["Text",["t",)") + kSrc + R"(,null,null],1])",
                  ErrorKind::TrailingCharacters, ""},
        ErrorCase{"null_attachment", "null", ErrorKind::InvalidType, ""},
        ErrorCase{"null_record", R"({"type":"Text","content":null})", ErrorKind::InvalidType,
                  "content"}),
    [](const auto& tp) { return std::string(tp.param.name); });

// A list must be an array: [] reads as empty, but null is refused rather than taken as no
// attachments.
TEST(Attachment, ListFormsAndOrder) {
  auto empty = read_list("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto null = read_list("null");
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error().kind, ErrorKind::InvalidType);

  // Each element uses a different accepted form. The Document puts content before type, skips the
  // unknown key "zz" and orders its source data before source_type. The Audio is fully positional,
  // including its Base64 source. The Image has its type as {"Image":null} and its dimensions as
  // the array [640,480].
  auto list = read_list(std::string("[") + text_att("") + "," +
                        R"({"content":{"id":"d1","mime_type":"application/pdf","size":0,"filename":null,)"
                        R"("source":{"data":{"url":"https://e.x/f.pdf"},"source_type":"Url"}},"zz":[1],"type":"Document"},)"
                        R"(["Audio",["a1",["Base64",{"data":"AAAA","mime_type":"audio/wav"}],"audio/wav",null,"d",3]],)"
                        R"({"type":{"Image":null},"content":{"id":"i1","mime_type":"image/png","source":)" +
                        kSrc + R"(,"dimensions":[640,480],"size":5}})" + "]");
  ASSERT_TRUE(list) << list.error().describe();
  ASSERT_EQ(list->size(), 4u);
  const auto& l = *list;
  EXPECT_EQ(l[0].id(), "t1");
  EXPECT_EQ(l[0].kind_name(), "Text");
  EXPECT_EQ(std::get<TextAttachment>(l[0]).filename, std::nullopt);

  const auto& doc = std::get<DocumentAttachment>(l[1]);
  EXPECT_EQ(doc.id, "d1");
  EXPECT_EQ(doc.size, 0u);
  EXPECT_EQ(std::get<AttachmentSource::Url>(doc.source).url, "https://e.x/f.pdf");

  const auto& audio = std::get<AudioAttachment>(l[2]);
  // The positional duration 3 is an integer in the text, but it reads as the double 3.0.
  EXPECT_EQ(audio.duration, 3.0);
  EXPECT_EQ(audio.description, "d");
  EXPECT_EQ(std::get<Base64Source>(audio.source), (Base64Source{"AAAA", "audio/wav"}));

  const auto& image = std::get<ImageAttachment>(l[3]);
  EXPECT_EQ(image.dimensions, (ImageDimensions{640, 480}));
  // id() answers for every kind, whichever form the element was read from.
  for (const auto& a : l) EXPECT_FALSE(a.id().empty());
}

TEST(Attachment, ContentBeforeTypeReadsTheSame) {
  // The extra filename, mime_type and x fields are accepted on a Text attachment. The second body
  // gives the same fields in another order, with content ahead of type.
  auto a = read_one(text_att(R"(,"filename":"f","mime_type":"ignored","x":{"y":null})"));
  auto b = read_one(std::string(R"({"content":{"id":"t1","x":{"y":null},"filename":"f","mime_type":"ignored","source":)") +
                    kSrc + R"(},"type":"Text"})");
  ASSERT_TRUE(a) << a.error().describe();
  ASSERT_TRUE(b) << b.error().describe();
  // Equality shows that content held until its type arrives is read exactly as content read after
  // the type.
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(std::get<TextAttachment>(*a).filename, "f");
}

// The duration takes an integer or a fractional number, and null reads as absent; a quoted number
// is refused.
TEST(Attachment, DurationAndSizeNumbers) {
  auto audio = [](const char* duration) {
    return read_one(std::string(R"({"type":"Audio","content":{"id":"a","mime_type":"m","source":)") +
                    kSrc + R"(,"duration":)" + duration + "}}");
  };
  EXPECT_EQ(std::get<AudioAttachment>(*audio("3")).duration, 3.0);
  EXPECT_EQ(std::get<AudioAttachment>(*audio("2.5")).duration, 2.5);
  EXPECT_EQ(std::get<AudioAttachment>(*audio("null")).duration, std::nullopt);
  EXPECT_FALSE(audio("\"3\""));
  // 18446744073709551615 is 2^64 − 1, and it reads exactly. So size holds the full unsigned 64-bit
  // range, while width in the table stops below 2^32.
  auto big = read_one(std::string(R"({"type":"Document","content":{"id":"d","mime_type":"m","source":)") +
                      kSrc + R"(,"size":18446744073709551615}})");
  ASSERT_TRUE(big) << big.error().describe();
  EXPECT_EQ(std::get<DocumentAttachment>(*big).size, 18446744073709551615ull);
}

struct SourceCase {
  const char* name;
  const char* body;
  ErrorKind kind;
  const char* field_or_path;
};

void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }

class SourceErrors : public ::testing::TestWithParam<SourceCase> {};

// Same check as for attachments: the field name for missing or repeated keys, and the error path
// for everything else.
TEST_P(SourceErrors, Refused) {
  const auto& c = GetParam();
  auto r = read_source(c.body);
  ASSERT_FALSE(r) << c.body;
  EXPECT_EQ(r.error().kind, c.kind) << r.error().describe();
  if (c.kind == ErrorKind::MissingField || c.kind == ErrorKind::DuplicateField) {
    EXPECT_EQ(r.error().field, c.field_or_path) << r.error().describe();
  } else {
    EXPECT_EQ(r.error().path, c.field_or_path) << r.error().describe();
  }
}

// Only the adjacent-tag form and the positional pair are read, so {"Url":{…}} with the variant
// name as key is a missing source_type. A tag may be the object {"Url":null}, but giving that
// variant a value is InvalidType at source_type.Url, and an empty tag object is InvalidLength. A
// repeated key inside data reports the bare field "url".
INSTANTIATE_TEST_SUITE_P(
    Table, SourceErrors,
    ::testing::Values(
        SourceCase{"bare_string", R"("Url")", ErrorKind::InvalidType, ""},
        SourceCase{"variant_name_as_key", R"({"Url":{"url":"x"}})", ErrorKind::MissingField,
                   "source_type"},
        SourceCase{"lowercase", R"({"source_type":"url","data":{"url":"x"}})",
                   ErrorKind::UnknownVariant, "source_type"},
        SourceCase{"other_kind", R"({"source_type":"Http","data":{"url":"x"}})",
                   ErrorKind::UnknownVariant, "source_type"},
        SourceCase{"second_source_type",
                   R"({"source_type":"Url","data":{"url":"x"},"source_type":"Url"})",
                   ErrorKind::DuplicateField, "source_type"},
        SourceCase{"second_data_held", R"({"data":{"url":"x"},"data":{},"source_type":"Url"})",
                   ErrorKind::DuplicateField, "data"},
        SourceCase{"file_with_url_only", R"({"source_type":"FilePath","data":{"url":"x"}})",
                   ErrorKind::MissingField, "path"},
        SourceCase{"base64_empty", R"({"source_type":"Base64","data":{}})",
                   ErrorKind::MissingField, "data"},
        SourceCase{"base64_no_mime", R"({"source_type":"Base64","data":{"data":"AA=="}})",
                   ErrorKind::MissingField, "mime_type"},
        SourceCase{"null_path", R"({"source_type":"FilePath","data":{"path":null}})",
                   ErrorKind::InvalidType, "data.path"},
        SourceCase{"record_as_array", R"({"source_type":"FilePath","data":["a.txt"]})",
                   ErrorKind::InvalidType, "data"},
        SourceCase{"held_record_as_array", R"({"data":["a.txt"],"source_type":"FilePath"})",
                   ErrorKind::InvalidType, "data"},
        SourceCase{"duplicate_inner_key", R"({"source_type":"Url","data":{"url":"a","url":"b"}})",
                   ErrorKind::DuplicateField, "url"},
        SourceCase{"tag_object_with_value", R"({"source_type":{"Url":{}},"data":{"url":"x"}})",
                   ErrorKind::InvalidType, "source_type.Url"},
        SourceCase{"tag_empty_object", R"({"source_type":{},"data":{"url":"x"}})",
                   ErrorKind::InvalidLength, "source_type"},
        SourceCase{"positional_name_only", R"(["Url"])", ErrorKind::InvalidLength, ""},
        SourceCase{"positional_trailing_comma", R"(["Url",{"url":"x"},])",
                   ErrorKind::TrailingComma, ""},
        SourceCase{"positional_three", R"(["Url",{"url":"x"},{}])",
                   ErrorKind::TrailingCharacters, ""},
        SourceCase{"null", "null", ErrorKind::InvalidType, ""}),
    [](const auto& tp) { return std::string(tp.param.name); });

// Five spellings of one URL source must all read equal to it. They differ in key order, carry
// unknown keys around and inside data, use an object tag, or take the two-element positional form.
TEST(AttachmentSource, AcceptedForms) {
  const AttachmentSource url = UrlSource{"https://x/y"};
  const char* forms[] = {
      R"({"source_type":"Url","data":{"url":"https://x/y"}})",
      R"({"data":{"url":"https://x/y"},"source_type":"Url"})",
      R"({"a":[1],"data":{"z":{},"url":"https://x/y"},"b":null,"source_type":"Url","c":"d"})",
      R"({"source_type":{"Url":null},"data":{"url":"https://x/y"}})",
      R"(["Url",{"url":"https://x/y"}])",
  };
  // ASSERT stops at the first form that fails to read, so *r is never dereferenced on an error.
  for (const char* f : forms) {
    auto r = read_source(f);
    ASSERT_TRUE(r) << f << ": " << r.error().describe();
    EXPECT_EQ(*r, url) << f;
  }
  // Only shapes are checked here: an empty path, undecodable Base64, an unparsable URL all read.
  EXPECT_TRUE(read_source(R"({"source_type":"FilePath","data":{"path":""}})"));
  // The Base64 payload is not decoded while reading, so "%%%" is accepted.
  EXPECT_TRUE(read_source(R"({"source_type":"Base64","data":{"data":"%%%","mime_type":"x"}})"));
  EXPECT_TRUE(read_source(R"({"source_type":"Url","data":{"url":"::::"}})"));
}

// The message quotes the rejected tag and then lists the known names in the order FilePath,
// Base64, Url.
TEST(AttachmentSource, UnknownVariantListsTheNames) {
  auto r = read_source(R"({"source_type":"url","data":{}})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "unknown variant `url`, expected one of `FilePath`, `Base64`, `Url`");
}

}  // namespace
