/*
 * Reads params["_meta"]["request_id"]. It yields nullopt when params or _meta is not an object, or
 * when the id is absent or not a string.
 */
#include <agent_abstraction/session_types.hpp>

namespace brelm::agent_abstraction {

std::optional<std::string> request_id_from_meta(const shared_types::acp::Json& params) {
  if (!params.is_object()) return std::nullopt;
  auto meta = params.find("_meta");
  if (meta == params.end() || !meta->is_object()) return std::nullopt;
  auto id = meta->find("request_id");
  if (id == meta->end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

}  // namespace brelm::agent_abstraction
