#pragma once
// The component schemas the shared records contribute to the API document (OpenAPI 3.1).
#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace brelm::shared_types {

using NamedSchema = std::pair<std::string, nlohmann::json>;

// Appends the schemas the chat request refers to, in this order: Attachment, ModelProviderConfig,
// ChatAgentConfig, TextAttachment, ImageAttachment, AudioAttachment, DocumentAttachment,
// AttachmentSource, ImageDimensions, ChatAgentServerConfig, ChatContextServerConfig,
// ServiceResourceLimits.
void append_chat_request_schemas(std::vector<NamedSchema>& out);

// The schema registered as "HealthResponse".
nlohmann::json health_response_schema();

}  // namespace brelm::shared_types
