// The reference relay: starts the stub agent on pipes, opens a session, sends one prompt and
// passes every line the agent writes on to its own standard output as one server-sent event,
// unparsed. It is the least any host can do to carry the same lines to the same reader.
//
//   bench_pipe_relay <stub-agent> <prompt text>           one prompt, then exit
//   bench_pipe_relay <stub-agent> <prompt text> --stdin   one prompt per line read on standard
//                                                         input, same session, until its end
// The second form keeps agent and session across bursts, as the host does, so that a throughput
// sample of many bursts measures relaying and not process start.
#include "bench_util.hpp"

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

int relay(int argc, char** argv) {
  const bool from_stdin = argc == 4 && std::string_view(argv[3]) == "--stdin";
  if (argc != 3 && !from_stdin) bench::die("usage: bench_pipe_relay <stub-agent> <prompt text> [--stdin]");
  ::signal(SIGPIPE, SIG_IGN);
  auto agent = bench::Child::spawn({argv[1]}, true, true);
  bench::LineReader lines(agent.out);
  auto send = [&](const json& j) { bench::write_all(agent.in, j.dump() + "\n"); };
  auto await_id = [&](int id) {
    while (auto line = lines.next()) {
      auto j = json::parse(*line, nullptr, false);
      if (!j.is_discarded() && j.contains("id") && j["id"] == id && !j.contains("method")) return j;
    }
    bench::die("relay: agent ended during the handshake");
  };

  send({{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"},
        {"params", {{"protocolVersion", 1}, {"clientCapabilities", json::object()}}}});
  await_id(0);
  send({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "session/new"},
        {"params", {{"cwd", "/tmp"}, {"mcpServers", json::array()}}}});
  const std::string session_id = await_id(1)["result"]["sessionId"];
  // A prompt's answer is the only line with its id and no method; everything before it is relayed.
  auto prompt = [&](int id) {
    send({{"jsonrpc", "2.0"}, {"id", id}, {"method", "session/prompt"},
          {"params", {{"sessionId", session_id}, {"prompt", {{{"type", "text"}, {"text", argv[2]}}}}}}});
    const std::string id_key = "\"id\":" + std::to_string(id);
    while (auto line = lines.next()) {
      if (line->find("\"method\"") == std::string::npos && line->find(id_key) != std::string::npos) {
        bench::write_all(1, "event: end_turn\ndata: " + *line + "\n\n");
        return true;
      }
      bench::write_all(1, "event: agent_message_chunk\ndata: " + *line + "\n\n");
    }
    return false;
  };
  if (!from_stdin) {
    prompt(2);
  } else {
    bench::LineReader commands(0);
    for (int id = 2; commands.next() && prompt(id); ++id) {
    }
  }
  agent.close_in();
  agent.wait();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return bench::run_main([&] { return relay(argc, argv); });
}
