#pragma once
// The permission back end: which kinds exist here, their current states, what a request does and
// how a kind's settings page is shown. Held through a shared pointer; several may exist at once.
// Operations are awaitables that run to completion on the awaiting coroutine's executor.
#include <system_permissions/catalogue.hpp>
#include <system_permissions/system_facilities.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brelm::system_permissions {

struct RequestOptions {
  bool interactive = false;         // true: show a page or prompt before answering
  std::uint64_t timeout_ms = 30000;  // not read: the manager never waits for the user
  std::optional<std::string> reason;  // not read; the request command passes none
  bool allow_fallback = true;         // not read; the request command passes true
};

struct RequestResult {
  PermissionKind permission{};
  bool granted = false;
  PermissionStatus status{};
  std::optional<std::string> error_message;   // what the user must still do; absent when granted
  std::optional<std::string> settings_guide;  // where in the settings; absent when granted
  friend bool operator==(const RequestResult&, const RequestResult&) = default;
};

class PermissionManager {
 public:
  virtual ~PermissionManager() = default;
  // The supported kinds in the manager's fixed order.
  virtual boost::asio::awaitable<std::vector<PermissionKind>> supported_permissions() = 0;
  virtual boost::asio::awaitable<PermissionState> check_permission(PermissionKind kind) = 0;
  // One state per listed kind, in order; duplicates are answered twice.
  virtual boost::asio::awaitable<std::vector<PermissionState>> check_permissions(
      std::vector<PermissionKind> kinds) = 0;
  virtual boost::asio::awaitable<RequestResult> request_permission(PermissionKind kind,
                                                                   RequestOptions options) = 0;
  virtual boost::asio::awaitable<std::vector<RequestResult>> request_permissions(
      std::vector<PermissionKind> kinds, RequestOptions options) = 0;
  // NotSupported for a kind without a page; OpenSettingsFailed when the page could not be shown.
  virtual boost::asio::awaitable<std::expected<void, PermissionError>> open_permission_settings(
      PermissionKind kind) = 0;
};

// The desktop manager over the real Linux facilities.
std::shared_ptr<PermissionManager> new_permission_manager();
// The same over the given facilities (tests hand in fakes).
std::shared_ptr<PermissionManager> new_permission_manager(std::shared_ptr<SystemFacilities> facilities);

}  // namespace brelm::system_permissions
