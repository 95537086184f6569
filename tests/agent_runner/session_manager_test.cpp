// The session manager and the agent worker with real agent processes: the scripted fake ACP agent
// started through this program's own launcher.
#include "support/session_test_util.hpp"

#include <agent_abstraction/session_file_scanner.hpp>
#include <agent_runner/agent_registry.hpp>
#include <agent_runner/agent_worker.hpp>
#include <agent_runner/chat_core.hpp>
#include <agent_runner/session_manager.hpp>

#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>

namespace fs = std::filesystem;
using namespace brelm;
using namespace brelm::agent_runner;
using namespace std::chrono_literals;
using test::eventually;
using test::live_children;

namespace {

// The fake agent numbers its sessions per process, so agents are told apart by their handles.
const void* agent_of(const AgentInfo& info) {
  // Agents are compared by the address their lifecycle handle points to; an entry without a handle
  // maps to null.
  return info.lifecycle_handle ? info.lifecycle_handle->get() : nullptr;
}

// The key can be varied separately from the id, so a test can show that a key change alone does
// not count as a model change.
shared_types::ModelProviderConfig provider(std::string id, std::string key = "sk-test-0000") {
  return {.id = std::move(id), .name = "p", .base_url = "https://example.invalid/v1",
          .api_key = std::move(key), .requires_openai_auth = false, .default_model = "m",
          .api_protocol = std::nullopt};
}

// The fake agent's log holds one JSON request per line; parsing without exceptions turns a partly
// written or non-JSON line into a discarded value, which is_object rejects. A missing log yields
// an empty vector.
std::vector<nlohmann::json> logged_requests(const fs::path& log, std::string_view method) {
  std::vector<nlohmann::json> out;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("method", "") == method) out.push_back(j);
  }
  return out;
}

class SessionManagerTest : public ::testing::Test {
 protected:
  test::IoThreads io;
  AgentRegistry registry;
  std::shared_ptr<test::CountingNotifier> notifier = std::make_shared<test::CountingNotifier>();
  std::shared_ptr<SessionManager> manager = std::make_shared<SessionManager>(registry, notifier);
  test::TempDir tmp;

  // Removes each project's entry and stops its agent, then waits until no child process is left,
  // so no agent outlives the test.
  void TearDown() override {
    for (const auto& a : registry.agents()) {
      auto removed = registry.remove_by_project(a.project_id);
      if (removed && removed->lifecycle_handle) stop_agent(*removed->lifecycle_handle);
    }
    EXPECT_TRUE(eventually([] { return live_children().empty(); })) << "agent process left behind";
  }

  // The command defaults to the fake agent built with the tests; pointing it at a nonexistent file
  // makes the launch fail.
  static agent_abstraction::AcpSessionOptions fake_agent(std::vector<std::string> args = {},
                                      std::string command = BRELM_FAKE_ACP_AGENT_PATH) {
    agent_abstraction::AcpSessionOptions o;
    o.agent_server_override = shared_types::ChatAgentServerConfig{
        .agent_id = "fake", .command = std::move(command), .args = std::move(args),
        .env = std::nullopt, .metadata = std::nullopt};
    o.session_new_timeout_secs = 60;
    return o;
  }

  // Creates the project's folder first, since the manager is given that path as the agent's
  // working folder.
  boost::asio::awaitable<SessionManager::SessionResult> get(
      std::string project, std::optional<shared_types::ModelProviderConfig> mp,
      std::optional<std::string> hint = std::nullopt, agent_abstraction::AcpSessionOptions o = fake_agent()) {
    fs::create_directories(tmp.path() / project);
    return manager->get_or_create_session(project, tmp.path() / project, std::move(hint),
                                          std::move(mp), std::nullopt, std::move(o));
  }

  // Blocks the test thread until the coroutine has finished on the io threads.
  SessionManager::SessionResult get_now(std::string project,
                                        std::optional<shared_types::ModelProviderConfig> mp,
                                        std::optional<std::string> hint = std::nullopt,
                                        agent_abstraction::AcpSessionOptions o = fake_agent()) {
    return io.run(get(std::move(project), std::move(mp), std::move(hint), std::move(o)));
  }

