#pragma once
// The bodies of the runtime, package, dependency and preflight commands.
#include <desktop_client/commands/handlers.hpp>

namespace brelm::desktop_client::commands::handlers {

// Private npm prefix.
Task dependency_local_env_init(PackageSlice ctx, Call& call);
Task dependency_local_check(PackageSlice ctx, Call& call);
Task dependency_local_install(PackageSlice ctx, Call& call);
Task dependency_local_check_latest(PackageSlice ctx, Call& call);

// Global npm and installer-script names, served from the private prefix.
Task dependency_npm_global_check(PackageSlice ctx, Call& call);
Task dependency_npm_global_install(PackageSlice ctx, Call& call);
Task dependency_shell_installer_check(PackageSlice ctx, Call& call);
Task dependency_shell_installer_install(PackageSlice ctx, Call& call);

// The bundled Node.js and uv.
Task dependency_node_detect(RuntimeSlice ctx, Call& call);
Task node_install_auto(RuntimeSlice ctx, Call& call);
Task dependency_uv_detect(RuntimeSlice ctx, Call& call);
Task uv_install_auto(RuntimeSlice ctx, Call& call);

// The dependency manager.
Task dependency_list(DependencySlice ctx, Call& call);
Task dependency_summary(DependencySlice ctx, Call& call);
Task dependency_check(DependencySlice ctx, Call& call);
Task dependency_npm_query_version(DependencySlice ctx, Call& call);
Task dependency_install(DependencySlice ctx, Call& call);
Task dependency_npm_install(DependencySlice ctx, Call& call);
Task dependency_install_all(DependencySlice ctx, Call& call);
Task dependency_uninstall(DependencySlice ctx, Call& call);
Task dependency_npm_reinstall(DependencySlice ctx, Call& call);

// Preflight.
Task preflight_check(PreflightSlice ctx, Call& call);
Task preflight_fix(Call& call);

}  // namespace brelm::desktop_client::commands::handlers
