#pragma once
// Permission identifiers sent by the web interface, turned into permission kinds: the permission
// component's catalogue, under the names the shell's commands use.
#include <system_permissions/catalogue.hpp>

namespace brelm::desktop_client::shell {

using system_permissions::display_name;
using system_permissions::parse_permission;
using system_permissions::PermissionKind;

}  // namespace brelm::desktop_client::shell