  // What the chat core does before the worker runs: Idle -> Pending, or a Pending placeholder.
  void reserve(const std::string& project) {
    // A failed ASSERT here returns only from this helper, not from the calling test.
    auto guard = PendingGuard::try_new(registry, project);
    ASSERT_TRUE(guard.has_value());
    guard->commit();
  }
};

// The race is run twice: once for a project with no registry entry at all, once for one the chat
// core has already reserved as Pending.
TEST_F(SessionManagerTest, ConcurrentRequestsForANewProjectLeaveExactlyOneLiveAgent) {
  for (const bool reserved : {false, true}) {
    SCOPED_TRACE(reserved ? "Pending placeholder" : "no entry");
    const std::string project = reserved ? "reserved" : "fresh";
    if (reserved) reserve(project);
    // Each request runs on its own strand, so both can be inside get_or_create_session at once.
    auto f1 = boost::asio::co_spawn(boost::asio::make_strand(io.io), get(project, provider("A")), boost::asio::use_future);
    auto f2 = boost::asio::co_spawn(boost::asio::make_strand(io.io), get(project, provider("A")), boost::asio::use_future);
    auto r1 = f1.get();
    auto r2 = f2.get();
    ASSERT_TRUE(r1.has_value()) << r1.error().message;
    ASSERT_TRUE(r2.has_value()) << r2.error().message;
    EXPECT_EQ(r1->first.session_id, r2->first.session_id);
    EXPECT_EQ(agent_of(r1->first), agent_of(r2->first));
    // Each result's second is true only for the call that published a new agent, so the two bools
    // summed as ints must give exactly one.
    EXPECT_EQ(int(r1->second) + int(r2->second), 1) << "exactly one call publishes a new agent";

    auto entry = registry.get_agent(project);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(agent_of(*entry), agent_of(r1->first));
    // The reservation of the request in flight carries over to the new agent: a second chat
    // must still be refused until this one's prompt has run.
    EXPECT_EQ(entry->status, reserved ? AgentStatus::Pending : AgentStatus::Idle);
    // A second reservation attempt is refused and reports the Pending status it ran into.
    if (reserved) {
      auto second = PendingGuard::try_new(registry, project);
      ASSERT_FALSE(second.has_value());
      EXPECT_EQ(second.error(), AgentStatus::Pending);
    }
    EXPECT_FALSE(entry->prompt_tx.is_closed());
    // Clearing the AgentInfo copies drops the test's own handles before it waits for the live
    // process count to match the registry.
    r1.value().first = {};
    r2.value().first = {};
    EXPECT_TRUE(eventually([&] { return live_children().size() == registry.agents().size(); }))
        << "the losing launch is stopped";
  }
}

TEST_F(SessionManagerTest, ModelChangeReplacesTheAgentAndTheOldProcessEnds) {
  auto first = get_now("p", provider("A"));
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_TRUE(first->second);
  ASSERT_TRUE(eventually([] { return live_children().size() == 1; }));
  const auto old_pids = live_children();
  // A copy of the prompt sender is kept so the old agent's shutdown can be seen even after the
  // registry has moved on.
  auto old_prompt_tx = first->first.prompt_tx;

  // Same provider id, other key: unchanged; the live agent is reused though the chat core marked
  // it Pending.
  reserve("p");
  // Only the key differs from the first call, so second is false and the same agent comes back.
  auto same = get_now("p", provider("A", "sk-other-9999"));
  ASSERT_TRUE(same.has_value()) << same.error().message;
  EXPECT_FALSE(same->second);
  EXPECT_EQ(agent_of(same->first), agent_of(first->first));

  // A different provider id counts as a model change: a new agent is launched and published in
  // place of the old one.
  auto changed = get_now("p", provider("B"));
  ASSERT_TRUE(changed.has_value()) << changed.error().message;
  EXPECT_TRUE(changed->second);
  EXPECT_NE(agent_of(changed->first), agent_of(first->first));
  auto entry = registry.get_agent("p");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(agent_of(*entry), agent_of(changed->first));
  // The registry entry now records provider B, so a later request with B will not replace it
  // again.
  ASSERT_TRUE(entry->model_provider.has_value());
  EXPECT_EQ(entry->model_provider->id, "B");

  // The old agent is stopped although this test still holds copies of its handle.
  EXPECT_TRUE(eventually([&] { return old_prompt_tx.is_closed(); }));
  EXPECT_TRUE(eventually([&] {
    auto now = live_children();
    if (now.size() != 1) return false;
    return !old_pids.contains(*now.begin());
  })) << "exactly one agent, and not the old one";
}

