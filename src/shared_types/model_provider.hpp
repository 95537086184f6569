#pragma once
// The model provider of a request or an agent configuration. It holds an API key, so it is read
// from JSON but never written as JSON; its log form masks the key and the host of the base URL.
#include <shared_types/strict_json.hpp>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

namespace brelm::shared_types {

struct ModelProviderConfig {
  std::string id;
  std::string name;
  std::string base_url;
  std::string api_key;
  bool requires_openai_auth = false;
  std::string default_model;
  std::optional<std::string> api_protocol;

  friend bool operator==(const ModelProviderConfig&, const ModelProviderConfig&) = default;
};

// Object form, or an array of the fields in declaration order (six or seven elements).
strict::Result<ModelProviderConfig> read_model_provider_config(const strict::Value& v,
                                                               const strict::Path& at);
// null reads as absent.
strict::Result<std::optional<ModelProviderConfig>> read_optional_model_provider_config(
    const strict::Value& v, const strict::Path& at);

// Independent deep copies (records are plain values; kept for the callers that name the copy).
ModelProviderConfig clone_model_provider_config(const ModelProviderConfig& c);
std::optional<ModelProviderConfig> clone_model_provider_config(
    const std::optional<ModelProviderConfig>& c);

// Whether the model configuration of a live session differs from a request's: true when exactly
// one is present, or both are and their ids differ. No other field is compared.
bool optional_text_differs(const std::optional<ModelProviderConfig>& current,
                           const std::optional<ModelProviderConfig>& requested);

// The key as logged: first four bytes, "***", last four bytes; "***" at 8 bytes or fewer.
std::string mask_api_key(std::string_view key);

// A URL for log lines: scheme, masked host, port, path and query; user part and fragment dropped;
// "***" for anything that is not an absolute URL with a host.
std::string mask_url(std::string_view url);

// "ModelProviderConfig {id: …, name: …, model: …, base_url: …, api_key: …, requires_openai_auth: …,
// api_protocol: …}" — one line in every mode.
std::string log_form(const ModelProviderConfig& c);
// "None", or "Some(" + log_form + ")".
std::string log_form(const std::optional<ModelProviderConfig>& c);

}  // namespace brelm::shared_types

template <>
struct fmt::formatter<brelm::shared_types::ModelProviderConfig> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const brelm::shared_types::ModelProviderConfig& c, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(brelm::shared_types::log_form(c), ctx);
  }
};
