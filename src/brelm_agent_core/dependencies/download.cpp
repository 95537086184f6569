#include <brelm_agent_core/dependencies/download.hpp>

#include <brelm_agent_core/dependencies/blocking.hpp>

#include <curl/curl.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <memory>

namespace brelm::brelm_agent_core::dependencies {

namespace asio = boost::asio;

struct CurlDownloader::State {
  std::atomic<bool> stopped{false};
};

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

struct Transfer {
  std::FILE* file = nullptr;
  bool write_failed = false;
  const ProgressCallback* progress = nullptr;
  const std::atomic<bool>* stopped = nullptr;
  std::uint64_t last_reported = 0;
};

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (std::fwrite(data, 1, n, t->file) != n) {
    t->write_failed = true;
    return 0;
  }
  return n;
}

int on_progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->stopped->load()) return 1;
  if (*t->progress && now >= 0 && static_cast<std::uint64_t>(now) != t->last_reported) {
    t->last_reported = static_cast<std::uint64_t>(now);
    DownloadProgress p{t->last_reported, std::nullopt};
    if (total > 0) p.total = static_cast<std::uint64_t>(total);
    (*t->progress)(p);
  }
  return 0;
}

std::expected<void, std::string> fetch(const std::string& url, const std::filesystem::path& dest,
                                       const ProgressCallback& progress, const DownloadLimits& limits,
                                       const std::atomic<bool>& stopped) {
  static const bool initialised = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  if (!initialised) return std::unexpected("HTTP client unavailable");
  if (stopped.load()) return std::unexpected("cancelled");
  const bool https = url.starts_with("https://");
  if (!https && !url.starts_with("http://")) return std::unexpected("unsupported URL scheme");

  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(dest.c_str(), "wb"));
  if (!file) return std::unexpected(fmt::format("cannot write {}", dest.string()));
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> c(curl_easy_init(), &curl_easy_cleanup);
  if (!c) return std::unexpected("HTTP client unavailable");

  Transfer t{file.get(), false, &progress, &stopped, 0};
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* h = c.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, limits.max_redirects);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1024L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(std::max<std::int64_t>(1, limits.stall_timeout.count() / 1000)));
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Refuse error bodies before they are written: a 404 page must never pass for an archive.
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (t.write_failed) return std::unexpected(fmt::format("cannot write {}", dest.string()));
  if (rc == CURLE_ABORTED_BY_CALLBACK) return std::unexpected("cancelled");
  if (rc == CURLE_HTTP_RETURNED_ERROR || (rc == CURLE_OK && status != 200)) {
    return std::unexpected(fmt::format("HTTP {}", status));
  }
  if (rc != CURLE_OK) return std::unexpected(errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc));
  if (std::fflush(file.get()) != 0) return std::unexpected(fmt::format("cannot write {}", dest.string()));
  return {};
}

}  // namespace

CurlDownloader::CurlDownloader(asio::any_io_executor blocking, DownloadLimits limits)
    : blocking_(std::move(blocking)), limits_(limits), state_(std::make_shared<State>()) {}

void CurlDownloader::stop() { state_->stopped = true; }

asio::awaitable<std::expected<void, std::string>> CurlDownloader::download(
    std::string url, std::filesystem::path destination, ProgressCallback progress) {
  // Named, not a temporary of the co_await expression: g++ 12 mishandles such temporaries.
  auto task = [url = std::move(url), destination = std::move(destination), progress = std::move(progress),
               limits = limits_, state = state_]() {
    return fetch(url, destination, progress, limits, state->stopped);
  };
  co_return co_await run_blocking(blocking_, std::move(task));
}

}  // namespace brelm::brelm_agent_core::dependencies
