/*
 * Reads the computer chat request and its nested agent configuration from strict JSON, and builds
 * the debug nodes used to log them. Each reader declares a FieldSpec table that binds JSON keys to
 * members and marks which keys are required, then lets strict::read_record fill the record.
 * read_computer_chat_request(body) first parses the text, then descends through attachments, the
 * model provider and the agent config. The first nested reader that fails returns its error, and
 * the caller receives that error. In the log forms, env and metadata maps go through
 * debug_node_masked, and the model provider becomes one atom from log_form.
 */
#include <shared_types/computer_agent_types.hpp>

#include <array>

namespace brelm::shared_types {

using strict::FieldSpec;
using strict::into;
using strict::optional_of;
using strict::Path;
using strict::ReadError;
using strict::Value;

namespace {

// Only an object is accepted; each value is read with its key appended to the path. Because the
// result is a std::map, entries come out in key order, not in input order.
strict::Result<std::map<OutsideText, ChatContextServerConfig>> read_context_servers(
    const Value& v, const Path& at) {
  if (v.kind() != Value::Kind::Object) return std::unexpected(strict::invalid_type(v, "a map", at));
  std::map<OutsideText, ChatContextServerConfig> out;
  for (const auto& m : v.members()) {
    auto c = read_chat_context_server_config(m.value, at.key(m.key));
    if (!c) return std::unexpected(std::move(c.error()));
    // For example, two members both named "db" leave the second one's config.
    out.insert_or_assign(OutsideText(m.key), std::move(*c));  // a repeated name: the later entry wins
  }
  return out;
}

}  // namespace

std::string default_context_server_source() { return "custom"; }

// The returned view refers either to c's agent_id, so it is valid only while c lives unchanged, or
// to kDefaultAgentId.
std::string_view agent_id_or_default(const ChatAgentServerConfig& c) {
  if (c.agent_id) return c.agent_id->text();
  return kDefaultAgentId;
}

strict::Result<ServiceResourceLimits> read_service_resource_limits(const Value& v,
                                                                   const Path& at) {
  ServiceResourceLimits r;
  // All three keys are optional, and each one present is read as a double.
  auto f64 = optional_of(strict::read_f64);
  const std::array<FieldSpec, 3> f = {{{"memory_limit", false, into(r.memory_limit, f64)},
                                       {"cpu_limit", false, into(r.cpu_limit, f64)},
                                       {"swap_limit", false, into(r.swap_limit, f64)}}};
  if (auto e = strict::read_record(v, at, {"ServiceResourceLimits", f, 3})) {
    return std::unexpected(std::move(*e));
  }
  return r;
}

// Every key is optional. source and enabled use plain readers rather than optional_of, so when
// present they must hold a string and a boolean.
strict::Result<ChatContextServerConfig> read_chat_context_server_config(const Value& v,
                                                                        const Path& at) {
  ChatContextServerConfig c;
  const std::array<FieldSpec, 5> f = {{
      {"source", false, into(c.source, strict::read_string)},
      {"enabled", false, into(c.enabled, strict::read_bool)},
      {"command", false, into(c.command, optional_of(strict::read_string))},
      {"args", false, into(c.args, optional_of(strict::read_string_list))},
      {"env", false, into(c.env, optional_of(strict::read_string_map))},
  }};
  if (auto e = strict::read_record(v, at, {"ChatContextServerConfig", f, 0})) {
    return std::unexpected(std::move(*e));
  }
  return c;
}

strict::Result<ChatAgentServerConfig> read_chat_agent_server_config(const Value& v,
                                                                    const Path& at) {
  ChatAgentServerConfig c;
  const std::array<FieldSpec, 5> f = {{
      {"agent_id", false, into(c.agent_id, optional_of(strict::read_string))},
      {"command", false, into(c.command, optional_of(strict::read_string))},
      {"args", false, into(c.args, optional_of(strict::read_string_list))},
      {"env", false, into(c.env, optional_of(strict::read_string_map))},
      {"metadata", false, into(c.metadata, optional_of(strict::read_string_map))},
  }};
  if (auto e = strict::read_record(v, at, {"ChatAgentServerConfig", f, 0})) {
    return std::unexpected(std::move(*e));
  }
  return c;
}

// context_servers is read without optional_of, so when present it must be an object, which
// read_context_servers requires.
strict::Result<ChatAgentConfig> read_chat_agent_config(const Value& v, const Path& at) {
  ChatAgentConfig c;
  const std::array<FieldSpec, 3> f = {{
      {"agent_server", false, into(c.agent_server, optional_of(read_chat_agent_server_config))},
      {"context_servers", false, into(c.context_servers, read_context_servers)},
      {"resource_limits", false, into(c.resource_limits, optional_of(read_service_resource_limits))},
  }};
  if (auto e = strict::read_record(v, at, {"ChatAgentConfig", f, 0})) {
    return std::unexpected(std::move(*e));
  }
  return c;
}

// user_id and prompt are the only required keys. attachments and data_source_attachments are read
// without an optional wrapper, so when present they must be arrays; read_attachment_list refuses
// null.
strict::Result<ComputerChatRequest> read_computer_chat_request(const Value& v, const Path& at) {
  ComputerChatRequest r;
  auto opt_string = optional_of(strict::read_string);
  const std::array<FieldSpec, 11> f = {{
      {"user_id", true, into(r.user_id, strict::read_string)},
      {"project_id", false, into(r.project_id, opt_string)},
      {"prompt", true, into(r.prompt, strict::read_string)},
      {"session_id", false, into(r.session_id, opt_string)},
      {"attachments", false, into(r.attachments, read_attachment_list)},
      {"data_source_attachments", false,
       into(r.data_source_attachments, strict::read_string_list)},
      {"model_provider", false, into(r.model_provider, read_optional_model_provider_config)},
      {"request_id", false, into(r.request_id, opt_string)},
      {"system_prompt", false, into(r.system_prompt, opt_string)},
      {"user_prompt", false, into(r.user_prompt, opt_string)},
      {"agent_config", false, into(r.agent_config, optional_of(read_chat_agent_config))},
  }};
  if (auto e = strict::read_record(v, at, {"ComputerChatRequest", f, 7})) {
    return std::unexpected(std::move(*e));
  }
  return r;
}

// Parses the body and applies the Value reader at the root path; parse errors and field errors
// come back in the same Result.
strict::Result<ComputerChatRequest> read_computer_chat_request(std::string_view body) {
  return strict::read_text(body, [](const Value& v, const Path& at) {
    return read_computer_chat_request(v, at);
  });
}

// ---------------------------------------------------------------------------------------------
// Log forms

namespace {

// The helpers below turn optional members into some or none nodes, so an absent value still shows
// its key in the record.
DebugNode opt_number(const std::optional<double>& d) {
  return d ? DebugNode::some(DebugNode::number(*d)) : DebugNode::none();
}
DebugNode text_node(const OutsideText& t) { return DebugNode::text(t.text()); }
DebugNode opt_text(const std::optional<OutsideText>& t) {
  return t ? DebugNode::some(text_node(*t)) : DebugNode::none();
}
DebugNode opt_list(const std::optional<std::vector<std::string>>& l) {
  return l ? DebugNode::some(debug_node(*l)) : DebugNode::none();
}
// Map values are rendered through debug_node_masked rather than debug_node.
DebugNode opt_masked_map(const std::optional<std::map<std::string, std::string>>& m) {
  return m ? DebugNode::some(debug_node_masked(*m)) : DebugNode::none();
}

}  // namespace

DebugNode debug_node(const ServiceResourceLimits& v) {
  return DebugNode::record("ServiceResourceLimits", {{"memory_limit", opt_number(v.memory_limit)},
                                                     {"cpu_limit", opt_number(v.cpu_limit)},
                                                     {"swap_limit", opt_number(v.swap_limit)}});
}

DebugNode debug_node(const ChatContextServerConfig& v) {
  return DebugNode::record("ChatContextServerConfig", {{"source", text_node(v.source)},
                                                       {"enabled", DebugNode::boolean(v.enabled)},
                                                       {"command", opt_text(v.command)},
                                                       {"args", opt_list(v.args)},
                                                       {"env", opt_masked_map(v.env)}});
}

DebugNode debug_node(const ChatAgentServerConfig& v) {
  return DebugNode::record("ChatAgentServerConfig", {{"agent_id", opt_text(v.agent_id)},
                                                     {"command", opt_text(v.command)},
                                                     {"args", opt_list(v.args)},
                                                     {"env", opt_masked_map(v.env)},
                                                     {"metadata", opt_masked_map(v.metadata)}});
}

// Servers are listed in the std::map's key order, which is the same order each time a given config
// is logged.
DebugNode debug_node(const ChatAgentConfig& v) {
  std::vector<std::pair<DebugNode, DebugNode>> servers;
  for (const auto& [name, server] : v.context_servers) {
    servers.emplace_back(text_node(name), debug_node(server));
  }
  return DebugNode::record(
      "ChatAgentConfig",
      {{"agent_server", v.agent_server ? DebugNode::some(debug_node(*v.agent_server)) : DebugNode::none()},
       {"context_servers", DebugNode::map(std::move(servers))},
       {"resource_limits",
        v.resource_limits ? DebugNode::some(debug_node(*v.resource_limits)) : DebugNode::none()}});
}

DebugNode debug_node(const std::optional<ChatAgentConfig>& v) {
  return v ? DebugNode::some(debug_node(*v)) : DebugNode::none();
}

// The whole provider config becomes one atom built by log_form rather than a record of fields.
DebugNode debug_node(const ModelProviderConfig& v) { return DebugNode::atom(log_form(v)); }

DebugNode debug_node(const std::optional<ModelProviderConfig>& v) {
  return DebugNode::atom(log_form(v));
}

// Every field of the request appears, absent optionals as none; attachments use the list form from
// attachment.cpp.
DebugNode debug_node(const ComputerChatRequest& v) {
  return DebugNode::record(
      "ComputerChatRequest",
      {{"user_id", text_node(v.user_id)},
       {"project_id", opt_text(v.project_id)},
       {"prompt", text_node(v.prompt)},
       {"session_id", opt_text(v.session_id)},
       {"attachments", debug_node(v.attachments)},
       {"data_source_attachments", debug_node(v.data_source_attachments)},
       {"model_provider", debug_node(v.model_provider)},
       {"request_id", opt_text(v.request_id)},
       {"system_prompt", opt_text(v.system_prompt)},
       {"user_prompt", opt_text(v.user_prompt)},
       {"agent_config", debug_node(v.agent_config)}});
}

}  // namespace brelm::shared_types
