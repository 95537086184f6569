/*
 * Builds the runner's OpenAPI 3.1 document as an nlohmann::json value, using small helpers in the
 * unnamed namespace that each return one schema, media, response or operation fragment. Each
 * public *_schema function returns a name paired with an object schema. ApiDoc::openapi writes the
 * six paths, then fills components with the shared chat-request schemas, these local schemas, the
 * health schema and one "HttpResult_<Data>" envelope per response record. Every "$ref" from
 * schema_ref points into components/schemas by name, so openapi() or the shared schema helpers
 * must put that name there.
 */
#include <agent_runner/http/openapi.hpp>

#include <shared_types/api_schemas.hpp>

namespace brelm::agent_runner {
namespace {

using json = nlohmann::json;

// Property schema with "type" and "description". "format" and "example" are added only when given,
// so a null example means no example, and no property can show JSON null as its example. `type` is
// a json so that it can be one type name or an array of names.
json prop(json type, std::string_view description, json example = nullptr, const char* format = nullptr) {
  json p{{"type", std::move(type)}, {"description", description}};
  if (format) p["format"] = format;
  if (!example.is_null()) p["example"] = std::move(example);
  return p;
}
json str(std::string_view d, json example = nullptr) { return prop("string", d, std::move(example)); }
// Nullable string in OpenAPI 3.1 form: the type is the array ["string", "null"] instead of a
// nullable flag.
json nstr(std::string_view d, json example = nullptr) { return prop(json::array({"string", "null"}), d, std::move(example)); }
// Reference into components/schemas: "Attachment" gives {"$ref":
// "#/components/schemas/Attachment"}. The named schema must be added to components or the
// reference dangles.
json schema_ref(std::string_view name) { return json{{"$ref", "#/components/schemas/" + std::string(name)}}; }
// Optional nested object, written as oneOf a null schema or the reference. The description sits on
// the reference object beside "$ref", which OpenAPI 3.1 permits.
json optional_ref(std::string_view name, std::string_view description) {
  json r = schema_ref(name);
  r["description"] = description;
  return json{{"oneOf", json::array({json{{"type", "null"}}, std::move(r)})}};
}
// "required" is left out entirely when the list is empty, rather than written as an empty array.
json object(std::string_view description, json properties, json required) {
  json o{{"type", "object"}, {"description", description}, {"properties", std::move(properties)}};
  if (!required.empty()) o["required"] = std::move(required);
  return o;
}
// Content map with one entry, shaped {"<media type>": {"schema": ...}}.
json media(std::string_view type, json schema) { return json{{type, json{{"schema", std::move(schema)}}}}; }
// "content" is added only when given, so bodyless answers such as the 400 and 500 entries carry
// just a description.
json response(std::string_view description, json content = nullptr) {
  json r{{"description", description}};
  if (!content.is_null()) r["content"] = std::move(content);
  return r;
}
// Success answers are described as the envelope, not the bare record. For example, data_name
// "ChatResponse" refers to "HttpResult_ChatResponse", which openapi() builds with
// http_result_schema.
json envelope_response(std::string_view description, std::string_view data_name) {
  return response(description, media("application/json", schema_ref("HttpResult_" + std::string(data_name))));
}
json json_body(std::string_view schema) {
  return json{{"required", true}, {"content", media("application/json", schema_ref(schema))}};
}
// Operation skeleton with a single tag; callers add requestBody or parameters and responses
// afterwards.
json operation(std::string_view id, std::string_view tag, std::string_view summary, std::string_view description) {
  return json{{"operationId", id}, {"tags", json::array({tag})}, {"summary", summary}, {"description", description}};
}

}  // namespace

SchemaEntry computer_chat_request_schema() {
  // Apart from the two required fields, every field may be absent. project_id, session_id and the
  // prompt overrides are nullable strings, attachments refers to the shared "Attachment" schema,
  // and model_provider and agent_config are optional references.
  json props{
      {"user_id", str("用户 ID (必填) - 一个用户对应一个容器", "user_123")},
      {"project_id", nstr("项目 ID (可选) - 一个容器内可以有多个项目\n若未提供，系统自动生成 UUID", "proj_456")},
      {"prompt", str("用户输入的 prompt", "帮我打开浏览器访问 https://www.example.com")},
      {"session_id", nstr("可选的会话 ID，如果不提供则创建新会话", "session789")},
      {"attachments", json{{"type", "array"}, {"items", schema_ref("Attachment")}, {"description", "可选的附件列表"}}},
      {"data_source_attachments",
       json{{"type", "array"}, {"items", json{{"type", "string"}}}, {"description", "数据源附件列表 - 用于AI开发时获取外部数据源信息"}}},
      {"model_provider", optional_ref("ModelProviderConfig", "模型配置")},
      {"request_id", nstr("可选的请求ID", "req_123456789")},
      {"system_prompt", nstr("可选的系统提示词覆盖")},
      {"user_prompt", nstr("可选的用户提示词模板")},
      {"agent_config", optional_ref("ChatAgentConfig", "Agent 运行时配置")},
  };
  // Only user_id and prompt are required here.
  return {"ComputerChatRequest",
          object("Computer Agent 聊天请求\n\n与标准 ChatRequest 的主要区别：\n- `user_id` 是必填字段（用于容器标识）\n"
                 "- 一个 user_id 对应一个容器，容器内可以有多个 project_id 的 Agent 实例",
                 std::move(props), json::array({"user_id", "prompt"}))};
}

SchemaEntry chat_response_schema() {
  // Only project_id and session_id are required. Error, request id and the fallback pair are
  // nullable, and need_fallback is a nullable boolean.
  json props{
      {"project_id", str("项目 ID", "test_project")},
      {"session_id", str("会话 ID", "session456")},
      {"error", nstr("可选的错误信息")},
      {"request_id", nstr("请求ID，用于标识和追踪请求", "req_123456789")},
      {"need_fallback", prop(json::array({"boolean", "null"}), "是否需要降级重试（用于 veltra 层处理 Resume 失败）")},
      {"fallback_reason", nstr("降级原因（如 \"session_not_found\"）")},
  };
  return {"ChatResponse", object("聊天响应结构", std::move(props), json::array({"project_id", "session_id"}))};
}

SchemaEntry computer_agent_status_request_schema() {
  // Both fields are plain, non-nullable strings and both are required.
  json props{{"user_id", str("用户 ID（必填）", "user_123")}, {"project_id", str("项目 ID（必填）", "project_456")}};
  return {"ComputerAgentStatusRequest",
          object("Computer Agent 状态查询请求", std::move(props), json::array({"user_id", "project_id"}))};
}

SchemaEntry computer_agent_status_response_schema() {
  // Only user_id, project_id and is_alive are required. last_activity and created_at pass
  // "date-time" as prop's format argument, with a null example so that none is written.
  json props{
      {"user_id", str("用户 ID", "user_123")},
      {"project_id", str("项目 ID", "project_456")},
      {"is_alive", prop("boolean", "Agent 是否存活", true)},
      {"session_id", nstr("会话 ID（仅当 is_alive=true 时存在）", "session_789")},
      {"status", nstr("Agent 状态（仅当 is_alive=true 时存在）", "idle")},
      {"last_activity", prop(json::array({"string", "null"}), "最后活跃时间（仅当 is_alive=true 时存在）", nullptr, "date-time")},
      {"created_at", prop(json::array({"string", "null"}), "创建时间（仅当 is_alive=true 时存在）", nullptr, "date-time")},
  };
  return {"ComputerAgentStatusResponse", object("Computer Agent 状态查询响应", std::move(props),
                                                json::array({"user_id", "project_id", "is_alive"}))};
}

SchemaEntry computer_agent_stop_request_schema() {
  // session_id is the one optional field, a nullable string.
  json props{{"user_id", str("用户 ID（必填）", "user_123")},
             {"project_id", str("项目 ID（必填）", "project_456")},
             {"session_id", nstr("可选的会话 ID", "session789")}};
  return {"ComputerAgentStopRequest", object("Computer Agent 停止请求", std::move(props), json::array({"user_id", "project_id"}))};
}

SchemaEntry computer_agent_stop_response_schema() {
  // All four fields are required.
  json props{{"success", prop("boolean", "是否成功", true)},
             {"message", str("结果消息", "Agent stopped successfully")},
             {"user_id", str("用户 ID", "user_123")},
             {"project_id", str("项目 ID", "project_456")}};
  return {"ComputerAgentStopResponse", object("Computer Agent 停止响应", std::move(props),
                                              json::array({"success", "message", "user_id", "project_id"}))};
}

SchemaEntry computer_agent_cancel_request_schema() {
  // Same fields as the stop request. openapi() exposes them as query parameters rather than a
  // body, but this schema is still listed in components.
  json props{{"user_id", str("用户 ID（必填）", "user_123")},
             {"project_id", str("项目 ID（必填）", "project_456")},
             {"session_id", nstr("会话 ID（可选，未提供时从 registry 查找）", "session_789")}};
  return {"ComputerAgentCancelRequest",
          object("Computer Agent 取消任务的查询参数", std::move(props), json::array({"user_id", "project_id"}))};
}

SchemaEntry computer_agent_cancel_response_schema() {
  // success and session_id are both required.
  json props{{"success", prop("boolean", "是否成功", true)}, {"session_id", str("会话 ID", "session_789")}};
  return {"ComputerAgentCancelResponse", object("Computer Agent 取消响应", std::move(props), json::array({"success", "session_id"}))};
}

// Envelope with "code" and "message" required and "tid" a nullable string. "data" holds a copy of
// the record's schema inline, not a reference, and is not required. For the chat response, the
// name becomes "HttpResult_ChatResponse".
SchemaEntry http_result_schema(const SchemaEntry& data) {
  json props{{"code", json{{"type", "string"}}},
             {"message", json{{"type", "string"}}},
             {"data", data.second},
             {"tid", json{{"type", json::array({"string", "null"})}}}};
  return {"HttpResult_" + data.first,
          json{{"type", "object"}, {"properties", std::move(props)}, {"required", json::array({"code", "message"})}}};
}

// Rebuilt from scratch on every call, so every call builds an equal document.
json ApiDoc::openapi() {
  json doc;
  doc["openapi"] = "3.1.0";
  doc["info"] = json{{"title", "agent_runner"},
                     {"description", ""},
                     {"license", json{{"name", "MIT OR Apache-2.0"}, {"identifier", "MIT OR Apache-2.0"}}},
                     {"version", "0.1.0"}};

  // Each block builds one operation and stores it under its path and lower-case method. Path keys
  // use the "{session_id}" template form, the same syntax as the router patterns.
  json paths = json::object();
  {
    json op = operation("handle_computer_chat", "Computer Agent", "处理 Computer Agent Chat 请求",
                        "直接调用 agent_runner 本地的 handle_chat_core(),无需 gRPC 转发");
    op["requestBody"] = json_body("ComputerChatRequest");
    // The 200 body is the envelope; the 400 and 500 entries carry descriptions only.
    op["responses"] = json{{"200", envelope_response("Chat request successful", "ChatResponse")},
                           {"400", response("Bad request - missing user_id")},
                           {"500", response("Internal server error")}};
    paths["/computer/chat"]["post"] = std::move(op);
  }
  {
    json op = operation("handle_computer_status", "Computer Agent", "查询 Computer Agent 状态",
                        "直接使用 AGENT_REGISTRY 查询,无需 gRPC 调用");
    op["requestBody"] = json_body("ComputerAgentStatusRequest");
    op["responses"] = json{{"200", envelope_response("Status query successful", "ComputerAgentStatusResponse")},
                           {"400", response("Bad request - missing fields")},
                           {"500", response("Internal server error")}};
    paths["/computer/agent/status"]["post"] = std::move(op);
  }
  {
    json op = operation("handle_computer_stop", "Computer Agent", "停止 Computer Agent",
                        "1. 发送取消信号停止正在运行的任务\n2. 从 AGENT_REGISTRY 移除 Agent 状态");
    op["requestBody"] = json_body("ComputerAgentStopRequest");
    op["responses"] = json{{"200", envelope_response("Stop request successful", "ComputerAgentStopResponse")},
                           {"400", response("Bad request - missing fields")},
                           {"500", response("Internal server error")}};
    paths["/computer/agent/stop"]["post"] = std::move(op);
  }
  {
    // Cancel is described with query-string parameters and no requestBody, unlike stop and status.
    json op = operation("handle_computer_cancel", "Computer Agent", "取消 Computer Agent 会话任务",
                        "直接操作 AGENT_REGISTRY 发送取消信号");
    // Builds one query parameter. `type` is a json so that session_id can be given the nullable
    // type array.
    auto param = [](std::string_view name, bool required, std::string_view description, std::string_view example,
                    json type) {
      return json{{"name", name},         {"in", "query"},         {"required", required},
                  {"description", description}, {"example", example}, {"schema", json{{"type", std::move(type)}}}};
    };
    op["parameters"] = json::array({param("user_id", true, "用户 ID（必填）", "user_123", "string"),
                                    param("project_id", true, "项目 ID（必填）", "project_456", "string"),
                                    param("session_id", false, "会话 ID（可选，未提供时从 registry 查找）", "session_789",
                                          json::array({"string", "null"}))});
    op["responses"] = json{{"200", envelope_response("Cancel request successful", "ComputerAgentCancelResponse")},
                           {"400", response("Bad request - missing fields")},
                           {"500", response("Internal server error")}};
    paths["/computer/agent/session/cancel"]["post"] = std::move(op);
  }
  {
    json op = operation("handle_computer_progress", "Computer Agent", "Computer Agent 进度流 (SSE)",
                        "直接从 SESSION_CACHE 订阅消息流,无需 gRPC");
    // The one path parameter, named after the "{session_id}" template segment; path parameters are
    // marked required.
    op["parameters"] = json::array(
        {json{{"name", "session_id"}, {"in", "path"}, {"required", true}, {"schema", json{{"type", "string"}}}}});
    // SSE stream: the media type text/event-stream with an empty media object and no schema.
    op["responses"] = json{{"200", response("SSE progress stream", json{{"text/event-stream", json::object()}})},
                           {"404", response("Session not found")},
                           {"500", response("Internal server error")}};
    paths["/computer/progress/{session_id}"]["get"] = std::move(op);
  }
  {
    json op = operation("health_check", "system", "健康检查端点", "检查服务的健康状态");
    // Health answers with the bare HealthResponse schema, not an envelope.
    op["responses"] = json{{"200", response("服务健康状态", media("application/json", schema_ref("HealthResponse")))}};
    paths["/health"]["get"] = std::move(op);
  }
  doc["paths"] = std::move(paths);

  json schemas = json::object();
  std::vector<SchemaEntry> referenced;
  // Shared schemas go in first. If a local schema below has the same name, the later assignment
  // through operator[] replaces the shared one.
  shared_types::append_chat_request_schemas(referenced);
  for (auto& [name, schema] : referenced) schemas[name] = schema;
  // Kept as named locals because each response record is used twice: once as its own component and
  // once as the data of its envelope.
  const SchemaEntry chat = computer_chat_request_schema(), chat_response = chat_response_schema(),
                    status_request = computer_agent_status_request_schema(),
                    status_response = computer_agent_status_response_schema(),
                    stop_request = computer_agent_stop_request_schema(),
                    stop_response = computer_agent_stop_response_schema(),
                    cancel_request = computer_agent_cancel_request_schema(),
                    cancel_response = computer_agent_cancel_response_schema();
  // Pointers to the const locals, so the initializer list copies no schemas.
  for (const auto* e : {&chat, &chat_response, &status_request, &status_response, &stop_request, &stop_response,
                        &cancel_request, &cancel_response}) {
    schemas[e->first] = e->second;
  }
  schemas["HealthResponse"] = shared_types::health_response_schema();
  // The envelope schemas come in with the operations that answer with them.
  for (const auto* e : {&chat_response, &status_response, &stop_response, &cancel_response}) {
    // Four envelopes, one per 200 answer, named to match envelope_response, e.g.
    // "HttpResult_ComputerAgentStopResponse".
    auto envelope = http_result_schema(*e);
    schemas[envelope.first] = std::move(envelope.second);
  }
  doc["components"] = json{{"schemas", std::move(schemas)}};
  // Top-level tag list; operations refer to these tags by name.
  doc["tags"] = json::array({json{{"name", "Computer Agent"}, {"description", "Computer Agent HTTP API"}},
                             json{{"name", "System"}, {"description", "系统管理接口"}}});
  return doc;
}

}  // namespace brelm::agent_runner