TEST_F(SessionManagerTest, AnAgentThatExitedIsRebuilt) {
  auto first = get_now("p", std::nullopt);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_TRUE(eventually([] { return live_children().size() == 1; }));
  const int old_pid = *live_children().begin();
  ::kill(old_pid, SIGKILL);
  ASSERT_TRUE(eventually([&] { return first->first.prompt_tx.is_closed(); }));

  // With the old agent gone, the same request has to launch and publish a new one rather than hand
  // back the dead entry.
  auto again = get_now("p", std::nullopt);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_TRUE(again->second);
  EXPECT_NE(agent_of(again->first), agent_of(first->first));
  EXPECT_EQ(agent_of(*registry.get_agent("p")), agent_of(again->first));
  EXPECT_TRUE(eventually([&] {
    auto now = live_children();
    return now.size() == 1 && !now.contains(old_pid);
  }));
}

TEST_F(SessionManagerTest, HintsAreFollowedOnlyWithinTheirProject) {
  auto a = get_now("a", std::nullopt);
  ASSERT_TRUE(a.has_value()) << a.error().message;
  // The session id is recorded for project a, so a hint naming it can be matched.
  registry.update_session_mapping("a", a->first.session_id);

  // The hint names project a's session: project b gets its own agent.
  auto b = get_now("b", std::nullopt, a->first.session_id);
  ASSERT_TRUE(b.has_value()) << b.error().message;
  EXPECT_TRUE(b->second);
  EXPECT_NE(agent_of(b->first), agent_of(a->first));

  // Within its project the hint is continued, Pending or not; an unknown hint changes nothing.
  reserve("a");
  auto again = get_now("a", std::nullopt, a->first.session_id);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->second);
  EXPECT_EQ(agent_of(again->first), agent_of(a->first));
  // A hint that matches no session still reuses the project's current agent rather than launching
  // another.
  auto unknown = get_now("a", std::nullopt, std::string("no-such-session"));
  ASSERT_TRUE(unknown.has_value());
  EXPECT_FALSE(unknown->second);
  EXPECT_EQ(agent_of(unknown->first), agent_of(a->first));
}

