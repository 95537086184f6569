// Peak memory of a Node.js installation: the dependency manager's install_node (download,
// checksum, extraction, move) of a release archive of --size-mb megabytes that do not compress,
// served from a separate process on 127.0.0.1. The idle figure is the process's resident memory
// after a first, small installation has loaded everything; the peak is VmHWM during the big one
// (reset through /proc/self/clear_refs just before). Target: peak at most 16 MiB above idle.
#include <brelm_agent_core/dependencies/node_install.hpp>
#include <platform/http_client.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace deps = brelm::brelm_agent_core::dependencies;

long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return std::atol(line.c_str() + std::string(key).size());
  }
  return -1;
}

// A release-shaped tar.gz whose lib/weight.bin holds `bytes` random bytes.
void make_release(const fs::path& work, const std::string& name, std::size_t bytes) {
  const fs::path top = work / "src" / name / ("node-v22.14.0-linux-" + deps::NodeRelease::default_arch());
  fs::create_directories(top / "bin");
  fs::create_directories(top / "lib");
  std::ofstream(top / "bin" / "node") << "#!/bin/sh\necho v22.14.0\n";
  fs::permissions(top / "bin" / "node", fs::perms::owner_all);
  // Node.js counts as installed only with an npm beside it that answers, as in a real release.
  const fs::path npm_cli = top / "lib" / "node_modules" / "npm" / "bin" / "npm-cli.js";
  fs::create_directories(npm_cli.parent_path());
  std::ofstream(npm_cli) << "#!/bin/sh\necho 10.9.2\n";
  fs::permissions(npm_cli, fs::perms::owner_all);
  fs::create_symlink("../lib/node_modules/npm/bin/npm-cli.js", top / "bin" / "npm");
  std::mt19937_64 random(42);
  std::ofstream out(top / "lib" / "weight.bin", std::ios::binary);
  std::string block(1 << 16, '\0');
  for (std::size_t done = 0; done < bytes; done += block.size()) {
    for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
      const auto v = random();
      std::memcpy(block.data() + i, &v, 8);
    }
    out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), bytes - done)));
  }
  out.close();
  const std::string cmd = "tar -czf '" + (work / (name + ".tar.gz")).string() + "' -C '" + top.parent_path().string() +
                          "' '" + top.filename().string() + "'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("tar failed");
}

// Serves every file of `dir` by its name, reading it in pieces. Runs in a child process.
[[noreturn]] void serve(int fd, const fs::path& dir) {
  for (;;) {
    int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) continue;
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      auto n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<std::size_t>(n));
    }
    const auto sp = req.find(' ');
    std::string path = sp == std::string::npos ? "" : req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
    const fs::path file = dir / fs::path(path).filename();
    std::ifstream in(file, std::ios::binary);
    std::error_code ec;
    const auto size = in ? fs::file_size(file, ec) : 0;
    const std::string head = std::string(in ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
                             "\r\nContent-Length: " + std::to_string(size) + "\r\nConnection: close\r\n\r\n";
    ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
    std::string piece(1 << 16, '\0');
    while (in) {
      in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
      const auto got = static_cast<std::size_t>(in.gcount());
      if (got == 0 || ::send(c, piece.data(), got, MSG_NOSIGNAL) <= 0) break;
    }
    ::close(c);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t size_mb = 30;
  std::string out_path;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--size-mb") size_mb = std::stoul(argv[i + 1]);
    if (a == "--out") out_path = argv[i + 1];
  }
  std::string tmpl = (fs::temp_directory_path() / "brelm-node-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path work(tmpl);
  make_release(work, "small", 64 * 1024);
  make_release(work, "big", size_mb << 20);
  const std::string file = "node-v22.14.0-linux-" + deps::NodeRelease::default_arch() + ".tar.xz";

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) return 1;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const auto port = ntohs(addr.sin_port);
  // Before any thread of ours: the server is a plain child.
  const pid_t server = ::fork();
  if (server == 0) serve(fd, work / "www");
  ::close(fd);

  spdlog::set_level(spdlog::level::warn);
  brelm::platform::http_client_init();
  auto pool = std::make_shared<brelm::platform::BlockingPool>(2);
  deps::HttpDownloader downloader(pool);
  deps::ProbeContext ctx;
  ctx.home = work / "home";
  ctx.env = brelm::platform::Environment{{"PATH", "/usr/bin:/bin"}};

  auto install = [&](const std::string& which) {
    fs::create_directories(work / "www");
    fs::copy_file(work / (which + ".tar.gz"), work / "www" / file, fs::copy_options::overwrite_existing);
    deps::NodeInstallOptions options;
    options.release.mirror = "http://127.0.0.1:" + std::to_string(port);
    options.release.pinned_sha256 = deps::sha256_file(work / "www" / file).value();
    // The mirror serves every name from one folder: the release path's folder is dropped.
    boost::asio::io_context io;
    auto f = boost::asio::co_spawn(io, deps::install_node(ctx, downloader, *pool, options), boost::asio::use_future);
    io.run();
    return f.get();
  };

  int rc = 0;
  auto warm = install("small");
  if (!warm) {
    std::cerr << "warm-up install failed: " << warm.error().message() << "\n";
    rc = 1;
  }
  const long idle = status_kib("VmRSS:");
  std::ofstream("/proc/self/clear_refs") << "5";  // VmHWM starts again from the current RSS
  auto big = install("big");
  const long peak = status_kib("VmHWM:");
  if (!big) {
    std::cerr << "install failed: " << big.error().message() << "\n";
    rc = 1;
  }
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  std::error_code ec;
  fs::remove_all(work, ec);

  const double above_mib = static_cast<double>(peak - idle) / 1024.0;
  const nlohmann::json result = {{"archive_mib", size_mb},   {"idle_rss_kib", idle}, {"peak_rss_kib", peak},
                                 {"above_idle_mib", above_mib}, {"limit_mib", 16},   {"within_limit", above_mib <= 16.0},
                                 {"installed", big.has_value()}};
  std::cout << result.dump() << "\n";
  if (!out_path.empty()) std::ofstream(out_path) << result.dump(2) << "\n";
  return rc;
}
