/*
 * Builds the JSON schemas of the chat request's records and of the health response as nlohmann
 * JSON trees, from a handful of small builders that add a type, a nullable type, a reference or a
 * description. A reference reads "#/components/schemas/<name>", and every name referenced here is
 * among those append_chat_request_schemas adds, so the list it fills resolves on its own. The two
 * tagged unions, attachments and their sources, are built from tables as oneOf lists of objects
 * whose tag field is an enum of a single value. The descriptions are the Chinese text shown to the
 * API's readers.
 */
#include <shared_types/api_schemas.hpp>

namespace brelm::shared_types {

using nlohmann::json;

namespace {

constexpr const char* kRefPrefix = "#/components/schemas/";

// A null description leaves the schema without one; the schema is taken by value and returned, so
// callers pass temporaries.
json described(json schema, const char* description) {
  if (description != nullptr) schema["description"] = description;
  return schema;
}

json text(const char* description = nullptr) { return described({{"type", "string"}}, description); }

// The type becomes a pair with "null": nullable("string", "x") gives
// {"type":["string","null"],"description":"x"}.
json nullable(const char* type, const char* description) {
  return described({{"type", json::array({type, "null"})}}, description);
}

// With a description, it sits beside "$ref" in the same object.
json ref(const std::string& name, const char* description = nullptr) {
  return described({{"$ref", kRefPrefix + name}}, description);
}

// An optional record: null, or the record; the description stands on the reference.
json optional_ref(const std::string& name, const char* description) {
  // The description goes on the reference alternative inside oneOf, not on the oneOf object
  // itself.
  return {{"oneOf", json::array({json{{"type", "null"}}, ref(name, description)})}};
}

json string_map(bool is_nullable, const char* description) {
  // Keys and values are both strings; nullable widens only the map's own type to
  // ["object","null"].
  json s = {{"type", is_nullable ? json::array({"object", "null"}) : json("object")},
            {"propertyNames", {{"type", "string"}}},
            {"additionalProperties", {{"type", "string"}}}};
  return described(std::move(s), description);
}

json nullable_string_list(const char* description) {
  return described({{"type", json::array({"array", "null"})}, {"items", {{"type", "string"}}}},
                   description);
}

json object(json properties, std::vector<std::string> required, const char* description) {
  json s = {{"type", "object"}, {"properties", std::move(properties)}};
  // An empty list leaves "required" out entirely, so the config records built with {} below
  // declare no required member.
  if (!required.empty()) s["required"] = required;
  return described(std::move(s), description);
}

json attachment_schema() {
  struct Kind {
    const char* tag;
    const char* record;
    const char* description;
  };
  // Each row becomes one oneOf item {"type":<tag>,"content":<record ref>}; a text attachment reads
  // {"type":"Text","content":{...TextAttachment...}}.
  const Kind kinds[] = {{"Text", "TextAttachment", "文本附件"},
                        {"Image", "ImageAttachment", "图像附件"},
                        {"Audio", "AudioAttachment", "音频附件"},
                        {"Document", "DocumentAttachment", "文档附件"}};
  json items = json::array();
  for (const auto& k : kinds) {
    items.push_back(object({{"content", ref(k.record, k.description)},
                            {"type", {{"type", "string"}, {"enum", json::array({k.tag})}}}},
                           {"content", "type"}, k.description));
  }
  return {{"oneOf", std::move(items)}, {"description", "附件枚举 - 支持多种媒体类型"}};
}

// Fields shared by all four attachment records; only id and source are required in every one of
// them.
json common_attachment_properties() {
  return {{"id", text("附件唯一标识")},
          {"source", ref("AttachmentSource", "数据源")},
          {"filename", nullable("string", "可选的文件名")},
          {"description", nullable("string", "可选的描述")}};
}

json text_attachment_schema() {
  return object(common_attachment_properties(), {"id", "source"}, "文本附件");
}

json image_attachment_schema() {
  json p = common_attachment_properties();
  // mime_type is added and required for image, audio and document attachments, but a text
  // attachment has none.
  p["mime_type"] = text("MIME 类型 (如: image/jpeg, image/png)");
  p["dimensions"] = optional_ref("ImageDimensions", "可选的尺寸信息");
  return object(std::move(p), {"id", "source", "mime_type"}, "图像附件");
}

json audio_attachment_schema() {
  json p = common_attachment_properties();
  p["mime_type"] = text("MIME 类型 (如: audio/mp3, audio/wav)");
  // Duration may be null, or a number with format double.
  p["duration"] = described({{"type", json::array({"number", "null"})}, {"format", "double"}},
                            "可选的时长（秒）");
  return object(std::move(p), {"id", "source", "mime_type"}, "音频附件");
}

json document_attachment_schema() {
  json p = common_attachment_properties();
  p["mime_type"] = text("MIME 类型 (如: application/pdf, text/plain)");
  // Size may be null, or a non-negative integer with format int64.
  p["size"] = described(
      {{"type", json::array({"integer", "null"})}, {"format", "int64"}, {"minimum", 0.0}},
      "可选的文件大小（字节）");
  return object(std::move(p), {"id", "source", "mime_type"}, "文档附件");
}

json image_dimensions_schema() {
  // One object serves as both width's and height's schema, each a non-negative int32.
  json u32 = {{"type", "integer"}, {"format", "int32"}, {"minimum", 0.0}};
  return object({{"width", u32}, {"height", u32}}, {"width", "height"}, "图像尺寸信息");
}

json attachment_source_schema() {
  struct Variant {
    const char* tag;
    std::vector<std::string> fields;
    const char* description;
  };
  // Each row becomes {"source_type":<tag>,"data":{...}}; a Base64 source needs data.data and
  // data.mime_type, both strings.
  const Variant variants[] = {{"FilePath", {"path"}, "文件路径，相对于项目目录"},
                              {"Base64", {"data", "mime_type"}, "Base64 编码的数据"},
                              {"Url", {"url"}, "URL 链接"}};
  json items = json::array();
  for (const auto& v : variants) {
    json fields = json::object();
    // Every listed field is a plain string, and the same list is passed as required, so all of a
    // variant's fields must be present.
    for (const auto& f : v.fields) fields[f] = text();
    items.push_back(object(
        {{"data", object(std::move(fields), v.fields, v.description)},
         {"source_type", {{"type", "string"}, {"enum", json::array({v.tag})}}}},
        {"data", "source_type"}, v.description));
  }
  return {{"oneOf", std::move(items)}, {"description", "附件数据源类型"}};
}

json model_provider_config_schema() {
  // Attaches an "example" value to a property schema without changing anything else in it.
  auto with_example = [](json s, json example) {
    s["example"] = std::move(example);
    return s;
  };
  json p = {
      {"id", with_example(text("模型id,确保唯一性"), "id")},
      {"name", with_example(text("提供商名称 (如: glm, anthropic, openai, qwen, ernie, moonshot)"),
                            "openai")},
      {"base_url", with_example(text("API 基础 URL"), "https://api.openai.com/v1")},
      {"api_key", with_example(text("密钥"), "sk-...")},
      {"requires_openai_auth",
       with_example(described({{"type", "boolean"}}, "是否需要 OpenAI 兼容的认证"), true)},
      {"default_model", with_example(text("默认模型名称"), "gpt-4")},
      {"api_protocol",
       with_example(nullable("string", "模型接口协议类型 (anthropic/openai)，默认为 openai"),
                    "openai")},
  };
  // api_protocol is left out of the required list, so it is the one optional property of this
  // record.
  return object(std::move(p),
                {"id", "name", "base_url", "api_key", "requires_openai_auth", "default_model"},
                "模型提供商配置");
}

json chat_agent_config_schema() {
  // A map from a server name to a ChatContextServerConfig; it is not nullable but, like every
  // property here, not required.
  json context_servers = {{"type", "object"},
                          {"propertyNames", {{"type", "string"}}},
                          {"additionalProperties", ref("ChatContextServerConfig")},
                          {"description",
                           "MCP 服务器配置（Context Servers）\n\n可配置多个 MCP 工具服务器。\n"
                           "如果不传，使用内部默认的 MCP 配置。"}};
  json p = {
      {"agent_server",
       optional_ref("ChatAgentServerConfig",
                    "单个 Agent 服务器配置（可选）\n\n用于覆盖默认的 Agent 执行命令、参数、环境变量等。\n"
                    "如果不传，使用内部默认配置 (claude-code-acp-ts)。")},
      {"context_servers", std::move(context_servers)},
      {"resource_limits",
       optional_ref("ServiceResourceLimits",
                    "可选的容器资源限制配置\n\n如果提供，将覆盖服务级别的默认资源限制。\n"
                    "支持动态设置内存、CPU、Swap、磁盘和进程数等资源限制。")},
  };
  // No property is required, so an empty object is a valid ChatAgentConfig.
  return object(std::move(p), {},
                "Chat 接口的 Agent 配置\n\n包含单个 Agent 的运行时配置和多个 MCP 服务器配置。\n"
                "提示词由独立入参 (system_prompt, user_prompt) 控制，不在此结构中。");
}

json chat_agent_server_config_schema() {
  json p = {
      {"agent_id", nullable("string", "Agent 标识符（可选，默认使用 \"claude-code-acp-ts\"）")},
      {"command", nullable("string", "执行命令（如 \"claude-code-acp-ts\", \"custom-agent\"）")},
      {"args", nullable_string_list("命令参数")},
      {"env", string_map(true, "环境变量")},
      {"metadata", string_map(true, "元数据（可选）")},
  };
  // As with ChatAgentConfig, every property may be absent, and most may also be null.
  return object(std::move(p), {},
                "单个 Agent 服务器配置\n\n对应内部 AgentConfig 的简化版本，只暴露必要的运行时配置。");
}

json chat_context_server_config_schema() {
  json p = {
      {"source", text("服务器来源类型: \"custom\" 或 \"local\"")},
      {"enabled", described({{"type", "boolean"}}, "是否启用")},
      {"command", nullable("string", "执行命令 (如 \"bunx\", \"uvx\", \"npx\")")},
      {"args", nullable_string_list("命令参数")},
      {"env", string_map(true, "环境变量")},
  };
  return object(std::move(p), {}, "MCP 服务器配置");
}

json service_resource_limits_schema() {
  // Each limit may be null, or a number with format double.
  auto f64 = [](const char* d) {
    return described({{"type", json::array({"number", "null"})}, {"format", "double"}}, d);
  };
  json p = {{"memory_limit", f64("内存限制（字节，支持浮点数输入）")},
            {"cpu_limit", f64("CPU 限制（核心数）")},
            {"swap_limit", f64("交换空间限制（字节，支持浮点数输入）")}};
  return object(std::move(p), {}, "服务资源限制配置");
}

}  // namespace

void append_chat_request_schemas(std::vector<NamedSchema>& out) {
  // Names must match the ref() names above exactly, or those references point at nothing; `out`
  // receives them in this order after whatever it already holds.
  out.emplace_back("Attachment", attachment_schema());
  out.emplace_back("ModelProviderConfig", model_provider_config_schema());
  out.emplace_back("ChatAgentConfig", chat_agent_config_schema());
  out.emplace_back("TextAttachment", text_attachment_schema());
  out.emplace_back("ImageAttachment", image_attachment_schema());
  out.emplace_back("AudioAttachment", audio_attachment_schema());
  out.emplace_back("DocumentAttachment", document_attachment_schema());
  out.emplace_back("AttachmentSource", attachment_source_schema());
  out.emplace_back("ImageDimensions", image_dimensions_schema());
  out.emplace_back("ChatAgentServerConfig", chat_agent_server_config_schema());
  out.emplace_back("ChatContextServerConfig", chat_context_server_config_schema());
  out.emplace_back("ServiceResourceLimits", service_resource_limits_schema());
}

// Not added by append_chat_request_schemas: the health response is returned on its own.
json health_response_schema() {
  json p = {
      {"status", {{"type", "string"}, {"description", "服务状态"}, {"example", "healthy"}}},
      {"timestamp",
       {{"type", "string"},
        {"format", "date-time"},
        {"description", "时间戳"},
        {"example", "2024-01-15T10:30:00Z"}}},
      {"service", {{"type", "string"}, {"description", "服务名称"}, {"example", "agent-runner"}}},
  };
  return object(std::move(p), {"status", "timestamp", "service"},
                "健康检查响应结构\n\n用于所有服务的健康检查端点返回统一格式");
}

}  // namespace brelm::shared_types