TEST_F(SessionManagerTest, LaunchFailureReturnsTheErrorAndLeavesTheRegistryAsItWas) {
  // The reservation is made first so the test can check that a failed launch leaves the Pending
  // placeholder as it was.
  reserve("p");
  auto r = get_now("p", std::nullopt, std::nullopt, fake_agent({}, (tmp.path() / "no-such-agent").string()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, SessionError::Kind::LaunchFailed);
  EXPECT_FALSE(r.error().message.empty());
  auto entry = registry.get_agent("p");
  ASSERT_TRUE(entry.has_value());
  // The placeholder keeps its Pending status and its "pending" session id.
  EXPECT_EQ(entry->status, AgentStatus::Pending);
  EXPECT_EQ(entry->session_id, "pending");

  // Here the process starts but the fake agent answers session/new with an error; project q had no
  // reservation, so no entry may appear.
  auto failing = get_now("q", std::nullopt, std::nullopt, fake_agent({"--session-new=error"}));
  ASSERT_FALSE(failing.has_value());
  EXPECT_FALSE(registry.has_agent("q"));
}

TEST_F(SessionManagerTest, AStopDuringTheLaunchEndsItsAgentAndSparesANewerReservation) {
  // While the agent starts, the stop route removes the reservation; in the second round a newer
  // chat reserves the project again before the first launch publishes.
  for (const bool newer : {false, true}) {
    SCOPED_TRACE(newer ? "reserved again meanwhile" : "stopped");
    std::optional<PendingGuard> second;
    // This launcher removes the project's entry before launching, as the stop route would; in the
    // newer round it reserves again at once, and try_new's result is dereferenced because the
    // entry was just removed.
    auto launcher = [&, inner = default_agent_launcher()](AgentLaunchRequest req,
                                                          std::shared_ptr<agent_abstraction::SessionEventNotifier> n) {
      auto removed = registry.remove_by_project(req.project_id);
      if (newer) second.emplace(std::move(*PendingGuard::try_new(registry, req.project_id)));
      return inner(std::move(req), std::move(n));
    };
    // A separate manager uses the wrapping launcher; the fixture's manager keeps the default one.
    auto stopping = std::make_shared<SessionManager>(registry, notifier, launcher);
    auto first = PendingGuard::try_new(registry, "p");
    ASSERT_TRUE(first.has_value());
    fs::create_directories(tmp.path() / "p");
    // The first reservation's id is passed, which lets the manager notice that its own reservation
    // disappeared during the launch.
    auto r = io.run(stopping->get_or_create_session("p", tmp.path() / "p", std::nullopt, std::nullopt, std::nullopt,
                                                    fake_agent(), first->reservation_id()));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, SessionError::Kind::StoppedWhileStarting);
    EXPECT_EQ(r.error().message, kStoppedWhileStarting);
    EXPECT_TRUE(eventually([] { return live_children().empty(); })) << "the launched agent is stopped";
    // Clearing by the first reservation's id must leave the newer reservation, which has its own
    // id, in place.
    registry.clear_pending_placeholder("p", first->reservation_id());  // what the request's failure does
    auto entry = registry.get_agent("p");
    if (newer) {
      ASSERT_TRUE(entry.has_value());
      EXPECT_EQ(entry->status, AgentStatus::Pending) << "the newer request keeps its reservation";
    } else {
      EXPECT_FALSE(entry.has_value());
    }
    // The guards are settled and the entry removed so the next round starts with no entry for p.
    first->commit();
    second.reset();
    registry.remove_by_project("p");
  }
}

TEST_F(SessionManagerTest, PromptGoesToTheObtainedAgentWhateverTheRegistryHoldsLater) {
  const fs::path log = tmp.path() / "p.log";
  auto got = get_now("p", std::nullopt, std::nullopt, fake_agent({"--prompt=updates", "--log=" + log.string()}));
  ASSERT_TRUE(got.has_value()) << got.error().message;
  // The entry leaves the registry (say, the stop route) while this request still holds its copy.
  auto removed = registry.remove_by_project("p");
  ASSERT_TRUE(removed.has_value());
  // send_prompt is given the obtained AgentInfo, not a registry lookup, so the prompt reaches that
  // agent even with no entry left.
  auto sent = io.run(manager->send_prompt(
      got->first, shared_types::acp::PromptRequest(build_prompt_request(got->first.session_id, "hi", std::nullopt, "r1"))));
  ASSERT_TRUE(sent.has_value()) << sent.error().message;
  EXPECT_TRUE(eventually([&] { return !logged_requests(log, "session/prompt").empty(); }));

  // Once that agent has ended, the send fails instead of reaching some other agent.
  stop_agent(*removed->lifecycle_handle);
  ASSERT_TRUE(eventually([&] { return got->first.prompt_tx.is_closed(); }));
  auto failed = io.run(manager->send_prompt(
      got->first, shared_types::acp::PromptRequest(build_prompt_request(got->first.session_id, "hi", std::nullopt, "r2"))));
  ASSERT_FALSE(failed.has_value());
  // With the agent ended, the send reports PromptNotSent rather than reaching any other agent.
  EXPECT_EQ(failed.error().kind, SessionError::Kind::PromptNotSent);
  EXPECT_TRUE(failed.error().message.starts_with("发送 Prompt 请求失败: "));
}

// ---- the agent worker ----

class AgentWorkerTest : public SessionManagerTest {
 protected:
  // Project folders are created under root; the session file scanner looks under projects for
  // earlier session files.
  fs::path root = tmp.path() / "root";
  fs::path projects = tmp.path() / "claude" / "projects";
  agent_abstraction::SessionFileCache cache;
  agent_abstraction::SessionFileScanner scanner{cache, [this] { return projects; }};
  // A single-thread pool runs the scanner's blocking file checks and the folder creation.
  brelm::platform::BlockingPool pool{1};
  // The worker decides on resuming by asking the scanner whether a session file exists for the id
  // and the project path.
  AcpAgentWorker worker{manager, root, [this](std::string id, std::string path) {
                          return scanner.session_file_exists(std::move(id), std::move(path), pool);
                        }};

