// The permission commands and the permission monitor's commands. The permission commands share one
// manager, made by the first of them; the monitor has its own.
#include <desktop_client/commands/handlers.hpp>

#include <system_permissions/catalogue.hpp>
#include <system_permissions/manager.hpp>
#include <system_permissions/monitor_controller.hpp>

#include <string>
#include <utility>

namespace brelm::desktop_client::commands {

namespace sp = brelm::system_permissions;
using nlohmann::json;

// Creates the controller on the first call only, under `mu_`; the sink captured then is the one
// every later change goes to, and the `events` of later calls is not used. Each change is emitted
// as "permission_change" with permission, status and can_request; with a null sink changes are
// dropped.
sp::MonitorController& MonitorState::controller(shell::EventSink* events) {
  std::lock_guard lock(mu_);
  if (!controller_) {
    auto emit = [events](const sp::PermissionChangeEvent& e) {
      if (events == nullptr) return;
      shell::PageJson payload = shell::PageJson::object();
      payload["permission"] = e.permission;
      payload["status"] = e.status;
      payload["can_request"] = e.can_request;
      events->emit("permission_change", payload);
    };
    controller_ = std::make_unique<sp::MonitorController>(std::move(emit), make_monitor_);
  }
  return *controller_;
}

namespace handlers {

namespace {

// Creates the shared manager on first use while holding the async lock, so two first commands
// cannot build two; `make_manager`, when set, replaces the default factory. The shared pointer
// keeps the manager alive after the lock is released.
boost::asio::awaitable<std::shared_ptr<sp::PermissionManager>> get_permission_manager(PermissionsState& state) {
  auto guard = co_await state.mutex.lock();
  if (!state.manager) state.manager = state.make_manager ? state.make_manager() : sp::new_permission_manager();
  co_return state.manager;
}

// The permission records keep their keys in the order the page documents them.
shell::PageJson state_json(std::string permission, const sp::PermissionState& s) {
  shell::PageJson out = shell::PageJson::object();
  out["permission"] = std::move(permission);
  out["status"] = std::string(sp::to_string(s.status));
  out["can_request"] = s.can_request;
  // An absent grant time is sent as null, so the key is always present.
  out["granted_at"] = s.granted_at ? shell::PageJson(sp::format_timestamp(*s.granted_at)) : shell::PageJson(nullptr);
  return out;
}

json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

}  // namespace

// Answers true without checking anything.
Task check_disk_access(Call&) { co_return json(true); }

Task permission_check(PermissionSlice ctx, Call& call) {
  const auto id = call.args.string("permission");
  auto kind = sp::parse_permission(id);
  // An unknown identifier fails the command with the parser's error, before any manager is made.
  if (!kind) co_return std::unexpected(kind.error());
  auto state = ctx.permissions;
  auto manager = co_await get_permission_manager(*state);
  // The record echoes the caller's identifier in lowercase, not a name derived from the parsed
  // kind.
  co_return state_json(sp::lowercase_identifier(id), co_await manager->check_permission(*kind));
}

Task permission_request(PermissionSlice ctx, Call& call) {
  const auto id = call.args.string("permission");
  auto kind = sp::parse_permission(id);
  if (!kind) co_return std::unexpected(kind.error());
  sp::RequestOptions options;
  options.interactive = call.args.boolean("interactive");
  // Only `interactive` comes from the call; the 30-second limit, the absent reason and the allowed
  // fallback are fixed.
  options.timeout_ms = 30000;
  options.reason = std::nullopt;
  options.allow_fallback = true;
  auto state = ctx.permissions;
  auto manager = co_await get_permission_manager(*state);
  const auto r = co_await manager->request_permission(*kind, options);
  shell::PageJson out = shell::PageJson::object();
  out["permission"] = sp::lowercase_identifier(id);
  out["granted"] = r.granted;
  out["status"] = std::string(sp::to_string(r.status));
  out["error_message"] = optional_text(r.error_message);
  out["settings_guide"] = optional_text(r.settings_guide);
  co_return out;
}

Task permission_open_settings(PermissionSlice ctx, Call& call) {
  auto kind = sp::parse_permission(call.args.string("permission"));
  if (!kind) co_return std::unexpected(kind.error());
  auto state = ctx.permissions;
  auto manager = co_await get_permission_manager(*state);
  auto r = co_await manager->open_permission_settings(*kind);
  // A failure is reduced to its message; success answers null.
  if (!r) co_return std::unexpected(r.error().message());
  co_return json(nullptr);
}

Task permission_list(PermissionSlice ctx, Call&) {
  auto state = ctx.permissions;
  auto manager = co_await get_permission_manager(*state);
  shell::PageJson out = shell::PageJson::array();
  // Permissions are checked one after another; each record's identifier is the kind's display name
  // lowercased.
  for (auto kind : co_await manager->supported_permissions()) {
    out.push_back(state_json(sp::lowercase_identifier(sp::display_name(kind)), co_await manager->check_permission(kind)));
  }
  co_return out;
}

Task permission_requirements(PermissionSlice ctx, Call&) {
  auto state = ctx.permissions;
  auto manager = co_await get_permission_manager(*state);
  shell::PageJson out = shell::PageJson::array();
  // The page's requirements are fixed to these two; an identifier the parser rejects is skipped,
  // so the array may be shorter.
  for (std::string_view id : {"microphone", "camera"}) {
    auto kind = sp::parse_permission(id);
    if (!kind) continue;
    out.push_back(state_json(std::string(id), co_await manager->check_permission(*kind)));
  }
  co_return out;
}

Task permission_monitor_start(PermissionSlice ctx, Call&) {
  auto state = ctx.monitor;
  // The first start or stop builds the controller with this slice's events sink.
  auto r = co_await state->controller(ctx.events).start();
  if (!r) co_return std::unexpected(r.error().message());
  co_return json(nullptr);
}

Task permission_monitor_stop(PermissionSlice ctx, Call&) {
  auto state = ctx.monitor;
  // The outcome of the stop is not reported; the command always answers null.
  co_await state->controller(ctx.events).stop();
  co_return json(nullptr);
}

}  // namespace handlers

}  // namespace brelm::desktop_client::commands
