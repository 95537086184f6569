// The real program and network work its page started: an update check on a mirror that trickles
// bytes, cloud calls to a service that never answers. The program's end waits on none of it,
// whether SIGTERM or the page ends it, and one silent service does not hold up the other calls.
#include "support/driven_program.hpp"
#include "support/update_signing.hpp"

#include "../support/slow_http_server.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <ostream>
#include <string>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Far below what the network work would hold the end for (hours for the trickling mirror, 30 s
// per round of four cloud calls), far above a normal end under the sanitizers on a busy machine.
constexpr auto kEndBound = 30s;

enum class Work { trickling_update_check, silent_cloud_calls };
enum class Ending { sigterm, page_exit };

struct EndCase {
  const char* name;
  Work work;
  Ending ending;
};

void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

class NetworkAtTheEnd : public brelm::test::DrivenProgramTest {
 protected:
  void SetUp() override {
    DrivenProgramTest::SetUp();
    // 2 bytes a second: above any stall limit, and days for the whole manifest.
    peer_.set("/latest.json", {.body = std::string(1 << 20, ' '), .piece = 2, .pause = 1000ms});
    // The head, then nothing at all.
    peer_.set("/api/silent", {.body = std::string(64, ' '), .hold_at = 0});
    peer_.set("/api/quick", {.body = "{\"ok\":true}"});
  }

  void start_with_updates() {
    ASSERT_NO_FATAL_FAILURE(start_program(
        completed_store(),
        {{"updater", {{"endpoints", json::array({peer_.url("/latest.json")})}, {"pubkey", key_.public_file_b64()}}}}));
    wait_testid("main-window");
  }

  // Sends a cloud call to `path` and leaves it running; its outcome goes to window[<slot>].
  void send_cloud_call(const std::string& path, const std::string& slot) {
    const std::string base = peer_.url("");
    run("window['" + slot + "'] = 'pending';"
        "window.brelm.invoke('plugin:cloud|api_request', {baseUrl: '" + base + "', path: '" + path +
        "', body: '{}'}).then((r) => { window['" + slot + "'] = 'answered ' + r.status; },"
        " (e) => { window['" + slot + "'] = 'failed: ' + e.message; });"
        "done('sent');");
  }

  int program_pid() {
    const auto children = brelm::test::children_of(driver_->pid());
    return children.empty() ? -1 : children.front();
  }

  brelm::test::SlowHttpServer peer_;
  brelm::test::TestKey key_;
};

class ProgramEndWithNetworkWork : public NetworkAtTheEnd, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ProgramEndWithNetworkWork, TheProgramEndsWithinSecondsWhateverTheNetworkDoes) {
  const EndCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(start_with_updates());
  const int program = program_pid();
  ASSERT_GT(program, 0);

  if (c.work == Work::trickling_update_check) {
    run("window.brelm.updater.check().catch(() => {}); done('sent');");
    ASSERT_TRUE(wait_until([&] { return peer_.hits("/latest.json") >= 1; })) << program_log();
  } else {
    // More than one round of the calls that run at once, each held up to its 30 s limit.
    for (int i = 0; i < 12; ++i) send_cloud_call("/api/silent", "silent" + std::to_string(i));
    ASSERT_TRUE(wait_until([&] { return peer_.hits("/api/silent") >= 1; })) << program_log();
  }

  const auto asked = std::chrono::steady_clock::now();
  if (c.ending == Ending::sigterm) {
    ASSERT_EQ(::kill(program, SIGTERM), 0);
  } else {
    run_to_the_end("done('sent'); window.brelm.process.exit(0).catch(() => {});");
  }
  EXPECT_TRUE(wait_until([&] { return brelm::test::process_gone(program); }, kEndBound + 30s)) << program_log();
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_LT(took, kEndBound) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n"
                             << program_log();
  EXPECT_NE(program_log().find("[Exit] 所有服务已停止"), std::string::npos) << program_log();
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProgramEndWithNetworkWork,
    ::testing::Values(EndCase{"UpdateCheckTricklingThenSigterm", Work::trickling_update_check, Ending::sigterm},
                      EndCase{"UpdateCheckTricklingThenPageExit", Work::trickling_update_check, Ending::page_exit},
                      EndCase{"CloudCallsHangingThenSigterm", Work::silent_cloud_calls, Ending::sigterm},
                      EndCase{"CloudCallsHangingThenPageExit", Work::silent_cloud_calls, Ending::page_exit}),
    [](const ::testing::TestParamInfo<EndCase>& test) { return std::string(test.param.name); });

// A cloud call is answered while an earlier one still waits on a service that says nothing.
TEST_F(NetworkAtTheEnd, ACloudCallIsAnsweredWhileAnotherWaitsOnASilentService) {
  ASSERT_NO_FATAL_FAILURE(start_with_updates());
  send_cloud_call("/api/silent", "silent");
  ASSERT_TRUE(wait_until([&] { return peer_.hits("/api/silent") >= 1; })) << program_log();

  send_cloud_call("/api/quick", "quick");
  ASSERT_TRUE(wait_until([&] { return eval("window.quick") != "pending"; }, 60s)) << program_log();
  EXPECT_EQ(eval("window.quick"), "answered 200");
  EXPECT_EQ(eval("window.silent"), "pending") << "the quick call waited for the silent one";
}

}  // namespace