  // Builds a request whose fake agent streams updates and logs every protocol request to log; the
  // request id is "req-" plus the project.
  agent_abstraction::PromptMessage message(std::string project, std::optional<std::string> session_id,
                        const fs::path& log) {
    agent_abstraction::PromptMessage m;
    m.project_id = project;
    m.project_path = root / "u" / project;
    m.prompt = "hello";
    m.request_id = "req-" + project;
    m.session_id = std::move(session_id);
    m.service_type = agent_abstraction::AgentServiceType::ComputerAgentRunner;
    m.agent_config = shared_types::ChatAgentConfig{
        .agent_server = shared_types::ChatAgentServerConfig{
            .agent_id = "fake", .command = BRELM_FAKE_ACP_AGENT_PATH,
            .args = std::vector<std::string>{"--prompt=updates", "--log=" + log.string()},
            .env = std::nullopt, .metadata = std::nullopt},
        .context_servers = {},
        .resource_limits = std::nullopt};
    return m;
  }

  // Runs the worker's handling of one request to completion on the io threads.
  std::expected<agent_abstraction::PromptDispatchResult, AgentWorkerError> handle(agent_abstraction::PromptMessage m) {
    return io.run(worker.handle_request(std::move(m), std::nullopt, std::nullopt, std::nullopt, nullptr));
  }

  // Waits for session/new to be logged and returns the resume id from its Claude Code options,
  // nullopt when there is none, or a marker string when session/new never arrived, so neither
  // expected value matches.
  static std::optional<std::string> resumed(const fs::path& log) {
    std::optional<std::string> out;
    // The result of the wait is not checked here; an empty log is handled just below.
    eventually([&] { return !logged_requests(log, "session/new").empty(); });
    auto reqs = logged_requests(log, "session/new");
    if (reqs.empty()) return std::string("<no session/new>");
    const auto& opts = reqs.front()["params"]["_meta"]["claudeCode"]["options"];
    if (opts.contains("resume")) out = opts["resume"].get<std::string>();
    return out;
  }
};

TEST_F(AgentWorkerTest, ResumesOnlyWhenTheProjectsOwnSessionFileExists) {
  // Both projects' lookup prefixes are computed from the same paths the requests will use.
  const std::string prefix1 = agent_abstraction::project_lookup_prefix((root / "u" / "p1").string());
  const std::string prefix2 = agent_abstraction::project_lookup_prefix((root / "u" / "p2").string());
  // A folder whose name merely starts with p1's encoded name belongs to another project.
  fs::create_directories(projects / (prefix1 + "x"));
  // Session s1's file sits only in a folder whose name is p1's prefix plus "x", so it must not
  // count as p1's.
  std::ofstream(projects / (prefix1 + "x") / "s1.jsonl") << "{}\n";
  fs::create_directories(projects / prefix2);
  std::ofstream(projects / prefix2 / "s2.jsonl") << "{}\n";

  const fs::path log1 = tmp.path() / "p1.log", log2 = tmp.path() / "p2.log";
  // The request names s1, but no file is found in p1's own folder, so the agent starts a new
  // session with no resume option.
  auto r1 = handle(message("p1", "s1", log1));
  ASSERT_TRUE(r1.has_value()) << r1.error().message;
  EXPECT_TRUE(r1->is_new_session);
  EXPECT_EQ(resumed(log1), std::nullopt);

  // s2's file is in p2's own folder, so session/new carries s2 as the session to resume.
  auto r2 = handle(message("p2", "s2", log2));
  ASSERT_TRUE(r2.has_value()) << r2.error().message;
  EXPECT_EQ(resumed(log2), std::optional<std::string>("s2"));
}

