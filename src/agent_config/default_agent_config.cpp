#include <agent_config/default_agent_config.hpp>
#include <shared_types/strict_json.hpp>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <array>
#include <iomanip>
#include <mutex>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>

namespace brelm::agent_config {

namespace builtin {
extern const unsigned char default_agents_json[];
extern const std::size_t default_agents_json_size;
extern const unsigned char computer_agent_default_json[];
extern const std::size_t computer_agent_default_json_size;
extern const unsigned char default_system_prompt_txt[];
extern const std::size_t default_system_prompt_txt_size;
}  // namespace builtin

namespace {

std::string_view as_text(const unsigned char* bytes, std::size_t size) {
  return {reinterpret_cast<const char*>(bytes), size};
}

struct Slot {
  std::once_flag once;
  const EmbeddedConfig* value = nullptr;
};

// A built-in document that does not parse is a defect of the build: stop rather than run with a
// partial configuration.
const EmbeddedConfig* parse_builtin(std::string_view name, std::string_view text) {
  auto parsed = parse_embedded_config(text);
  if (!parsed) {
    std::string msg = "Failed to parse embedded " + std::string(name) +
                      ". This is a bug - please check the JSON syntax.: " + parsed.error().message;
    SPDLOG_CRITICAL("{}", msg);
    std::fprintf(stderr, "%s\n", msg.c_str());
    std::abort();
  }
  // Lives until the process ends; nothing ever changes it.
  return new EmbeddedConfig(std::move(*parsed));
}

// Deepest nesting a data source may have to be re-written as JSON; deeper text is placed as it
// stands so that a hostile source cannot exhaust the stack of the recursive writer.
constexpr std::size_t kMaxDataSourceDepth = 256;

// Appends `text` when `out` stays within `max_bytes`; false (nothing appended) otherwise.
bool append_within(std::string& out, std::string_view text, std::size_t max_bytes) {
  if (text.size() > max_bytes - std::min(max_bytes, out.size())) return false;
  out += text;
  return true;
}

// A stream that appends to a text up to a bound and refuses the rest: what a writer produces past
// the bound is never held (the stream turns bad, and later writes cost nothing). Written in
// blocks: the JSON writer hands over one character at a time.
class BoundedAppend final : public std::streambuf {
 public:
  BoundedAppend(std::string& out, std::size_t max_bytes) : out_(out), max_bytes_(max_bytes) {
    setp(block_.data(), block_.data() + block_.size());
  }
  // Appends what is still in the block; false when the text would pass the bound.
  bool finish() { return flush(); }

 protected:
  int_type overflow(int_type ch) override {
    if (!flush()) return traits_type::eof();
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(ch);
      pbump(1);
    }
    return traits_type::not_eof(ch);
  }
  int sync() override { return flush() ? 0 : -1; }

 private:
  bool flush() {
    const auto held = static_cast<std::size_t>(pptr() - pbase());
    over_ = over_ || !append_within(out_, std::string_view(pbase(), held), max_bytes_);
    setp(block_.data(), block_.data() + block_.size());
    return !over_;
  }

  std::string& out_;
  const std::size_t max_bytes_;
  bool over_ = false;
  std::array<char, 16 * 1024> block_{};
};

// Appends the source as pretty JSON (keys sorted, two-space indent) when it is one JSON value,
// else as is; false once `out` would pass `max_bytes`.
bool append_data_source_body(std::string& out, const std::string& source, std::size_t max_bytes) {
  if (shared_types::strict::nested_deeper_than(source, kMaxDataSourceDepth)) return append_within(out, source, max_bytes);
  const nlohmann::json value = nlohmann::json::parse(source, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return append_within(out, source, max_bytes);
  BoundedAppend sink(out, max_bytes);
  std::ostream stream(&sink);
  // The parser takes only valid UTF-8, so the writer meets no text it would refuse.
  stream << std::setw(2) << value;
  return sink.finish();
}

}  // namespace

const std::string_view DEFAULT_SYSTEM_PROMPT =
    as_text(builtin::default_system_prompt_txt, builtin::default_system_prompt_txt_size);

std::string_view default_agents_json() {
  return as_text(builtin::default_agents_json, builtin::default_agents_json_size);
}

std::string_view computer_agent_default_json() {
  return as_text(builtin::computer_agent_default_json, builtin::computer_agent_default_json_size);
}

const EmbeddedConfig& default_embedded_config(bool computer_agent) {
  static Slot default_slot;
  static Slot computer_slot;
  Slot& slot = computer_agent ? computer_slot : default_slot;
  std::call_once(slot.once, [&] {
    slot.value = computer_agent
                     ? parse_builtin("computer_agent_default.json", computer_agent_default_json())
                     : parse_builtin("default_agents.json", default_agents_json());
  });
  return *slot.value;
}

const AgentConfig* find_agent_config(const AgentServers& agents, std::string_view agent_id) {
  auto it = agents.find(std::string(agent_id));
  return it == agents.end() ? nullptr : &it->second;
}

ContextServers clone_context_servers(const ContextServers& servers) {
  return servers;  // the records are plain values: a copy shares nothing
}

std::string apply_user_prompt_template(std::string_view template_text, std::string_view user_text) {
  static constexpr std::string_view kPlaceholder = "{user_prompt}";
  std::string out;
  out.reserve(template_text.size() + user_text.size());
  std::size_t pos = 0;
  for (;;) {
    auto hit = template_text.find(kPlaceholder, pos);
    if (hit == std::string_view::npos) break;
    out.append(template_text.substr(pos, hit - pos));
    out.append(user_text);
    pos = hit + kPlaceholder.size();
  }
  out.append(template_text.substr(pos));
  return out;
}

std::size_t user_prompt_template_size(std::string_view template_text, std::string_view user_text) {
  static constexpr std::string_view kPlaceholder = "{user_prompt}";
  std::size_t hits = 0;
  for (auto pos = template_text.find(kPlaceholder); pos != std::string_view::npos;
       pos = template_text.find(kPlaceholder, pos + kPlaceholder.size()))
    ++hits;
  const std::size_t kept = template_text.size() - hits * kPlaceholder.size();
  if (hits != 0 && user_text.size() > (SIZE_MAX - kept) / hits) return SIZE_MAX;
  return kept + hits * user_text.size();
}

std::optional<std::string> append_data_sources(std::string_view prompt, const std::vector<std::string>& sources,
                                               std::size_t max_bytes) {
  std::string out(prompt);
  out +=
      "\n\n<DATA_SOURCES>\n"
      "以下是可供使用的数据源信息，包含了后端API接口、数据库连接等外部数据源。\n"
      "在开发前端应用时，你可以使用这些数据源来获取真实数据，例如查询比特币交易额、股票价格、天气信息等。\n"
      "请根据开发需求合理使用这些数据源，并确保前端应用能够正确调用相关接口。\n"
      "使用 Axios 客户端或 Fetch API 进行 API 调用,或者根据当前框架的接口调用方式,来使用。\n"
      "\n";
  std::size_t i = 0;
  for (const auto& source : sources) {
    out += "数据源 " + std::to_string(++i) + ":\n";
    if (!append_data_source_body(out, source, max_bytes)) return std::nullopt;
    out += '\n';
  }
  out += "\n</DATA_SOURCES>";
  if (out.size() > max_bytes) return std::nullopt;
  return out;
}

}  // namespace brelm::agent_config
