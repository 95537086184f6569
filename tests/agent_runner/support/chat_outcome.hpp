#pragma once
// Field views of a chat core outcome, so one assertion covers an acceptance and a refusal alike.
#include <agent_runner/chat_core.hpp>

#include <optional>
#include <string>

namespace brelm::test {

using agent_runner::ChatCoreResult;

// The refusal's envelope code; nullopt for an accepted chat.
inline std::optional<std::string> code_of(const ChatCoreResult& r) {
  if (r) return std::nullopt;
  return std::string(r.error().code());
}
// The refusal's message; nullopt for an accepted chat.
inline std::optional<std::string> message_of(const ChatCoreResult& r) {
  if (r) return std::nullopt;
  return r.error().message;
}
inline std::string session_of(const ChatCoreResult& r) { return r ? r->session_id : r.error().session_id; }
inline std::optional<std::string> request_of(const ChatCoreResult& r) {
  if (!r) return std::nullopt;
  return r->request_id;
}

}  // namespace brelm::test
