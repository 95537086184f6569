// The reference relay: starts the stub agent on pipes, opens a session, sends one prompt and
// passes every line the agent writes on to its own standard output as one server-sent event,
// unparsed. It is the least any host can do to carry the same lines to the same reader.
//
//   bench_pipe_relay <stub-agent> <prompt text>
#include "bench_util.hpp"

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

int relay(int argc, char** argv) {
  if (argc != 3) bench::die("usage: bench_pipe_relay <stub-agent> <prompt text>");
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
  send({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "session/prompt"},
        {"params", {{"sessionId", session_id}, {"prompt", {{{"type", "text"}, {"text", argv[2]}}}}}}});

  // The prompt's answer is the only line with "id":2 and no method; everything before it is relayed.
  while (auto line = lines.next()) {
    if (line->find("\"method\"") == std::string::npos && line->find("\"id\":2") != std::string::npos) {
      bench::write_all(1, "event: end_turn\ndata: " + *line + "\n\n");
      break;
    }
    bench::write_all(1, "event: agent_message_chunk\ndata: " + *line + "\n\n");
  }
  agent.close_in();
  agent.wait();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return bench::run_main([&] { return relay(argc, argv); });
}
