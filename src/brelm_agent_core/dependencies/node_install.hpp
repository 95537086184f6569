#pragma once
// Installing the private Node.js: download the release archive, check it against the release's
// published SHA-256, unpack it into a staging folder (top folder stripped), check that the staged
// bin/node answers with the expected version, then move the tree into place. Every attempt works
// in a folder of its own, removed at the end, so a failed one leaves nothing behind and two
// attempts never share a file; the folders of attempts that were killed are removed by the next.
// The one exception is a merge into the user's folders that began: it is recorded in the
// attempt's folder first, and an attempt killed (or stopped by a full disk) during it leaves its
// complete staged runtime for the next start to finish; until then Node.js reads as not installed.
#include <brelm_agent_core/dependencies/archive_extract.hpp>
#include <brelm_agent_core/dependencies/detection.hpp>
#include <brelm_agent_core/dependencies/download.hpp>
#include <brelm_agent_core/dependencies/model.hpp>
#include <brelm_agent_core/dependencies/node_install_record.hpp>

#include <platform/blocking_pool.hpp>

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brelm::brelm_agent_core::dependencies {

// The Node.js release and where it is fetched from.
struct NodeRelease {
  std::string version = "22.14.0";
  std::string platform = "linux";
  std::string arch = default_arch();
  std::string extension = "tar.xz";
  // Base URL of the Node.js distribution mirror; the release lies in "v<version>/" below it.
  std::string mirror = "https://npmmirror.com/mirrors/node";
  // When set, this checksum is used and SHASUMS256.txt is not fetched.
  std::optional<std::string> pinned_sha256;

  // "node-v22.14.0-linux-x64.tar.xz"
  std::string file_name() const;
  std::string archive_url() const;
  std::string checksums_url() const;
  // "x64" or "arm64" for the machine this was built for.
  static std::string default_arch();
};

struct NodeInstallOptions {
  NodeRelease release;
  ExtractOptions extract;
  // Bytes of the archive download as they arrive (never for the small checksum file).
  ProgressCallback progress;
};

// The checksum of `file_name` in a SHASUMS256.txt text ("<64 hex>  <name>" lines), lower-case.
std::optional<std::string> find_checksum(std::string_view shasums, std::string_view file_name);

// The SHA-256 of a file as lower-case hex. Blocking.
std::expected<std::string, DependencyError> sha256_file(const std::filesystem::path& path);

// Moves the runtime's folders of `staging` (bin, include, lib, share; nothing else of the
// archive's top) into `target`, merging folders: existing folders, and links to folders, are
// merged into, and files the release does not name are left alone. Files are replaced one by one
// (rename), and package folders under lib/node_modules are replaced whole so that no file of an
// older version survives. A file where the release has a folder (or the reverse) stops the move
// before anything has moved. `trash` receives what is replaced and is the caller's to remove.
// Blocking.
std::expected<void, DependencyError> move_tree_into(const std::filesystem::path& staging,
                                                    const std::filesystem::path& target,
                                                    const std::filesystem::path& trash);

// Finishes the merges into `target` that attempts recorded and did not end (killed, or stopped by
// a full disk), under the install lock, and removes the work folders nobody holds. Blocking, for
// at most about 2 s while a running attempt holds the lock (then that attempt, or the next call,
// finishes them). True when a merge is still unfinished afterwards: a running attempt's, or one
// that cannot be finished yet.
bool finish_interrupted_node_install(const std::filesystem::path& target);

// The whole installation into local_node_dir(ctx). `blocking` runs the file work. On success the
// installed runtime as detect_local_node sees it.
boost::asio::awaitable<std::expected<DetectedNode, DependencyError>> install_node(
    const ProbeContext& ctx, Downloader& downloader, platform::BlockingPool& blocking,
    NodeInstallOptions options);

}  // namespace brelm::brelm_agent_core::dependencies
