#pragma once
// Self-update: the "latest.json" manifest is fetched from the configured addresses in order; an
// update is downloaded next to the program, its signature (Ed25519, minisign format) checked
// against the configured key, and only then swapped in by rename. Any failure leaves the installed
// program as it was.
#include <desktop_client/shell/app_config.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brelm::desktop_client::shell {

// (bytes so far, total bytes or 0 when unknown)
using DownloadProgress = std::function<void(std::uint64_t, std::uint64_t)>;

// GET over HTTPS (plain HTTP only to loopback addresses, for local tests and mirrors); redirects
// only to HTTPS; 2xx only; at most `max_bytes`. Each chunk goes to `sink`, which may refuse it.
std::expected<void, std::string> fetch_url(const std::string& url,
                                           const std::function<bool(std::string_view)>& sink,
                                           const DownloadProgress& progress,
                                           std::uint64_t max_bytes);

struct SigningKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> public_key{};
};

// The configured key: Base64 of the two-line public-key file.
std::expected<SigningKey, std::string> parse_update_key(std::string_view base64_key_file);
// `signature` is Base64 of the four-line signature file. Checks the key id, the signature of the
// data (plain or BLAKE2b-prehashed) and the signature over the trusted comment.
std::expected<void, std::string> verify_update_signature(std::string_view data,
                                                         std::string_view signature,
                                                         const SigningKey& key);

// -1, 0, 1 for dotted numeric versions ("0.1.60"; a leading "v" and a "-suffix" are ignored);
// nullopt when either is not such a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

struct UpdateInfo {
  std::string version;
  std::string current_version;
  std::string notes;
  std::string date;
  std::string url;
  std::string signature;
};

// The manifest's entry for this platform ("linux-x86_64" and the like).
std::expected<UpdateInfo, std::string> parse_update_manifest(std::string_view text,
                                                             std::string_view platform);
std::string current_update_platform();

class Updater {
 public:
  Updater(UpdaterSettings settings, std::string current_version, std::filesystem::path target);

  // The newer version the manifest offers, or nullopt when the program is up to date.
  std::expected<std::optional<UpdateInfo>, std::string> check() const;
  // Downloads beside the target, verifies, then renames over the target.
  std::expected<void, std::string> install(const UpdateInfo& update,
                                           const DownloadProgress& progress) const;

 private:
  UpdaterSettings settings_;
  std::string current_version_;
  std::filesystem::path target_;
};

}  // namespace brelm::desktop_client::shell
