#include <agent_runner/chat_records.hpp>

#include <shared_types/debug_form.hpp>

#include <fmt/format.h>

namespace brelm::agent_runner {

void ApiConfigStore::insert(std::string service_uuid, ModelProviderConfig config) {
  std::lock_guard lock(mu_);
  map_.insert_or_assign(std::move(service_uuid), std::move(config));
}

std::optional<ModelProviderConfig> ApiConfigStore::get(std::string_view service_uuid) const {
  std::lock_guard lock(mu_);
  auto it = map_.find(service_uuid);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

bool ApiConfigStore::erase(std::string_view service_uuid) {
  std::lock_guard lock(mu_);
  auto it = map_.find(service_uuid);
  if (it == map_.end()) return false;
  map_.erase(it);
  return true;
}

std::size_t ApiConfigStore::size() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

std::optional<std::string> ProjectServiceMap::insert(std::string project_id, std::string service_uuid) {
  std::lock_guard lock(mu_);
  auto it = map_.find(project_id);
  if (it == map_.end()) {
    map_.emplace(std::move(project_id), std::move(service_uuid));
    return std::nullopt;
  }
  return std::exchange(it->second, std::move(service_uuid));
}

std::optional<std::string> ProjectServiceMap::get(std::string_view project_id) const {
  std::lock_guard lock(mu_);
  auto it = map_.find(project_id);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

std::size_t ProjectServiceMap::size() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

std::string to_debug_string(const ChatPromptResponse& r) {
  using shared_types::debug_quote;
  auto opt = [](const std::optional<std::string>& v) {
    return v ? "Some(" + debug_quote(*v) + ")" : std::string("None");
  };
  return fmt::format(
      "ChatPromptResponse {{ project_id: {}, session_id: {}, code: {}, error: {}, request_id: {}, service_type: {} }}",
      debug_quote(r.project_id), debug_quote(r.session_id), debug_quote(r.code), opt(r.error), opt(r.request_id),
      agent_abstraction::to_string(r.service_type));
}

}  // namespace brelm::agent_runner
