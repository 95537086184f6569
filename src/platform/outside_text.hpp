#pragma once
// Text that came from outside the program (a request, an agent, a configuration file) keeps this
// type while it travels: formatted into a log line it is always escaped (C0 and C1 controls, DEL,
// bidirectional controls, U+2028/U+2029), so no forgotten call can let it forge a line, move the
// cursor or turn the text around it. Everything but a log line reads the text itself, by name.
#include <platform/text.hpp>

#include <fmt/format.h>

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brelm::platform {

class OutsideText {
 public:
  OutsideText() = default;
  OutsideText(std::string text) : text_(std::move(text)) {}  // NOLINT: outside text arrives as a string
  OutsideText(const char* text) : text_(text) {}             // NOLINT

  // The text as it came: for everything but a log line.
  const std::string& text() const& { return text_; }
  std::string text() && { return std::move(text_); }
  // Named, never implicit: a function that takes a string_view and logs it must not get it unasked.
  explicit operator std::string_view() const { return text_; }
  bool empty() const { return text_.empty(); }
  std::size_t size() const { return text_.size(); }

  friend bool operator==(const OutsideText&, const OutsideText&) = default;
  friend std::strong_ordering operator<=>(const OutsideText&, const OutsideText&) = default;

 private:
  std::string text_;
};

// The text of an optional outside text, for what is no log line.
inline std::optional<std::string> raw_text(std::optional<OutsideText> t) {
  if (!t) return std::nullopt;
  return std::move(*t).text();
}

}  // namespace brelm::platform

// The one way an outside text reaches a log line: escaped.
template <>
struct fmt::formatter<brelm::platform::OutsideText> : fmt::formatter<std::string_view> {
  auto format(const brelm::platform::OutsideText& t, fmt::format_context& ctx) const {
    const std::string shown = brelm::platform::escape_for_log(t.text());
    return fmt::formatter<std::string_view>::format(shown, ctx);
  }
};
