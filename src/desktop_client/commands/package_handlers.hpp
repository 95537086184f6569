#pragma once
// The bodies of the runtime, package, dependency and preflight commands.
#include <desktop_client/commands/handlers.hpp>

namespace brelm::desktop_client::commands::handlers {

// Private npm prefix.
Task dependency_local_env_init(Call& call);
Task dependency_local_check(Call& call);
Task dependency_local_install(Call& call);
Task dependency_local_check_latest(Call& call);

// Global npm and installer-script names, served from the private prefix.
Task dependency_npm_global_check(Call& call);
Task dependency_npm_global_install(Call& call);
Task dependency_shell_installer_check(Call& call);
Task dependency_shell_installer_install(Call& call);

// The bundled Node.js and uv.
Task dependency_node_detect(Call& call);
Task node_install_auto(Call& call);
Task dependency_uv_detect(Call& call);
Task uv_install_auto(Call& call);

// The dependency manager.
Task dependency_list(Call& call);
Task dependency_summary(Call& call);
Task dependency_check(Call& call);
Task dependency_npm_query_version(Call& call);
Task dependency_install(Call& call);
Task dependency_npm_install(Call& call);
Task dependency_install_all(Call& call);
Task dependency_uninstall(Call& call);
Task dependency_npm_reinstall(Call& call);

// Preflight.
Task preflight_check(Call& call);
Task preflight_fix(Call& call);

}  // namespace brelm::desktop_client::commands::handlers