TEST_F(AgentWorkerTest, QueuesThePromptOnTheObtainedSession) {
  const fs::path log = tmp.path() / "p.log";
  auto r = handle(message("p", std::nullopt, log));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // The worker creates the project folder below root before launching the agent.
  EXPECT_TRUE(fs::is_directory(root / "u" / "p")) << "the project directory is created";
  EXPECT_TRUE(r->is_new_session);
  ASSERT_TRUE(r->new_session_handles.has_value());
  EXPECT_EQ(r->request_id, std::optional<std::string>("req-p"));
  EXPECT_EQ(r->session_id, registry.get_agent("p")->session_id);

  ASSERT_TRUE(eventually([&] { return !logged_requests(log, "session/prompt").empty(); }));
  // The prompt carries the obtained session id, the user's text as the first block, and the
  // request id in _meta.
  const auto prompt = logged_requests(log, "session/prompt").front()["params"];
  EXPECT_EQ(prompt["sessionId"], r->session_id);
  EXPECT_EQ(prompt["prompt"][0]["text"], "hello");
  EXPECT_EQ(prompt["_meta"]["request_id"], "req-p");
  const auto session_new = logged_requests(log, "session/new").front()["params"];
  // session/new appends the built-in system instructions to the agent's system prompt.
  EXPECT_EQ(session_new["_meta"]["systemPrompt"]["append"], std::string(agent_abstraction::embedded_system_instructions()));

  // A second request reuses the agent; no new handles.
  auto again = handle(message("p", r->session_id, log));
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_FALSE(again->is_new_session);
  EXPECT_FALSE(again->new_session_handles.has_value());
  EXPECT_EQ(again->session_id, r->session_id);
}

TEST_F(AgentWorkerTest, RefusesProjectPathsOutsideTheProjectsRoot) {
  const fs::path log = tmp.path() / "x.log";
  // A link inside the root that points out of it does not count as inside: a user folder that
  // leads elsewhere, and one deeper down.
  fs::create_directories(root / "u");
  fs::create_directories(tmp.path() / "outside");
  // Two links inside root point outside it: u/link leads to the temporary directory, and evil
  // leads to outside.
  fs::create_directory_symlink(tmp.path(), root / "u" / "link");
  fs::create_directory_symlink(tmp.path() / "outside", root / "evil");
  // The cases are a ".." escape from below root, a path beside root, root itself, and two paths
  // reached through the links.
  for (const fs::path& bad : {root / "u" / ".." / ".." / "escape", tmp.path() / "elsewhere", root,
                              root / "u" / "link" / "p", root / "evil" / "p1"}) {
    // The HTTP route and the chat core make the folder first: never beyond the root.
    EXPECT_FALSE(io.run(create_directories_blocking(pool, bad, root))) << bad;
    auto m = message("x", std::nullopt, log);
    m.project_path = bad;
    auto r = handle(std::move(m));
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().kind, AgentWorkerError::Kind::OutsideProjectsRoot) << bad;
  }
  // None of the refused paths left a folder outside root, and no agent was registered for project
  // x.
  EXPECT_FALSE(fs::exists(tmp.path() / "escape"));
  EXPECT_FALSE(fs::exists(tmp.path() / "elsewhere"));
  EXPECT_FALSE(fs::exists(tmp.path() / "p"));
  EXPECT_FALSE(fs::exists(tmp.path() / "outside" / "p1"));
  EXPECT_FALSE(registry.has_agent("x"));
  // Below the root it is made as ever.
  EXPECT_FALSE(io.run(create_directories_blocking(pool, root / "u" / "fine", root)));
  EXPECT_TRUE(fs::is_directory(root / "u" / "fine"));
}

