// The session manager and the agent worker with the protocol SDK's real example agent (node).
#include "support/session_test_util.hpp"
#include "../support/acp_peer.hpp"

#include <agent_abstraction/session_file_scanner.hpp>
#include <agent_runner/agent_registry.hpp>
#include <agent_runner/agent_worker.hpp>
#include <agent_runner/session_manager.hpp>

#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <cstdlib>

namespace fs = std::filesystem;
using namespace brelm;
using namespace brelm::agent_runner;
using test::eventually;
using test::live_children;

namespace {

using test::find_node;
using test::kExampleAgent;

shared_types::ModelProviderConfig provider(std::string id) {
  return {.id = std::move(id), .name = "p", .base_url = "https://example.invalid/v1",
          .api_key = "sk-test-0000", .requires_openai_auth = false, .default_model = "m",
          .api_protocol = std::nullopt};
}

class SessionManagerPeerTest : public ::testing::Test {
 protected:
  // Skips the test when no node executable is found or when the SDK's example agent script is not
  // installed; a skip from SetUp means the test body never runs.
  void SetUp() override {
    node_ = find_node();
    if (!node_) GTEST_SKIP() << "node is missing";
    if (!fs::exists(kExampleAgent)) GTEST_SKIP() << "the example agent is not installed";
  }

  // Removes each project's entry and stops its agent through the lifecycle handle, then waits
  // until no child process is left, so no agent outlives the test.
  void TearDown() override {
    for (const auto& a : registry.agents()) {
      auto removed = registry.remove_by_project(a.project_id);
      if (removed && removed->lifecycle_handle) stop_agent(*removed->lifecycle_handle);
    }
    EXPECT_TRUE(eventually([] { return live_children().empty(); })) << "agent process left behind";
  }

  // Runs node with the example agent script as its only argument, with no extra environment or
  // metadata.
  shared_types::ChatAgentServerConfig example_agent() const {
    return {.agent_id = "example", .command = *node_,
            .args = std::vector<std::string>{kExampleAgent}, .env = std::nullopt,
            .metadata = std::nullopt};
  }

  // Overrides the agent server so the example agent is launched, and allows session/new up to 60
  // seconds, since node may start slowly.
  agent_abstraction::AcpSessionOptions options() const {
    agent_abstraction::AcpSessionOptions o;
    o.agent_server_override = example_agent();
    o.session_new_timeout_secs = 60;
    return o;
  }

  // Creates the project's folder under the temporary directory first, then asks the manager for a
  // session with no session hint.
  boost::asio::awaitable<SessionManager::SessionResult> get(
      std::string project, std::optional<shared_types::ModelProviderConfig> mp) {
    fs::create_directories(tmp.path() / project);
    return manager->get_or_create_session(project, tmp.path() / project, std::nullopt, std::move(mp),
                                          std::nullopt, options());
  }

  std::optional<std::string> node_;
  test::IoThreads io;
  AgentRegistry registry;
  std::shared_ptr<test::CountingNotifier> notifier = std::make_shared<test::CountingNotifier>();
  std::shared_ptr<SessionManager> manager = std::make_shared<SessionManager>(registry, notifier);
  test::TempDir tmp;
};

// Two requests for the same project race on separate strands; only one may launch and publish an
// agent, and a later provider id change must swap it for a new process.
TEST_F(SessionManagerPeerTest, ConcurrentRequestsLeaveOneAgentAndAModelChangeReplacesIt) {
  auto f1 = boost::asio::co_spawn(boost::asio::make_strand(io.io), get("p", provider("A")), boost::asio::use_future);
  auto f2 = boost::asio::co_spawn(boost::asio::make_strand(io.io), get("p", provider("A")), boost::asio::use_future);
  auto r1 = f1.get();
  auto r2 = f2.get();
  ASSERT_TRUE(r1.has_value()) << r1.error().message;
  ASSERT_TRUE(r2.has_value()) << r2.error().message;
  EXPECT_EQ(r1->first.session_id, r2->first.session_id);
  // Each result's second is true only for the call that published a new agent, so the two bools
  // summed as ints must give exactly one.
  EXPECT_EQ(int(r1->second) + int(r2->second), 1);
  ASSERT_TRUE(eventually([] { return live_children().size() == 1; })) << "one live agent";
  // The process ids are kept so the replacement can later be told apart from the old agent.
  const auto old_pids = live_children();

  auto changed = io.run(get("p", provider("B")));
  ASSERT_TRUE(changed.has_value()) << changed.error().message;
  EXPECT_TRUE(changed->second);
  EXPECT_EQ(registry.get_agent("p")->session_id, changed->first.session_id);
  EXPECT_TRUE(eventually([&] {
    auto now = live_children();
    // begin() is dereferenced only after the size check has shown exactly one live child.
    return now.size() == 1 && !old_pids.contains(*now.begin());
  })) << "the old agent process is gone";
}

// The scanner looks in an empty temporary projects folder, so no file exists for "earlier" and the
// worker must start a fresh session rather than resume one.
TEST_F(SessionManagerPeerTest, WorkerQueuesAPromptTheAgentAnswers) {
  const fs::path root = tmp.path() / "root";
  const fs::path projects = tmp.path() / "claude" / "projects";
  agent_abstraction::SessionFileCache cache;
  agent_abstraction::SessionFileScanner scanner(cache, [&] { return projects; });
  brelm::platform::BlockingPool pool(1);
  AcpAgentWorker worker(manager, root, [&](std::string id, std::string path) {
    return scanner.session_file_exists(std::move(id), std::move(path), pool);
  });

  agent_abstraction::PromptMessage m;
  m.project_id = "p";
  m.project_path = root / "u" / "p";
  m.prompt = "hello";
  m.request_id = "req-1";
  m.session_id = "earlier";  // no file for it: a new session, no resumption
  m.agent_config = shared_types::ChatAgentConfig{.agent_server = example_agent(),
                                                 .context_servers = {},
                                                 .resource_limits = std::nullopt};
  auto r = io.run(worker.handle_request(m, std::nullopt, std::nullopt, std::nullopt, nullptr));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE(r->is_new_session);
  EXPECT_NE(r->session_id, "earlier");
  // The example agent streams updates and ends its turn.
  EXPECT_TRUE(eventually([&] { return notifier->ends.load() + notifier->errors.load() >= 1; }));
  EXPECT_GE(notifier->starts.load(), 1);
}

}  // namespace
