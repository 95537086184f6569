#pragma once
// Self-update: the "latest.json" manifest is fetched from the configured addresses in order; an
// update is downloaded next to the program, its signature (Ed25519, minisign format) checked
// against the configured key, and only then swapped in by rename. Any failure leaves the installed
// program as it was.
#include <desktop_client/shell/app_config.hpp>

#include <array>
#include <chrono>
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
// only to HTTPS; 2xx only; at most `max_bytes`, within `time_limit` overall. Each chunk goes to
// `sink`, which may refuse it. The program's end (platform::stop_all_http_transfers) stops it.
std::expected<void, std::string> fetch_url(const std::string& url,
                                           const std::function<bool(std::string_view)>& sink,
                                           const DownloadProgress& progress,
                                           std::uint64_t max_bytes, std::chrono::milliseconds time_limit);

struct SigningKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> public_key{};
};

// The configured key: Base64 of the two-line public-key file.
std::expected<SigningKey, std::string> parse_update_key(std::string_view base64_key_file);
// A signature file (minisign format) whose trusted comment has been checked against the key.
struct UpdateSignature {
  bool prehashed = true;  // the data's BLAKE2b-512 was signed ("ED"), else the data itself ("Ed")
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;
};

// `signature` is Base64 of the four-line signature file. Checks the key id and the signature over
// the trusted comment; the data is checked later (verify_update_data, or the install's own
// streaming check).
std::expected<UpdateSignature, std::string> read_update_signature(std::string_view signature,
                                                                  const SigningKey& key);
// The version a trusted comment names: its one blank- or tab-separated field "version:<v>"
// ("timestamp:1700000000\tfile:brelm-agent\tversion:0.1.61"). The version is what the signature
// binds; the manifest's own "version" is not signed.
std::expected<std::string, std::string> signed_version(std::string_view trusted_comment);
// The signature of `data` itself, for a signature read_update_signature accepted.
std::expected<void, std::string> verify_update_data(std::string_view data, const UpdateSignature& signature,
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

// A download that the signature does not cover: it is never put in place.
inline constexpr std::string_view kSignatureMismatch = "下载的更新与签名不符，未安装（signature: does not match the update）";
inline constexpr std::string_view kUpdatesNotSetUp = "updates are not set up (no update key is configured)";

// Removes what a killed install left beside `program`: its staging files, regular files of the
// user's named ".<program>.update-<process id>", except one that a running install still holds.
void remove_leftover_updates(const std::filesystem::path& program);

class Updater {
 public:
  Updater(UpdaterSettings settings, std::string current_version, std::filesystem::path target);

  // Without a key nothing can be verified, so nothing is offered or fetched.
  bool configured() const { return !settings_.pubkey.empty(); }
  // The newer version the manifest offers (with a signature file made with the key, naming that
  // version), or nullopt when the program is up to date. kUpdatesNotSetUp when not configured.
  std::expected<std::optional<UpdateInfo>, std::string> check() const;
  // Refuses an update that is not newer than the running version or whose signature names
  // another version; writes the download beside the target as it arrives, verifies, then
  // renames over the target.
  std::expected<void, std::string> install(const UpdateInfo& update,
                                           const DownloadProgress& progress) const;

 private:
  std::expected<UpdateSignature, std::string> bound_signature(const UpdateInfo& update, const SigningKey& key) const;

  UpdaterSettings settings_;
  std::string current_version_;
  std::filesystem::path target_;
};

}  // namespace brelm::desktop_client::shell