TEST(AgentWorkerPlan, ChoosesPromptsAndServersAsTheRequestAndBuiltInConfigurationSay) {
  using agent_abstraction::AgentServiceType;
  agent_abstraction::PromptMessage m;
  m.project_id = "p";
  m.prompt = "do it";
  m.request_id = "r";

  // Both service types pick the same agent and the embedded system instructions; Veltra adds 3
  // built-in MCP servers and ComputerAgentRunner adds none.
  for (auto type : {AgentServiceType::Veltra, AgentServiceType::ComputerAgentRunner}) {
    m.service_type = type;
    auto plan = agent_abstraction::plan_request(m).value();
    EXPECT_EQ(plan.agent_id, "claude-code-acp-ts");
    EXPECT_EQ(plan.system_prompt, agent_abstraction::embedded_system_instructions());
    EXPECT_FALSE(plan.system_prompt_override);
    EXPECT_EQ(plan.user_text, "do it");
    EXPECT_EQ(plan.options.system_prompt, std::optional<std::string>(plan.system_prompt));
    EXPECT_FALSE(plan.options.resume_session_id.has_value());
    EXPECT_FALSE(plan.options.agent_server_override.has_value());
    EXPECT_EQ(plan.options.mcp_servers.size(), type == AgentServiceType::Veltra ? 3u : 0u)
        << agent_abstraction::to_string(type);
  }

  // Empty overrides count as absent.
  m.system_prompt = "";
  m.user_prompt = "";
  EXPECT_EQ(agent_abstraction::plan_request(m)->system_prompt, agent_abstraction::embedded_system_instructions());
  EXPECT_EQ(agent_abstraction::plan_request(m)->user_text, "do it");

  m.system_prompt = "be brief";
  // Every {user_prompt} is replaced by the prompt: "<<{user_prompt}>> and {user_prompt}" with "do
  // it" gives "<<do it>> and do it".
  m.user_prompt = "<<{user_prompt}>> and {user_prompt}";
  // A JSON attachment is pretty-printed with a two-space indent and its keys in sorted order (a
  // before b), while plain text is kept as given; sections are numbered from 1 inside
  // DATA_SOURCES.
  m.data_source_attachments = {R"({"b":1,"a":"x"})", "plain text"};
  m.agent_config = shared_types::ChatAgentConfig{};
  auto plan = agent_abstraction::plan_request(m).value();
  EXPECT_TRUE(plan.system_prompt_override);
  EXPECT_EQ(plan.system_prompt, "be brief");
  EXPECT_EQ(plan.user_text, "<<do it>> and do it");
  EXPECT_TRUE(plan.prompt_text.starts_with("<<do it>> and do it\n\n<DATA_SOURCES>\n"));
  EXPECT_NE(plan.prompt_text.find("数据源 1:\n{\n  \"a\": \"x\",\n  \"b\": 1\n}\n"), std::string::npos);
  EXPECT_NE(plan.prompt_text.find("数据源 2:\nplain text\n"), std::string::npos);
  EXPECT_TRUE(plan.prompt_text.ends_with("\n</DATA_SOURCES>"));

  // A request's own context servers replace the built-in ones; disabled ones are left out.
  m.agent_config->context_servers["one"] = shared_types::ChatContextServerConfig{
      .source = "custom", .enabled = true, .command = "npx", .args = std::vector<std::string>{"x"},
      .env = std::nullopt};
  m.agent_config->context_servers["two"] = shared_types::ChatContextServerConfig{
      .source = "custom", .enabled = false, .command = "npx", .args = std::nullopt, .env = std::nullopt};
  EXPECT_EQ(agent_abstraction::plan_request(m)->options.mcp_servers.size(), 1u);
}

