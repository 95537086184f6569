#include <brelm_agent_core/dependencies/download.hpp>

#include <fmt/format.h>

#include <cstdio>
#include <memory>

namespace brelm::brelm_agent_core::dependencies {

namespace asio = boost::asio;

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

std::expected<void, std::string> fetch_to_file(const std::string& url, const std::filesystem::path& dest,
                                               const ProgressCallback& progress,
                                               const platform::HttpFetchLimits& limits,
                                               const platform::CancellationToken& stopping) {
  platform::HttpProgress report = [&](std::uint64_t received, std::uint64_t total) {
    if (stopping.is_cancelled()) return false;
    if (progress && received > 0) {
      DownloadProgress p{received, std::nullopt};
      if (total > 0) p.total = total;
      progress(p);
    }
    return true;
  };
  auto response = platform::http_get(url, limits, report);
  if (!response) return std::unexpected(response.error().text());
  // Only the resource itself: a 2xx that is not 200 (a partial or empty answer) is refused too.
  if (response->status != 200) return std::unexpected(fmt::format("HTTP status {} for url ({})", response->status, url));
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(dest.c_str(), "wb"));
  if (!file) return std::unexpected(fmt::format("cannot write {}", dest.string()));
  const auto& body = response->body;
  if (std::fwrite(body.data(), 1, body.size(), file.get()) != body.size() || std::fflush(file.get()) != 0) {
    return std::unexpected(fmt::format("cannot write {}", dest.string()));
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
