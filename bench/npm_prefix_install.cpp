// What an install into the private npm prefix costs against npm run straight on the same prefix.
// A prefix of --packages packages of --files files of --file-kb KiB each (by default about 150 MB
// in about 3,000 files) is made once by npm itself from tarballs of our own; then each of --rounds
// rounds takes two fresh copies of it and installs the same small package's tarball into each, in
// turn first or second: npm straight (`npm install <tarball> --prefix <copy>`, through the same
// npm runner) into one, PrivateNpmPrefix::install (stage, npm, whole check, swap) into the other,
// the tarball found in the program's cache. Per round: the wall time of each and the peak disk use
// above the start, sampled every millisecond on a tmpfs of the benchmark's own (in a private mount
// namespace where the machine allows one; else the work folder's file system). The medians give
// the ratio (target: at most 1.5) and the extra space (the install's peak minus npm's, target: at
// most 10 % of the prefix).
//
// --shape real makes instead a prefix shaped like a real node_modules: --packages (by default 200)
// small packages of eight files of 0.5 to 6 KiB each (a manifest, a readme, a licence, an index and
// four modules, half of them one folder deeper), about 500 folders and 1,600 files in all, where
// the cost of making the stage's folders and links counts for more than the bytes.
//
//   bench_npm_prefix_install [--runtime DIR] [--shape large|real] [--packages N] [--files N]
//                            [--file-kb N] [--rounds N] [--on-disk 1] [--out FILE]
// DIR is a Node.js runtime folder (bin/node, lib/node_modules/npm); by default the machine's node.
// --on-disk 1 measures on the temporary folder's own file system (where folders take blocks too).
#include <brelm_agent_core/dependencies/npm_prefix.hpp>
#include <platform/environment.hpp>
#include <platform/exec_lookup.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace deps = brelm::brelm_agent_core::dependencies;
using nlohmann::json;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const auto n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Bytes in use on the file system that holds `dir`.
std::int64_t used_bytes(const fs::path& dir) {
  struct statvfs v {};
  if (::statvfs(dir.c_str(), &v) != 0) return 0;
  return static_cast<std::int64_t>(v.f_blocks - v.f_bfree) * static_cast<std::int64_t>(v.f_frsize);
}

