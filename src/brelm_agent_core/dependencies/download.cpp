#include <brelm_agent_core/dependencies/download.hpp>

#include <platform/own_file.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

namespace brelm::brelm_agent_core::dependencies {

namespace asio = boost::asio;

namespace {

// A write to `dest` that failed with `err`: a full disk names its folder (the file's own name is the
// download's, of no use to the user) and leads with 磁盘空间不足.
std::string write_failure(const std::filesystem::path& dest, int err) {
  if (err == ENOSPC || err == EDQUOT) {
    return fmt::format("磁盘空间不足：{}: {}", dest.parent_path().string(), std::strerror(err));
  }
  return fmt::format("无法写入 {}: {}", dest.string(), err ? std::strerror(err) : "写入失败");
}

// Each piece goes to the file as it arrives: an archive is never held in memory whole.
std::expected<void, std::string> fetch_to_file(const std::string& url, const std::filesystem::path& dest,
                                               const ProgressCallback& progress,
                                               const platform::HttpFetchLimits& limits,
                                               const platform::CancellationToken& stopping) {
  // The attempt's own file: a link or a FIFO put at its name is refused, never followed or waited on.
  auto file = platform::open_own_file(dest, O_WRONLY | O_CREAT | O_TRUNC, UINT64_MAX);
  if (!file || !*file) {
    return std::unexpected(fmt::format("无法写入 {}{}", dest.string(), file ? "" : ": " + file.error().reason));
  }
  const int fd = (**file).get();
  // Unbuffered: what has arrived is on disk, and a full disk shows at the piece that hit it.
  bool write_failed = false;
  int write_errno = 0;
  platform::HttpSink sink = [&](const char* data, std::size_t size) {
    // Written here rather than by write_all: the failure's errno decides the words shown.
    while (size > 0) {
      const ssize_t n = ::write(fd, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        write_failed = true;
        write_errno = n < 0 ? errno : EIO;
        return false;
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  };
  platform::HttpProgress report = [&](std::uint64_t received, std::uint64_t total) {
    if (progress && received > 0) {
      DownloadProgress p{received, std::nullopt};
      if (total > 0) p.total = total;
      progress(p);
    }
    return true;
  };
  platform::HttpFetchLimits stoppable = limits;
  stoppable.stop = stopping;
  auto response = platform::http_get_to(url, stoppable, sink, report);
  if (write_failed) return std::unexpected(write_failure(dest, write_errno));
  if (!response) {
    if (response.error().kind == platform::HttpFetchError::Kind::TooSlow) {
      return std::unexpected(fmt::format("下载停滞: {} 秒内速度低于 {} 字节/秒，已中止 ({})",
                                         std::chrono::duration_cast<std::chrono::seconds>(limits.low_speed_time).count(),
                                         limits.low_speed_bytes_per_second, url));
    }
    return std::unexpected(response.error().explained());
  }
  // Only the resource itself: a 2xx that is not 200 (a partial or empty answer) is refused too.
  if (response->status != 200) {
    return std::unexpected(
        platform::HttpFetchError{platform::HttpFetchError::Kind::HttpStatus, {}, url, response->status}.explained());
  }
  return {};
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> HttpDownloader::download(std::string url,
                                                                           std::filesystem::path destination,
                                                                           ProgressCallback progress) {
  // Named, not a temporary of the co_await expression: g++ 12 mishandles such temporaries.
  auto task = [url = std::move(url), destination = std::move(destination), progress = std::move(progress),
               limits = limits_, stopping = pool_->stopping()]() {
    return fetch_to_file(url, destination, progress, limits, stopping);
  };
  co_return co_await pool_->run(std::move(task));
}

}  // namespace brelm::brelm_agent_core::dependencies
