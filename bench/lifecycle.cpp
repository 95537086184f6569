// Start, stop and leaks: cycles of "start the agent through the launcher, finish the protocol
// handshake, stop it" against a direct exec of the same stub that does the same handshake itself.
// After every cycle no process of the agent's group may remain; the resident memory of this host
// process is sampled after 10 cycles and after the last one.
//
//   bench_lifecycle --stub PATH --cycles N --out FILE [--log-level LEVEL]   (the host's log lines go to stdout)
#include "bench_util.hpp"

#include <agent_abstraction/agent_start.hpp>
#include <agent_abstraction/lifecycle.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <map>
#include <thread>

namespace asio = boost::asio;
namespace aa = brelm::agent_abstraction;
using nlohmann::json;

namespace {

class NullNotifier final : public aa::SessionEventNotifier {
 public:
  asio::awaitable<Result> notify(aa::SessionEvent) override { co_return Result{}; }
};

// Polls until no process of the group is left; returns the time it took, or -1 after `limit_ms`.
double wait_group_gone(pid_t pgid, int limit_ms) {
  const auto t0 = bench::now_ns();
  while (!bench::group_gone(pgid)) {
    if (bench::now_ns() - t0 > static_cast<std::int64_t>(limit_ms) * 1000000) return -1;
    ::usleep(50);
  }
  return static_cast<double>(bench::now_ns() - t0) / 1000.0;
}

json stats(const std::vector<double>& v) {
  return {{"n", v.size()}, {"p50_us", bench::percentile(v, 50)}, {"p99_us", bench::percentile(v, 99)}};
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> kv;
  for (int i = 1; i + 1 < argc; i += 2) kv[std::string(argv[i]).substr(2)] = argv[i + 1];
  const std::string stub = kv.count("stub") ? kv["stub"] : BENCH_STUB_AGENT_PATH;
  const long cycles = kv.count("cycles") ? std::stol(kv["cycles"]) : 200;
  const std::string out_path = kv.count("out") ? kv["out"] : "lifecycle.json";
  spdlog::set_level(kv.count("log-level") ? spdlog::level::from_str(kv["log-level"]) : spdlog::level::info);
  const auto project_dir = std::filesystem::temp_directory_path() / "brelm-bench-lifecycle";
  std::filesystem::create_directories(project_dir);

  // Direct reference: exec, handshake, SIGTERM to the group, reap.
  std::vector<double> d_start, d_stop;
  long d_left = 0;
  for (long i = 0; i < cycles; ++i) {
    const auto t0 = bench::now_ns();
    auto child = bench::Child::spawn({stub}, true, true);
    bench::LineReader lines(child.out);
    auto call = [&](int id, const json& req) {
      bench::write_all(child.in, req.dump() + "\n");
      while (auto line = lines.next()) {
        auto j = json::parse(*line, nullptr, false);
        if (!j.is_discarded() && !j.contains("method") && j.value("id", -1) == id) return;
      }
    };
    call(0, {{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"}, {"params", {{"protocolVersion", 1}}}});
    call(1, {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "session/new"},
             {"params", {{"cwd", project_dir.string()}, {"mcpServers", json::array()}}}});
    const auto t1 = bench::now_ns();
    const pid_t pgid = child.pid;
    child.end();
    const auto t2 = bench::now_ns();
    if (wait_group_gone(pgid, 5000) < 0 || !bench::group_members(pgid).empty()) ++d_left;
    d_start.push_back(static_cast<double>(t1 - t0) / 1000.0);
    d_stop.push_back(static_cast<double>(t2 - t1) / 1000.0);
  }

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> pool;
  for (int i = 0; i < 2; ++i) pool.emplace_back([&io] { io.run(); });

  auto notifier = std::make_shared<NullNotifier>();
  std::vector<double> h_start, h_stop, h_gone;
  long h_left = 0, h_failed = 0;
  long rss_10 = -1, rss_end = -1, rss_0 = bench::rss_kib(::getpid());
  for (long i = 0; i < cycles; ++i) {
    aa::AgentStartConfig config;
    config.project_id = "bench-lifecycle";
    config.project_path = project_dir;
    brelm::shared_types::ChatAgentServerConfig server;
    server.agent_id = "bench-stub";
    server.command = stub;
    server.args = std::vector<std::string>{};
    config.options.agent_server_override = server;
    config.options.service_type = aa::AgentServiceType::ComputerAgentRunner;

    std::int64_t t0 = 0, t1 = 0, t2 = 0;
    pid_t pgid = 0;
    {
      t0 = bench::now_ns();
      auto started = asio::co_spawn(asio::make_strand(io), aa::start_agent(config, notifier), asio::use_future).get();
      t1 = bench::now_ns();
      if (!started) {
        ++h_failed;
        std::fprintf(stderr, "start failed: %s\n", started.error().text().c_str());
        continue;
      }
      pgid = static_cast<pid_t>(started->agent->pgid());
      started->agent->stop();
      t2 = bench::now_ns();
    }  // the channels and the last handle go here
    const double gone = wait_group_gone(pgid, 5000);
    // Double-check through the process table: nothing of the group may be listed.
    if (gone < 0 || !bench::group_members(pgid).empty()) ++h_left;
    h_start.push_back(static_cast<double>(t1 - t0) / 1000.0);
    h_stop.push_back(static_cast<double>(t2 - t1) / 1000.0);
    h_gone.push_back(gone);
    if (i + 1 == 10) {
      // Let the reaper and the connection tasks finish before sampling.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      rss_10 = bench::rss_kib(::getpid());
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  rss_end = bench::rss_kib(::getpid());
  work.reset();
  io.stop();
  for (auto& t : pool) t.join();

  json out = {{"benchmark", "lifecycle"},
              {"cycles", cycles},
              {"direct", {{"start_handshake", stats(d_start)}, {"stop", stats(d_stop)}, {"groups_left", d_left}}},
              {"host",
               {{"start_handshake", stats(h_start)},
                {"stop_call", stats(h_stop)},
                {"stop_to_group_gone", stats(h_gone)},
                {"groups_left", h_left},
                {"failed_starts", h_failed},
                {"rss_start_kib", rss_0},
                {"rss_after_10_kib", rss_10},
                {"rss_after_all_kib", rss_end}}}};
  std::ofstream(out_path) << out.dump(2) << "\n";
  return h_failed == 0 ? 0 : 1;
}
