// Gathers the benchmark results of one run into a Markdown table and one JSON document.
//
//   bench_report <results dir>
// reads progress.json, first_event.json, lifecycle.json, idle.json, node_install_memory.json,
// npm_prefix_install.json, health_*.json, health_burst.json, burst.json, stop.json and writes
// report.md and report.json into the same directory. A missing input leaves its rows marked so.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Reads one run's benchmark result files from a directory and builds a Markdown table and a JSON
// document from them. Each input is loaded once into a json value, and any file that is missing or
// fails to parse becomes a non-object. Nine sections then run in numeric order, and each pushes
// Row values and writes its key numbers into `summary`. A section whose input is not an object or
// array gets a single "not measured" row instead. Absent numbers travel as NaN: `num` and `median`
// produce it, `f` prints it as "n/a", and `verdict` turns a NaN check into "not measured". The
// rows are printed in the order they were pushed, then report.md, report.json and standard output
// are written.
json load(const fs::path& p) {
  std::ifstream f(p);
  if (!f) return nullptr;
  return json::parse(f, nullptr, false);
}

// NaN for no samples keeps an empty section distinct from a real zero. Otherwise it sorts a copy
// and takes the middle value, or averages the two middle values for an even count: {3,1,4,2} sorts
// to 1,2,3,4 and gives (2+3)/2 = 2.5.
double median(std::vector<double> v) {
  if (v.empty()) return std::nan("");
  std::sort(v.begin(), v.end());
  const auto n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Returns NaN when j is not an object, lacks k, or holds a non-number there. Any sum, difference
// or ratio that uses such a field is then NaN as well, and shows up as "n/a".
double num(const json& j, const char* k) {
  if (!j.is_object() || !j.contains(k) || !j[k].is_number()) return std::nan("");
  return j[k].get<double>();
}

// The median over repetitions of one field.
double med(const json& runs, const char* k) {
  // A non-array `runs` leaves the vector empty, so the result is NaN. A run that lacks the field
  // adds a NaN entry rather than being skipped.
  std::vector<double> v;
  if (runs.is_array())
    for (const auto& r : runs) v.push_back(num(r, k));
  return median(v);
}

// Unlike med, a non-array `runs` gives 0 rather than NaN. A single entry without a numeric k makes
// the whole sum NaN.
double sum(const json& runs, const char* k) {
  double s = 0;
  if (runs.is_array())
    for (const auto& r : runs) s += num(r, k);
  return s;
}

// Fixed-point text with `prec` decimals, or "n/a" for NaN. For example, f(1234.56, 0) gives "1235"
// and f(0.5) gives "0.5".
std::string f(double v, int prec = 1) {
  if (std::isnan(v)) return "n/a";
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", prec, v);
  return b;
}

// Microseconds in, milliseconds out with three decimals: 1500 becomes "1.500 ms".
std::string us_as_ms(double us) { return std::isnan(us) ? "n/a" : f(us / 1000.0, 3) + " ms"; }

// One table line, with fields in the column order of the Markdown header. An empty string leaves
// its cell blank.
struct Row {
  std::string bench, measure, reference, host, ratio, target, met;
};

// The failing case is bolded so it stands out in the table. `known` false means the measured value
// was NaN.
std::string verdict(bool known, bool ok) { return !known ? "not measured" : ok ? "yes" : "**no**"; }

}  // namespace