// A template that repeats the placeholder multiplies the user's text, and a control character
// takes six bytes on the line ("\u0001"): the bound is the line an agent is sent, as it is sent,
// and past it the request is refused in words before anything of that size is built. So is a
// request that names more data sources than a prompt has sections for.
TEST(AgentWorkerPlan, RefusesAPromptWhoseLineWouldBeTooLong) {
  std::string repeat63;
  // With a 1 MiB prompt, 63 placeholders expand to 63 MiB; adding one more placeholder and "-"
  // gives 64 MiB plus one byte, which is refused.
  for (int i = 0; i < 63; ++i) repeat63 += "{user_prompt}";
  std::string repeat390;
  for (int i = 0; i < 390; ++i) repeat390 += "{user_prompt}";
  const std::string mib(1u << 20, 'x');
  // 390 copies of 170,000 control bytes come to 66,300,000 raw bytes, below the 67,108,864 of 64
  // MiB, but at six bytes each the escaped form is about 398 million bytes.
  const std::string controls(170'000, '\x01');
  // 2 MiB of arrays 250 deep: pretty-printed, more than 500 MB.
  std::string deep = "[";
  const std::string one = std::string(250, '[') + std::string(250, ']');
  while (deep.size() + one.size() + 2 < (2u << 20)) deep += one + ",";
  deep.back() = ']';
  struct Case {
    const char* name;
    std::string prompt;
    std::optional<std::string> user_prompt;
    std::vector<std::string> data_sources;
    std::string refusal;  // empty: accepted
  };
  // The 11 MiB case is 66 MiB once escaped; 63 MiB of text plus a 2 MiB data source passes 64 MiB;
  // 100 data sources are accepted and 101 are refused.
  const Case cases[] = {
      {"63 MiB from a template", mib, repeat63, {}, ""},
      {"64 MiB from a template", mib, repeat63 + "{user_prompt}-", {}, "提示词过长: 用户提示词模板展开后超过 64 MiB 上限"},
      {"controls six bytes each, 390 times", controls, repeat390, {}, "提示词过长: 用户提示词模板展开后超过 64 MiB 上限"},
      {"controls without a template", std::string(11u << 20, '\x01'), std::nullopt, {}, "提示词过长: 超过 64 MiB 上限"},
      {"a text that fits, and data sources that do not", std::string(63u << 20, 'x'), std::nullopt,
       {std::string(2u << 20, 'd')}, "提示词过长: 加入数据源后超过 64 MiB 上限"},
      {"a deeply nested data source", "hi", std::nullopt, {deep}, "提示词过长: 加入数据源后超过 64 MiB 上限"},
      {"100 data sources", "hi", std::nullopt, std::vector<std::string>(100, ""), ""},
      {"101 data sources", "hi", std::nullopt, std::vector<std::string>(101, ""), "提示词过长: 数据源超过 100 个上限"},
      {"520,000 data sources", "hi", std::nullopt, std::vector<std::string>(520'000, ""), "提示词过长: 数据源超过 100 个上限"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent_abstraction::PromptMessage m;
    m.project_id = "p";
    m.request_id = "r";
    m.prompt = c.prompt;
    m.user_prompt = c.user_prompt;
    m.data_source_attachments = c.data_sources;
    auto plan = agent_abstraction::plan_request(m);
    if (c.refusal.empty()) {
      EXPECT_TRUE(plan.has_value()) << plan.error();
    } else {
      ASSERT_FALSE(plan.has_value());
      EXPECT_EQ(plan.error(), c.refusal);
    }
  }
}

TEST(AgentWorkerPlan, PromptRequestCarriesTheTextBlockThenTheContentBlocks) {
  // A request with no content blocks holds only the text block, with the request id under _meta.
  auto plain = build_prompt_request("s", "text", std::nullopt, "r1");
  EXPECT_EQ(plain, (nlohmann::json{{"sessionId", "s"},
                                   {"prompt", {{{"type", "text"}, {"text", "text"}}}},
                                   {"_meta", {{"request_id", "r1"}}}}));
  // Content blocks follow the text block, and an empty vector adds none.
  auto with = build_prompt_request("s", "text", std::vector<nlohmann::json>{{{"type", "image"}}}, "r1");
  ASSERT_EQ(with["prompt"].size(), 2u);
  EXPECT_EQ(with["prompt"][1]["type"], "image");
  EXPECT_EQ(build_prompt_request("s", "t", std::vector<nlohmann::json>{}, "r")["prompt"].size(), 1u);
}

TEST(AgentWorkerPlan, NormalisesProjectPaths) {
  // Normalising drops "." and a trailing slash but keeps ".." as it is; a relative path is taken
  // from the current directory.
  EXPECT_EQ(normalize_project_path("/a/./b/../c/"), fs::path("/a/b/../c"));
  EXPECT_EQ(normalize_project_path("a/./b"), fs::current_path() / "a" / "b");
  // Only paths strictly below root count, whether or not root ends in a slash: root itself, a ".."
  // escape and a sibling "/rx" that merely shares the prefix all fail.
  EXPECT_TRUE(is_under_projects_root("/r/u/p", "/r"));
  EXPECT_TRUE(is_under_projects_root("/r/u/p", "/r/"));
  EXPECT_FALSE(is_under_projects_root("/r", "/r"));
  EXPECT_FALSE(is_under_projects_root("/r/../x", "/r"));
  EXPECT_FALSE(is_under_projects_root("/rx/p", "/r"));
}

}  // namespace