// The peak of used_bytes while it runs, sampled every millisecond.
class PeakSampler {
 public:
  explicit PeakSampler(fs::path dir) : dir_(std::move(dir)), start_(used_bytes(dir_)), peak_(start_) {
    thread_ = std::thread([this] {
      while (!stop_) {
        peak_ = std::max(peak_.load(), used_bytes(dir_));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  // The peak above the start.
  std::int64_t finish() {
    stop_ = true;
    thread_.join();
    return std::max(peak_.load(), used_bytes(dir_)) - start_;
  }

 private:
  fs::path dir_;
  std::int64_t start_;
  std::atomic<std::int64_t> peak_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A package of `files` files of `kib` KiB that do not compress, packed as npm packs it.
void make_package(const fs::path& work, const std::string& name, int files, int kib, std::uint64_t seed) {
  const fs::path top = work / "src" / name / "package";
  fs::create_directories(top / "lib");
  std::ofstream(top / "package.json") << json{{"name", name}, {"version", "1.0.0"}, {"main", "lib/f0.js"}}.dump();
  std::string block(static_cast<std::size_t>(kib) << 10, '\0');
  for (int f = 0; f < files; ++f) {
    for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
      seed ^= seed << 13;
      seed ^= seed >> 7;
      seed ^= seed << 17;
      std::memcpy(block.data() + i, &seed, 8);
    }
    std::ofstream(top / "lib" / ("f" + std::to_string(f) + ".js"), std::ios::binary).write(block.data(),
                                                                                             static_cast<std::streamsize>(block.size()));
  }
  run("tar -I 'gzip -1' -cf " + quoted(work / "tarballs" / (name + "-1.0.0.tgz")) + " -C " + quoted(work / "src" / name) +
      " package");
  fs::remove_all(work / "src" / name);
}

// A small package as real trees hold them: eight text files of 0.5 to 6 KiB, half of the packages
// with a folder below lib/.
void make_small_package(const fs::path& work, const std::string& name, int index, std::uint64_t seed) {
  const fs::path top = work / "src" / name / "package";
  const fs::path deeper = index % 2 == 0 ? top / "lib" / "util" : top / "lib";
  fs::create_directories(deeper);
  std::ofstream(top / "package.json") << json{{"name", name}, {"version", "1.0.0"}, {"main", "index.js"},
                                               {"license", "MIT"}, {"description", "A package of the benchmark."}}
                                              .dump(2);
  const std::vector<fs::path> files{top / "README.md",     top / "LICENSE",   top / "index.js", top / "lib" / "a.js",
                                    top / "lib" / "b.js",  deeper / "c.js",   deeper / "d.js"};
  for (const auto& file : files) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    const std::size_t bytes = 512 + static_cast<std::size_t>(seed % (5632 + 1));
    std::string text;
    text.reserve(bytes);
    while (text.size() < bytes) text += "module.exports.v" + std::to_string(text.size()) + " = " + std::to_string(seed) + ";\n";
    text.resize(bytes);
    std::ofstream(file, std::ios::binary) << text;
  }
  run("tar -I 'gzip -1' -cf " + quoted(work / "tarballs" / (name + "-1.0.0.tgz")) + " -C " + quoted(work / "src" / name) +
      " package");
  fs::remove_all(work / "src" / name);
}

struct TreeSize {
  std::int64_t bytes = 0, files = 0, folders = 0;
};
TreeSize tree_size(const fs::path& dir) {
  TreeSize size;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_symlink()) continue;
    if (e.is_directory()) ++size.folders;
    if (e.is_regular_file()) {
      size.bytes += static_cast<std::int64_t>(e.file_size());
      ++size.files;
    }
  }
  return size;
}

template <class T>
T await(boost::asio::awaitable<T> a) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
  io.run();
  return f.get();
}

}  // namespace