// Exactly one argument, the results directory, is accepted. Anything else exits with 2 before any
// file is read.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_report <results dir>\n");
    return 2;
  }
  const fs::path dir = argv[1];
  json progress = load(dir / "progress.json");
  json first = load(dir / "first_event.json");
  json life = load(dir / "lifecycle.json");
  json idle = load(dir / "idle.json");
  json node_install = load(dir / "node_install_memory.json");
  json npm_prefix = load(dir / "npm_prefix_install.json");
  // This real-shaped npm run is read alongside the large one, and section 6 reports both.
  json npm_prefix_real = load(dir / "npm_prefix_install_real.json");
  json health_burst = load(dir / "health_burst.json");
  json burst_run = load(dir / "burst.json");
  json stop_run = load(dir / "stop.json");
  json machine_start = load(dir / "machine_start.json");
  json machine_end = load(dir / "machine_end.json");
  json machine_loads = load(dir / "machine_loads.json");
  // Every file whose name starts with the prefix is collected, in directory iteration order. A
  // file that fails to load still adds an entry, and `num` later reads that entry as NaN.
  json health_nginx = json::array(), health_runner = json::array();
  for (const auto& e : fs::directory_iterator(dir)) {
    const auto name = e.path().filename().string();
    if (name.starts_with("health_nginx_")) health_nginx.push_back(load(e.path()));
    if (name.starts_with("health_runner_")) health_runner.push_back(load(e.path()));
  }

  std::vector<Row> rows;
  // Keyed by section name, this object becomes the "summary" member of report.json.
  json summary = json::object();

  // 1. Progress relay.
  if (progress.is_object()) {
    const json& P = progress["pipe"];
    const json& H = progress["host"];
    // Three load levels, each giving p50, p99 and loss rows. Only the 1,000 msg/s p50 row carries
    // a target and verdict.
    for (const auto* load_name : {"rate_100", "rate_1000", "rate_max"}) {
      const std::string label = std::string(load_name) == "rate_max" ? "as fast as possible"
                                : std::string(load_name) == "rate_100" ? "100 msg/s"
                                                                       : "1,000 msg/s";
      const double pp50 = med(P[load_name], "p50_us"), hp50 = med(H[load_name], "p50_us");
      const double pp99 = med(P[load_name], "p99_us"), hp99 = med(H[load_name], "p99_us");
      // Added latency is the host median minus the pipe median. For example, 1,800 µs against
      // 1,200 µs gives +0.600 ms, which meets the under-1 ms target.
      const double added50 = hp50 - pp50, added99 = hp99 - pp99;
      const bool is1000 = std::string(load_name) == "rate_1000";
      rows.push_back({"1 progress relay", "p50 latency, " + label, us_as_ms(pp50), us_as_ms(hp50),
                      "+" + us_as_ms(added50), is1000 ? "added < 1 ms" : "",
                      is1000 ? verdict(!std::isnan(added50), added50 < 1000) : ""});
      rows.push_back({"1 progress relay", "p99 latency, " + label, us_as_ms(pp99), us_as_ms(hp99),
                      "+" + us_as_ms(added99), "", ""});
      // Losses and message counts are summed over all runs. The run count is appended to the cell
      // only when there was more than one run.
      const double lost_h = sum(H[load_name], "lost"), lost_p = sum(P[load_name], "lost");
      const double sent = sum(H[load_name], "count");
      const std::size_t runs = H[load_name].is_array() ? H[load_name].size() : 0;
      rows.push_back({"1 progress relay", "messages lost, " + label, f(lost_p, 0),
                      f(lost_h, 0) + " of " + f(sent, 0) + (runs > 1 ? " (" + std::to_string(runs) + " runs)" : ""), "",
                      "none", verdict(!std::isnan(lost_h), lost_h == 0)});
      summary["progress"][load_name] = {{"pipe_p50_us", pp50}, {"host_p50_us", hp50}, {"added_p50_us", added50},
                                        {"pipe_p99_us", pp99}, {"host_p99_us", hp99}, {"added_p99_us", added99},
                                        {"host_lost", lost_h}, {"pipe_lost", lost_p}};
    }
    // Throughput: samples of many bursts each, reference and host alternated; the ratio is the
    // median of the ratios of each pair, its spread the lowest and highest of them.
    const json& T = progress["throughput"];
    std::vector<double> tp_p, tp_h, tp_r, tp_cpu, tp_cs;
    if (T.is_object()) {
      for (const auto& x : T["pipe"]) tp_p.push_back(num(x, "throughput_per_s"));
      for (const auto& x : T["host"]) {
        tp_h.push_back(num(x, "throughput_per_s"));
        tp_cpu.push_back(num(x, "host_cpu_us_per_msg"));
        tp_cs.push_back(num(x, "host_ctx_switches_per_msg"));
      }
      // Pairs are matched by index up to the shorter list. A host sample of 9,000 msg/s against a
      // pipe sample of 10,000 gives 0.9.
      for (std::size_t i = 0; i < std::min(tp_p.size(), tp_h.size()); ++i) tp_r.push_back(tp_h[i] / tp_p[i]);
    }
    // Renders " (min–max unit)" from the samples, or nothing when there are none.
    auto spread = [](const std::vector<double>& v, int prec, const char* unit) {
      if (v.empty()) return std::string();
      const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
      return " (" + f(*lo, prec) + "–" + f(*hi, prec) + unit + ")";
    };
    const double pt = median(tp_p), ht = median(tp_h), rt = median(tp_r);
    // NaN when the throughput block is absent, so the loss row reads "n/a" and its verdict is "not
    // measured".
    const double tp_lost = T.is_object() ? sum(T["host"], "lost") : std::nan("");
    const double tp_msgs = T.is_object() ? sum(T["host"], "messages") : std::nan("");
    const std::string burst = T.is_object() ? f(num(T, "burst"), 0) : "?";
    rows.push_back({"1 progress relay",
                    "throughput, median of " + std::to_string(tp_r.size()) + " samples of >= " +
                        (T.is_object() ? f(num(T, "min_sample_ms") / 1000.0, 1) : "?") + " s in " + burst +
                        "-message bursts (min–max)",
                    f(pt, 0) + " msg/s" + spread(tp_p, 0, ""), f(ht, 0) + " msg/s" + spread(tp_h, 0, ""),
                    f(rt, 3) + "x" + spread(tp_r, 3, "x"), ">= 0.5x", verdict(!std::isnan(rt), rt >= 0.5)});
    // The total shown is delivered plus lost. For example, 9,990 messages and 10 lost read "10 of
    // 10000".
    rows.push_back({"1 progress relay", "messages lost in the throughput samples", "", f(tp_lost, 0) + " of " + f(tp_msgs + tp_lost, 0),
                    "", "none", verdict(!std::isnan(tp_lost), tp_lost == 0)});
    rows.push_back({"1 progress relay", "host CPU time / context switches per message (throughput samples, median)", "",
                    f(median(tp_cpu), 2) + " µs / " + f(median(tp_cs), 3), "", "", ""});
    // The long run past the bound is informational: its ratio is shown with no verdict.
    const double plt = med(P["rate_max_long"], "throughput_per_s"), hlt = med(H["rate_max_long"], "throughput_per_s");
    const double hl_lost = sum(H["rate_max_long"], "lost"), hl_count = sum(H["rate_max_long"], "count");
    rows.push_back({"1 progress relay", "throughput, " + f(hl_count, 0) + " messages (beyond the bound)",
                    f(plt, 0) + " msg/s", f(hlt, 0) + " msg/s, " + f(hl_lost, 0) + " lost", f(hlt / plt, 3) + "x",
                    "(information)", ""});
    // Relative spread is (max − min) / median. Samples 90, 100 and 110 give 20 / 100 = 0.2.
    auto rel_spread = [](const std::vector<double>& v) {
      if (v.empty()) return std::nan("");
      const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
      return (*hi - *lo) / median(v);
    };
    summary["progress"]["throughput"] = {{"pipe_per_s", pt},           {"host_per_s", ht},
                                         {"ratio", rt},                {"ratio_min", tp_r.empty() ? std::nan("") : *std::min_element(tp_r.begin(), tp_r.end())},
                                         {"ratio_max", tp_r.empty() ? std::nan("") : *std::max_element(tp_r.begin(), tp_r.end())},
                                         {"pipe_spread", rel_spread(tp_p)}, {"host_spread", rel_spread(tp_h)},
                                         {"samples", tp_r.size()},     {"host_lost", tp_lost},
                                         {"host_cpu_us_per_msg", median(tp_cpu)},
                                         {"host_ctx_switches_per_msg", median(tp_cs)}};
    summary["progress"]["throughput_long"] = {
        {"pipe_per_s", plt}, {"host_per_s", hlt}, {"ratio", hlt / plt}, {"host_lost", hl_lost}, {"count", hl_count}};
  } else {
    // Without progress.json the whole section collapses to this single row.
    rows.push_back({"1 progress relay", "all", "", "", "", "", "not measured"});
  }

  // 2. /health against nginx.
  if (!health_nginx.empty() && !health_runner.empty()) {
    // Requests per second is the median across all files of each server.
    const double nr = med(health_nginx, "rps"), rr = med(health_runner, "rps");
    std::vector<double> n99, r99, n50, r50;
    double errors = 0;
    for (const auto& h : health_nginx) n99.push_back(num(h["latency_us"], "p99")), n50.push_back(num(h["latency_us"], "p50"));
    for (const auto& h : health_runner) {
      r99.push_back(num(h["latency_us"], "p99"));
      r50.push_back(num(h["latency_us"], "p50"));
      // Every entry of each runner file's errors object is added into one count. The nginx files'
      // errors are not counted.
      for (const auto& [k, v] : h["errors"].items()) errors += v.get<double>();
    }
    const double np99 = median(n99), rp99 = median(r99);
    // The runner's rate divided by nginx's rate. For example, 40,000 against 50,000 gives 0.8,
    // which meets the target because the comparison is >=.
    rows.push_back({"2 /health (wrk)", "requests per second", f(nr, 0), f(rr, 0), f(rr / nr, 3) + "x", ">= 0.8x",
                    verdict(!std::isnan(rr / nr), rr / nr >= 0.8)});
    rows.push_back({"2 /health (wrk)", "p50 latency", us_as_ms(median(n50)), us_as_ms(median(r50)),
                    f(median(r50) / median(n50), 2) + "x", "", ""});
    rows.push_back({"2 /health (wrk)", "p99 latency", us_as_ms(np99), us_as_ms(rp99), f(rp99 / np99, 2) + "x", "<= 2x",
                    verdict(!std::isnan(rp99 / np99), rp99 / np99 <= 2.0)});
    // Always counted as known, so this verdict is yes or no even when every runner file lacked
    // errors.
    rows.push_back({"2 /health (wrk)", "socket errors, runner", "", f(errors, 0), "", "0", verdict(true, errors == 0)});
    summary["health"] = {{"nginx_rps", nr}, {"runner_rps", rr}, {"rps_ratio", rr / nr},
                         {"nginx_p99_us", np99}, {"runner_p99_us", rp99}, {"p99_ratio", rp99 / np99}};
  } else {
    rows.push_back({"2 /health (wrk)", "all", "", "", "", "", "not measured"});
  }

  // 3. Chat to first progress event.
  if (first.is_object()) {
    // Missing nested objects reach `num` as non-objects and yield NaN. This holds separately for
    // cold, warm and the chat answer.
    const double dc = num(first["direct"]["cold"], "p50_us"), hc = num(first["host"]["cold"], "p50_us");
    const double dw = num(first["direct"]["warm"], "p50_us"), hw = num(first["host"]["warm"], "p50_us");
    const double ha = num(first["host"]["cold_chat_answer"], "p50_us");
    // The cold target of 10 ms is compared in microseconds (10000). The warm target below uses
    // 2000.
    rows.push_back({"3 chat to first event", "cold, p50", us_as_ms(dc), us_as_ms(hc), "+" + us_as_ms(hc - dc),
                    "< +10 ms", verdict(!std::isnan(hc - dc), hc - dc < 10000)});
    rows.push_back({"3 chat to first event", "cold, chat answered (p50)", "", us_as_ms(ha), "", "", ""});
    rows.push_back({"3 chat to first event", "cold, p99", us_as_ms(num(first["direct"]["cold"], "p99_us")),
                    us_as_ms(num(first["host"]["cold"], "p99_us")), "", "", ""});
    rows.push_back({"3 chat to first event", "warm, p50", us_as_ms(dw), us_as_ms(hw), "+" + us_as_ms(hw - dw),
                    "< +2 ms", verdict(!std::isnan(hw - dw), hw - dw < 2000)});
    rows.push_back({"3 chat to first event", "warm, p99", us_as_ms(num(first["direct"]["warm"], "p99_us")),
                    us_as_ms(num(first["host"]["warm"], "p99_us")), "", "", ""});
    summary["first_event"] = {{"direct_cold_p50_us", dc}, {"host_cold_p50_us", hc}, {"cold_overhead_us", hc - dc},
                              {"direct_warm_p50_us", dw}, {"host_warm_p50_us", hw}, {"warm_overhead_us", hw - dw}};
  } else {
    rows.push_back({"3 chat to first event", "all", "", "", "", "", "not measured"});
  }

  // 4. Start, stop and leaks.
  if (life.is_object()) {
    const json& D = life["direct"];
    const json& H = life["host"];
    const double cycles = num(life, "cycles");
    const double ds = num(D["start_handshake"], "p50_us"), hs = num(H["start_handshake"], "p50_us");
    const double dstop = num(D["stop"], "p50_us");
    // The host stop time is the sum of two separate medians (the call, and the wait until the
    // group is gone), not a median of per-cycle sums.
    const double hstop = num(H["stop_call"], "p50_us") + num(H["stop_to_group_gone"], "p50_us");
    rows.push_back({"4 start/stop", "start + handshake, p50", us_as_ms(ds), us_as_ms(hs), f(hs / ds, 2) + "x", "", ""});
    rows.push_back({"4 start/stop", "stop until the group is gone, p50", us_as_ms(dstop), us_as_ms(hstop),
                    f(hstop / dstop, 2) + "x", "", ""});
    // Groups left over and failed starts both count as bad cycles. If either is NaN the total is
    // NaN and the verdict is "not measured".
    const double left = num(H, "groups_left") + num(H, "failed_starts");
    rows.push_back({"4 start/stop", "cycles leaving a process of the group (or failing)", f(num(D, "groups_left"), 0),
                    f(left, 0) + " of " + f(cycles, 0), "", "0", verdict(!std::isnan(left), left == 0)});
    // Growth is measured between the RSS after 10 cycles and after all cycles. For example, 20,000
    // to 20,900 KiB is +900 KiB, inside the 1,024 KiB bound.
    const double r10 = num(H, "rss_after_10_kib"), rend = num(H, "rss_after_all_kib");
    rows.push_back({"4 start/stop", "host RSS after 10 / after " + f(cycles, 0) + " cycles", "", f(r10, 0) + " / " + f(rend, 0) + " KiB",
                    "+" + f(rend - r10, 0) + " KiB", "<= 1024 KiB", verdict(!std::isnan(rend - r10), rend - r10 <= 1024)});
    summary["lifecycle"] = {{"direct_start_p50_us", ds}, {"host_start_p50_us", hs}, {"direct_stop_p50_us", dstop},
                            {"host_stop_p50_us", hstop}, {"groups_left", left}, {"rss_growth_kib", rend - r10}};
  } else {
    rows.push_back({"4 start/stop", "all", "", "", "", "", "not measured"});
  }
  if (idle.is_object()) {
    const double r = num(idle, "runner_rss_idle_kib");
    // Idle RSS is shown in MiB (KiB / 1024) and only reported, with no verdict.
    rows.push_back({"4 start/stop", "idle headless runner RSS", "", f(r / 1024.0, 1) + " MiB", "", "(reported)", ""});
    summary["idle_runner_rss_kib"] = r;
  }

  // 5. Peak memory of a Node.js archive install.
  if (node_install.is_object()) {
    const double idle_kib = num(node_install, "idle_rss_kib"), peak_kib = num(node_install, "peak_rss_kib");
    // Peak minus idle, converted from KiB to MiB. For example, 40,960 to 51,200 KiB gives +10.0
    // MiB.
    const double above = (peak_kib - idle_kib) / 1024.0;
    // A run that did not report a successful install fails the check even when its memory stayed
    // low.
    const bool installed = node_install.value("installed", false);
    rows.push_back({"5 Node.js install", f(num(node_install, "archive_mib"), 0) + " MB archive: peak RSS above idle", "",
                    f(idle_kib / 1024.0, 1) + " -> " + f(peak_kib / 1024.0, 1) + " MiB", "+" + f(above, 1) + " MiB",
                    "<= 16 MiB", verdict(installed && !std::isnan(above), installed && above <= 16.0)});
    summary["node_install"] = {{"idle_rss_kib", idle_kib}, {"peak_rss_kib", peak_kib}, {"above_idle_mib", above}};
  } else {
    rows.push_back({"5 Node.js install", "all", "", "", "", "", "not measured"});
  }

  // 6. A small install into the private npm prefix against npm run straight on the same prefix: a
  // large prefix, and one shaped like a real node_modules (many small packages).
  for (const auto& [npm_run, key, shape] : {std::tuple(&npm_prefix, "npm_prefix_install", "large"),
                                            std::tuple(&npm_prefix_real, "npm_prefix_install_real", "real-shaped")}) {
    // The tuple holds a pointer to the loaded json, so the bound check below can tell the large
    // run from the real-shaped one by address.
    const json& r = *npm_run;
    const std::string name = std::string("6 npm prefix install (") + shape + ")";
    if (!r.is_object()) {
      rows.push_back({name, "all", "", "", "", "", "not measured"});
      continue;
    }
    const double straight = num(r, "straight_median_s"), ours = num(r, "ours_median_s");
    const double ratio = num(r, "ratio_median"), extra = num(r, "extra_bytes_median");
    const double extra_pct = num(r, "extra_percent");
    // The prefix size is printed in decimal megabytes (bytes / 1e6), followed by its file and
    // folder counts.
    const std::string prefix = f(num(r, "prefix_bytes") / 1e6, 1) + " MB prefix in " + f(num(r, "prefix_files"), 0) +
                               " files, " + f(num(r, "prefix_folders"), 0) + " folders";
    rows.push_back({name, "small install, " + prefix + ": time (median)", f(straight, 2) + " s", f(ours, 2) + " s",
                    f(ratio, 2) + "x", "<= 1.5x", verdict(!std::isnan(ratio), ratio <= 1.5)});
    // On a tree of many small packages the stage's own copy of each package.json (a block each)
    // weighs against few bytes: its extra space is reported, not held to the large prefix's bound.
    const bool bounded = npm_run == &npm_prefix;
    // Only the large run is judged against 10 %. The real-shaped run shows "reported" and a "-"
    // verdict.
    rows.push_back({name, "peak disk use above npm's (median)", "", f(extra / 1e6, 2) + " MB",
                    f(extra_pct, 2) + " % of the prefix", bounded ? "<= 10 %" : "reported",
                    bounded ? verdict(!std::isnan(extra_pct), extra_pct <= 10) : std::string("-")});
    summary[key] = {{"straight_median_s", straight}, {"ours_median_s", ours}, {"ratio", ratio},
                    {"extra_bytes", extra}, {"extra_percent", extra_pct}};
  }

  // 7. /health while a burst of chats starts its agents.
  if (health_burst.is_object()) {
    const json& quiet = health_burst["health_quiet"];
    const json& during = health_burst["health_during_burst"];
    // Only the p99 during the burst is held to the 50 ms target. The quiet figures are the
    // reference.
    const double p99 = num(during, "p99_us");
    // burst_ms is scaled to microseconds so that us_as_ms can print it: 250 ms becomes "250.000
    // ms".
    const std::string what = f(num(health_burst, "chats"), 0) + " chats at once (" +
                             us_as_ms(num(health_burst, "burst_ms") * 1000.0) + "): /health ";
    rows.push_back({"7 /health in a chat burst", what + "p50", us_as_ms(num(quiet, "p50_us")),
                    us_as_ms(num(during, "p50_us")), "", "", ""});
    rows.push_back({"7 /health in a chat burst", what + "p99", us_as_ms(num(quiet, "p99_us")), us_as_ms(p99), "",
                    "< 50 ms", verdict(!std::isnan(p99), p99 < 50'000)});
    summary["health_burst"] = {{"quiet_p99_us", num(quiet, "p99_us")}, {"burst_p50_us", num(during, "p50_us")},
                               {"burst_p99_us", p99}};
  } else {
    rows.push_back({"7 /health in a chat burst", "all", "", "", "", "", "not measured"});
  }

  // 8. A burst written at once, delivered to a reader at full speed.
  if (burst_run.is_object()) {
    const json& P = burst_run["pipe"];
    const json& H = burst_run["host"];
    const double pu = med(P, "per_update_us"), hu = med(H, "per_update_us");
    const double lost = sum(H, "lost");
    // Counts the host runs whose "cut" flag is true. A run without the flag counts as not cut.
    double cuts = 0;
    if (H.is_array())
      for (const auto& h : H) cuts += h.value("cut", false) ? 1 : 0;
    const std::string bursts = std::to_string(H.is_array() ? H.size() : 0);
    const std::string name = "8 burst to a full-speed reader";
    rows.push_back({name, "time per update, " + f(num(burst_run, "count"), 0) + " updates written at once (median of " + bursts + ")",
                    f(pu, 3) + " µs", f(hu, 3) + " µs", f(hu / pu, 2) + "x", "(information)", ""});
    // The verdict is known only when host runs exist. It passes only with no cuts and no lost
    // updates.
    rows.push_back({name, "bursts cut as fallen behind; updates lost", "", f(cuts, 0) + " of " + bursts + "; " + f(lost, 0), "",
                    "none", verdict(H.is_array() && !H.empty(), cuts == 0 && lost == 0)});
    rows.push_back({name, "host CPU time per update (median)", "", f(med(H, "host_cpu_us_per_msg"), 2) + " µs", "", "", ""});
    summary["burst"] = {{"pipe_per_update_us", pu}, {"host_per_update_us", hu}, {"ratio", hu / pu},
                        {"host_cuts", cuts},         {"host_lost", lost},        {"host_cpu_us_per_msg", med(H, "host_cpu_us_per_msg")}};
  } else {
    rows.push_back({"8 burst to a full-speed reader", "all", "", "", "", "", "not measured"});
  }

  // 9. The runner's end on SIGTERM, with live agents and their streams, one stalled.
  if (stop_run.is_object()) {
    const json& D = stop_run["direct"];
    const json& H = stop_run["host"];
    // These medians are already in milliseconds, so they are printed with f rather than us_as_ms.
    const double dm = num(D, "median_ms"), hm = num(H, "median_ms");
    const std::string name = "9 the runner's end";
    rows.push_back({name,
                    "SIGTERM to exit, " + f(num(stop_run, "agents"), 0) + " agents in held turns with their streams, one stalled (median of " +
                        f(num(H, "n"), 0) + "; max " + f(num(H, "max_ms"), 0) + " ms)",
                    f(dm, 0) + " ms", f(hm, 0) + " ms", "+" + f(hm - dm, 0) + " ms", "< 500 ms",
                    verdict(!std::isnan(hm), hm < 500)});
    summary["stop"] = {{"direct_median_ms", dm}, {"host_median_ms", hm}, {"host_max_ms", num(H, "max_ms")}};
  } else {
    rows.push_back({"9 the runner's end", "all", "", "", "", "", "not measured"});
  }

  std::ostringstream md;
  std::time_t now = std::time(nullptr);
  char when[64];
  // The timestamp comes from gmtime, so the "UTC" label matches the clock used.
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
  md << "# Agent host benchmarks\n\n"
     << "Run of " << when << ". Reference and host measured side by side in the same run; ratios are host / reference, "
     << "\"added\" is host minus reference. Raw numbers: `report.json`.\n\n";
  // The machine paragraph appears only when machine_start.json loaded. Each entry of the loads
  // file is appended with the benchmark it preceded.
  if (machine_start.is_object()) {
    md << "Machine: " << machine_start.value("cpu", "?") << ", " << machine_start.value("nproc", 0) << " CPUs";
    // mem_kib divided by 1,048,576 gives GiB. For example, 16,777,216 KiB prints as 16.0.
    if (const double mem = num(machine_start, "mem_kib"); !std::isnan(mem)) md << ", " << f(mem / 1048576.0, 1) << " GiB";
    md << ", kernel " << machine_start.value("kernel", "?") << ". Load average (1, 5, 15 minutes) at start "
       << machine_start.value("loadavg", "?");
    if (machine_loads.is_array()) {
      for (const auto& l : machine_loads) md << "; before " << l.value("before", "?") << " " << l.value("loadavg", "?");
    }
    if (machine_end.is_object()) md << "; at end " << machine_end.value("loadavg", "?");
    md << ". Other work on the machine shows up in both columns alike but widens the spread.\n\n";
  }
  md
     << "| Benchmark | Measure | Reference | Host | Ratio / added | Target | Met |\n"
     << "|---|---|---|---|---|---|---|\n";
  // Rows are printed in the order the sections pushed them, one Markdown line each.
  for (const auto& r : rows)
    md << "| " << r.bench << " | " << r.measure << " | " << r.reference << " | " << r.host << " | " << r.ratio << " | "
       << r.target << " | " << r.met << " |\n";
  md << "\nReferences: 1 a bare pipe relay (stub agent -> relay process -> pipe -> the same SSE reader); "
        "2 nginx (one worker) answering the same JSON; 3 a direct driver that spawns the same stub and speaks ACP "
        "over its pipes; 4 a direct exec of the same stub with the same handshake, ended by SIGTERM to its group; "
        "5 the same process at rest after a small install; 6 npm run straight on a copy of the same prefix "
        "(same npm, same tarball); 7 the same runner's /health before the burst; 8 the bare pipe relay of 1, "
        "the same burst; 9 the same agents started directly, in held turns, ended by SIGTERM to their groups.\n";
  std::ofstream(dir / "report.md") << md.str();

  // Each loaded input is embedded as read, so a missing file appears as null next to the summary.
  json raw = {{"summary", summary},
              {"progress", progress},
              {"health", {{"nginx", health_nginx}, {"runner", health_runner}}},
              {"first_event", first},
              {"lifecycle", life},
              {"idle", idle},
              {"health_burst", health_burst},
              {"burst", burst_run},
              {"stop", stop_run},
              {"node_install", node_install},
              {"npm_prefix_install", npm_prefix},
              {"npm_prefix_install_real", npm_prefix_real},
              {"machine", {{"start", machine_start}, {"loads", machine_loads}, {"end", machine_end}}}};
  std::ofstream(dir / "report.json") << raw.dump(2) << "\n";
  // The Markdown also goes to standard output. The exit code is 0 whatever the verdicts say.
  std::fputs(md.str().c_str(), stdout);
  return 0;
}
