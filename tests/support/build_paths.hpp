#pragma once
// Where the tests find what the build made. The values are defined per build tree in a generated
// file (brelm_build_paths in tests/CMakeLists.txt), never on the compile line, so that the test
// sources compile the same in every checkout and ccache shares them. The build includes this
// header into every test source.
namespace brelm::test::build_paths {
extern const char* const fake_agent;
extern const char* const fake_acp_agent;
extern const char* const process_guard;
extern const char* const service_standin;
extern const char* const fixtures_dir;
extern const char* const acp_peer_dir;
extern const char* const source_dir;
// The desktop program's tests only.
extern const char* const desktop_app;
extern const char* const artifacts_dir;
extern const char* const packaged_node_dir;
extern const char* const packaged_node_version;
extern const char* const local_registry_dir;
extern const char* const registry_packages_dir;
extern const char* const tray_watcher_standin;
// The headless runner's tests only.
extern const char* const runner;
}  // namespace brelm::test::build_paths

#define BRELM_FAKE_AGENT_PATH (::brelm::test::build_paths::fake_agent)
#define BRELM_FAKE_ACP_AGENT_PATH (::brelm::test::build_paths::fake_acp_agent)
#define BRELM_PROCESS_GUARD_PATH (::brelm::test::build_paths::process_guard)
#define BRELM_SERVICE_STANDIN_PATH (::brelm::test::build_paths::service_standin)
#define BRELM_FIXTURES_DIR (::brelm::test::build_paths::fixtures_dir)
#define BRELM_ACP_PEER_DIR (::brelm::test::build_paths::acp_peer_dir)
#define BRELM_SOURCE_DIR (::brelm::test::build_paths::source_dir)
#define BRELM_DESKTOP_APP_PATH (::brelm::test::build_paths::desktop_app)
#define BRELM_ARTIFACTS_DIR (::brelm::test::build_paths::artifacts_dir)
#define BRELM_PACKAGED_NODE_DIR (::brelm::test::build_paths::packaged_node_dir)
#define BRELM_PACKAGED_NODE_VERSION (::brelm::test::build_paths::packaged_node_version)
#define BRELM_LOCAL_REGISTRY_DIR (::brelm::test::build_paths::local_registry_dir)
#define BRELM_REGISTRY_PACKAGES_DIR (::brelm::test::build_paths::registry_packages_dir)
#define BRELM_TRAY_WATCHER_STANDIN_PATH (::brelm::test::build_paths::tray_watcher_standin)
#define BRELM_RUNNER_PATH (::brelm::test::build_paths::runner)
