#pragma once
// Downloading one file to disk with progress. The installer asks this interface; the
// implementation below runs the platform HTTP client on the blocking pool, tests may hand in
// their own.
#include <platform/blocking_pool.hpp>
#include <platform/http_client.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace brelm::brelm_agent_core::dependencies {

struct DownloadProgress {
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;  // when the server announced a length
};
// Called from the thread that runs the transfer; keep it short.
using ProgressCallback = std::function<void(const DownloadProgress&)>;

class Downloader {
 public:
  virtual ~Downloader() = default;
  // Writes the body of `url` to `destination` (created or truncated) piece by piece as it
  // arrives. Succeeds only on a final HTTP 200; the error is a short text naming the status, a
  // stalled transfer ("下载停滞: ..."), the transport's reason, or a failed write ("磁盘空间不足：
  // <folder>: <reason>" when the disk is full, else "无法写入 <file>: <reason>").
  virtual boost::asio::awaitable<std::expected<void, std::string>> download(
      std::string url, std::filesystem::path destination, ProgressCallback progress) = 0;
};

// Release archives are tens of megabytes and mirrors can be slow: generous limits, but a transfer
// that stalls (below 1 KiB/s for a minute) ends there rather than at the total limit.
inline platform::HttpFetchLimits release_download_limits() {
  platform::HttpFetchLimits limits;
  limits.connect_timeout = std::chrono::seconds(30);
  limits.total_timeout = std::chrono::minutes(30);
  limits.max_bytes = std::size_t{256} << 20;
  limits.low_speed_bytes_per_second = 1024;
  limits.low_speed_time = std::chrono::minutes(1);
  return limits;
}

// The platform HTTP client on `pool`: http and https only, redirects followed, size and time
// limits. The transfer gives up when the pool stops.
class HttpDownloader final : public Downloader {
 public:
  explicit HttpDownloader(std::shared_ptr<platform::BlockingPool> pool,
                          platform::HttpFetchLimits limits = release_download_limits())
      : pool_(std::move(pool)), limits_(limits) {}
  boost::asio::awaitable<std::expected<void, std::string>> download(
      std::string url, std::filesystem::path destination, ProgressCallback progress) override;

 private:
  std::shared_ptr<platform::BlockingPool> pool_;
  platform::HttpFetchLimits limits_;
};

}  // namespace brelm::brelm_agent_core::dependencies
