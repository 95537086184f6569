#pragma once
// Downloading one file to disk with progress. The installer asks this interface; the libcurl
// implementation below is what the program uses, tests may hand in their own.
#include <boost/asio/any_io_executor.hpp>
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

struct DownloadLimits {
  std::uint64_t max_bytes = std::uint64_t{512} << 20;
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  // A transfer slower than 1 KiB/s for this long is abandoned (big files have no total limit).
  std::chrono::milliseconds stall_timeout = std::chrono::seconds(60);
  long max_redirects = 5;
};

class Downloader {
 public:
  virtual ~Downloader() = default;
  // Writes the body of `url` to `destination` (created or truncated). Succeeds only on a final
  // HTTP 200; the error is a short text ("HTTP 404", the transport's reason, ...).
  virtual boost::asio::awaitable<std::expected<void, std::string>> download(
      std::string url, std::filesystem::path destination, ProgressCallback progress) = 0;
};

// libcurl on the given blocking executor: http and https only, redirects followed but never from
// https down to http, size and stall limits. Cancelling the awaiting coroutine does not stop a
// running transfer early; `stop()` does.
class CurlDownloader final : public Downloader {
 public:
  CurlDownloader(boost::asio::any_io_executor blocking, DownloadLimits limits = {});
  boost::asio::awaitable<std::expected<void, std::string>> download(
      std::string url, std::filesystem::path destination, ProgressCallback progress) override;
  // Aborts running and later transfers.
  void stop();

 private:
  struct State;
  boost::asio::any_io_executor blocking_;
  DownloadLimits limits_;
  std::shared_ptr<State> state_;
};

}  // namespace brelm::brelm_agent_core::dependencies