int main(int argc, char** argv) {
  fs::path runtime;
  int packages = 150, files = 20, file_kib = 50, rounds = 5;
  bool on_disk = false, real_shape = false, packages_given = false;
  std::string out_path;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--runtime") runtime = v;
    if (a == "--shape") real_shape = v == "real";
    if (a == "--packages") packages_given = true;
    if (a == "--packages") packages = std::stoi(v);
    if (a == "--files") files = std::stoi(v);
    if (a == "--file-kb") file_kib = std::stoi(v);
    if (a == "--rounds") rounds = std::stoi(v);
    if (a == "--out") out_path = v;
    if (a == "--on-disk") on_disk = v == "1";
  }
  if (runtime.empty()) {
    auto node = brelm::platform::find_executable("node", "/usr/local/bin:/usr/bin:/bin");
    if (!node) {
      std::cerr << "no node on this machine; name a runtime with --runtime\n";
      return 1;
    }
    runtime = fs::canonical(*node).parent_path().parent_path();
  }
  if (real_shape && !packages_given) packages = 200;
  if (real_shape) {
    files = 8;
    file_kib = 6;
  }
  const fs::path npm_cli = runtime / "lib" / "node_modules" / "npm" / "bin" / "npm-cli.js";
  if (!fs::exists(runtime / "bin" / "node") || !fs::exists(npm_cli)) {
    std::cerr << "not a Node.js runtime with npm: " << runtime << "\n";
    return 1;
  }

  std::string tmpl = (fs::temp_directory_path() / "brelm-npm-prefix-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path work(tmpl);
  // A tmpfs of our own, seen by this process and its children only (made before any thread).
  const std::uint64_t tmpfs_bytes = 4ULL * static_cast<std::uint64_t>(packages) * files * file_kib * 1024 + (512ULL << 20);
  const bool own_tmpfs = !on_disk && ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                         ::mount("tmpfs", work.c_str(), "tmpfs", 0, ("size=" + std::to_string(tmpfs_bytes)).c_str()) == 0;

  int rc = 0;
  json result;
  try {
    spdlog::set_level(spdlog::level::warn);
    for (const char* d : {"tarballs", "src", "home", "cache", "res/resources"}) fs::create_directories(work / d);
    fs::create_directory_symlink(runtime, work / "res" / "resources" / "node");
    const std::string npm = quoted(runtime / "bin" / "node") + " " + quoted(npm_cli);
    const std::string npm_env = "HOME=" + quoted(work / "home") + " NPM_CONFIG_CACHE=" + quoted(work / "setup-cache") +
                                " npm_config_update_notifier=false npm_config_fund=false npm_config_audit=false ";

    // The prefix, made by npm from the packages' tarballs, as the program's manifest starts it.
    std::cerr << "making " << packages << (real_shape ? " small packages shaped like a real tree\n" : " packages of ")
              << (real_shape ? "" : std::to_string(files) + " x " + std::to_string(file_kib) + " KiB\n");
    std::string install_all;
    for (int p = 0; p < packages; ++p) {
      const std::string name = "bench-pkg-" + std::to_string(p);
      const std::uint64_t seed = 0x9E3779B97F4A7C15ULL + static_cast<std::uint64_t>(p);
      if (real_shape) {
        make_small_package(work, name, p, seed);
      } else {
        make_package(work, name, files, file_kib, seed);
      }
      install_all += " " + quoted(work / "tarballs" / (name + "-1.0.0.tgz"));
    }
    const fs::path base = work / "base" / "com.brelm.agent-desktop-client";
    fs::create_directories(base);
    std::ofstream(base / "package.json") << "{\n  \"name\": \"brelm-agent-deps\",\n  \"version\": \"1.0.0\",\n"
                                            "  \"private\": true,\n  \"description\": \"Brelm Agent 本地依赖\"\n}";
    run(npm_env + npm + " install" + install_all + " --prefix " + quoted(base) + " --offline --loglevel=error >/dev/null");
    fs::remove_all(work / "setup-cache");
    const auto [prefix_bytes, prefix_files, prefix_folders] = tree_size(base);
    std::cerr << "prefix: " << static_cast<double>(prefix_bytes) / 1e6 << " MB in " << prefix_files << " files\n";

    // The small package, in the program's tarball cache.
    make_package(work, "bench-small", 2, 4, 42);
    const fs::path cache = work / "cache" / "com.brelm.agent-desktop-client" / "npm-tarballs";
    fs::create_directories(cache);
    fs::rename(work / "tarballs" / "bench-small-1.0.0.tgz", cache / "bench-small-1.0.0.tgz");

    const std::string registry = "http://127.0.0.1:9/";  // nothing is fetched: the tarball has no dependencies
    brelm::platform::Environment env{{"PATH", (runtime / "bin").string() + ":/usr/bin:/bin"},
                                     {"HOME", (work / "home").string()},
                                     {"XDG_CACHE_HOME", (work / "cache").string()},
                                     {"BRELM_NPM_REGISTRY", registry},
                                     {"npm_config_update_notifier", "false"}};
    auto prefix_at = [&](const fs::path& dir) {
      deps::PrivatePrefixOptions o;
      o.runtime.resource_dir = work / "res";
      o.env = env;
      o.app_dir = [dir]() -> std::expected<fs::path, std::string> { return dir; };
      return deps::PrivateNpmPrefix(o);
    };

    auto straight = [&](const fs::path& dir) {
      const auto prefix = prefix_at(dir);
      auto r = await(prefix.run_npm_command((runtime / "bin" / "npm").string(),
                                            {"install", (cache / "bench-small-1.0.0.tgz").string(), "--prefix", dir.string(),
                                             "--registry", registry},
                                            (runtime / "bin").string() + ":/usr/bin:/bin", "npm install(straight)",
                                            std::chrono::seconds(600)));
      if (!r || !r->success()) throw std::runtime_error("npm straight failed: " + (r ? r->stderr_shown() : r.error()));
    };
    auto ours = [&](const fs::path& dir) {
      const auto prefix = prefix_at(dir);
      auto r = await(prefix.install("bench-small@1.0.0"));
      if (!r || !r->success || r->version != "1.0.0") {
        throw std::runtime_error("install failed: " + (r ? r->error.value_or("?") : r.error()));
      }
    };

    json per_round = json::array();
    std::vector<double> t_straight, t_ours, ratios, extra;
    for (int round = 0; round < rounds; ++round) {
      json row{{"round", round}};
      auto measure = [&](const char* which, const std::function<void(const fs::path&)>& body) {
        const fs::path dir = work / which / "com.brelm.agent-desktop-client";
        fs::create_directories(dir.parent_path());
        run("cp -a " + quoted(base) + " " + quoted(dir));
        PeakSampler sampler(work);
        const auto t0 = std::chrono::steady_clock::now();
        body(dir);
        const double took = seconds_since(t0);
        const auto peak = sampler.finish();
        // The install removes the old tree after its answer, holding the prefix's lock meanwhile.
        { auto idle = await(deps::lock_npm_prefix(dir.string())); }
        fs::remove_all(dir.parent_path());
        row[std::string(which) + "_s"] = took;
        row[std::string(which) + "_peak_bytes"] = peak;
      };
      // In turn first and second, so that neither always meets the warmer cache.
      if (round % 2 == 0) {
        measure("straight", straight);
        measure("ours", ours);
      } else {
        measure("ours", ours);
        measure("straight", straight);
      }
      const double s = row["straight_s"], o = row["ours_s"];
      t_straight.push_back(s);
      t_ours.push_back(o);
      ratios.push_back(o / s);
      extra.push_back(static_cast<double>(row["ours_peak_bytes"].get<std::int64_t>() -
                                          row["straight_peak_bytes"].get<std::int64_t>()));
      std::cerr << "round " << round << ": npm " << s << " s, install " << o << " s, extra "
                << extra.back() / 1e6 << " MB\n";
      per_round.push_back(row);
    }
    const double extra_bytes = median(extra);
    // Within the tree the report names the runtime by its place in the tree, not on this machine.
    fs::path shown = runtime.lexically_relative(fs::current_path());
    if (shown.empty() || *shown.begin() == "..") shown = runtime;
    result = {{"runtime", shown.string()},
              {"shape", real_shape ? "real" : "large"},
              {"measured_on", own_tmpfs ? "tmpfs" : "work folder's file system"},
              {"prefix_bytes", prefix_bytes},
              {"prefix_files", prefix_files},
              // The stage makes each folder anew: where a folder takes a block (ext4: 4 KiB), that
              // much more than a tmpfs shows.
              {"prefix_folders", prefix_folders},
              {"packages", packages},
              {"straight_median_s", median(t_straight)},
              {"ours_median_s", median(t_ours)},
              {"ratio_median", median(ratios)},
              {"ratio_limit", 1.5},
              {"extra_bytes_median", extra_bytes},
              {"extra_percent", 100.0 * extra_bytes / static_cast<double>(prefix_bytes)},
              {"extra_percent_limit", real_shape ? json(nullptr) : json(10)},
              {"rounds", per_round}};
    // The extra space of a tree of small packages is reported only (see the report).
    result["within_limits"] =
        result["ratio_median"].get<double>() <= 1.5 && (real_shape || result["extra_percent"].get<double>() <= 10);
  } catch (const std::exception& e) {
    std::cerr << "bench: " << e.what() << "\n";
    rc = 1;
  }
  if (own_tmpfs) ::umount2(work.c_str(), MNT_DETACH);
  std::error_code ec;
  fs::remove_all(work, ec);
  if (rc == 0) {
    std::cout << result.dump() << "\n";
    if (!out_path.empty()) std::ofstream(out_path) << result.dump(2) << "\n";
  }
  return rc;
}
