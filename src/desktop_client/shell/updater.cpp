/*
 * Checks for and installs signed updates of the program. check fetches a JSON manifest from each
 * endpoint in turn and takes this platform's entry. It offers the entry only when its version is
 * newer, its address passes the HTTPS check, and its signature file is made with the configured
 * key and names the same version. install repeats the signature checks and streams the download
 * into a locked staging file beside the target, hashing as it writes. It verifies the signature
 * over the hash or the mapped file, then copies the target's mode, syncs and renames over the
 * target.
 */
#include <desktop_client/shell/updater.hpp>

#include <platform/base64.hpp>
#include <platform/http_client.hpp>
#include <platform/own_fd.hpp>
#include <platform/own_file.hpp>
#include <platform/text.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sodium.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace brelm::desktop_client::shell {

namespace fs = std::filesystem;

namespace {

// 1 << 20 bytes, 1 MiB, caps a manifest; 1ULL << 30 bytes, 1 GiB, caps an update download.
constexpr std::uint64_t kManifestLimit = 1 << 20;
constexpr std::uint64_t kUpdateLimit = 1ULL << 30;
// Overall time limits: a mirror that trickles just above the stall limit must not hold a check or
// a download (and with it the program's end) for hours.
constexpr std::chrono::seconds kManifestTimeLimit{60};
// 30 * 60 seconds: a whole download gets at most half an hour.
constexpr std::chrono::seconds kUpdateTimeLimit{30 * 60};

// sodium_init runs once per process, whichever thread calls first. The key, signature and
// verification functions call this before any libsodium use; a failure is only logged.
void init_libraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) SPDLOG_ERROR("[Updater] libsodium could not be initialised");
  });
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  auto bytes = platform::base64_decode(text, " \r\n");
  if (!bytes) return std::unexpected(std::string("invalid Base64"));
  return std::move(*bytes);
}

// Splits on LF, drops one trailing CR and skips blank lines, so CRLF text and trailing newlines
// give the same lines: "a\r\n\r\nb\n" gives ["a", "b"].
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Reads dotted numbers after an optional leading v, cutting at the first - or +: "v1.2.3-beta"
// gives [1, 2, 3]. Text like "", "1..2", "1.2." or "1.x" is an error, as is a part too large for
// unsigned, since from_chars reports it out of range.
std::expected<std::vector<unsigned>, std::string> version_parts(std::string_view v) {
  if (v.starts_with('v')) v.remove_prefix(1);
  if (auto cut = v.find_first_of("-+"); cut != std::string_view::npos) v = v.substr(0, cut);
  std::vector<unsigned> parts;
  while (true) {
    unsigned n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || p == v.data()) return std::unexpected(std::string("bad version"));
    parts.push_back(n);
    v.remove_prefix(static_cast<size_t>(p - v.data()));
    if (v.empty()) return parts;
    if (v.front() != '.') return std::unexpected(std::string("bad version"));
    v.remove_prefix(1);
  }
}

// An address the updater may not fetch, in words: "<what>无效: <url>" or
// "<what>不被允许（只允许 HTTPS 地址）: <url>".
std::string refused_address(const platform::HttpFetchError& e, std::string_view what) {
  // The address is escaped before it enters the message.
  const std::string url = platform::escape_for_log(e.url);
  if (e.kind == platform::HttpFetchError::Kind::InvalidUrl) return fmt::format("{}无效: {}", what, url);
  return fmt::format("{}不被允许（只允许 HTTPS 地址）: {}", what, url);
}

// A version as a message shows it: control characters (a NUL would cut the text there) as escapes.
std::string shown(std::string_view version) { return platform::escape_for_log(version); }

}  // namespace

// Streams url to sink over HTTPS only, with a 15 s connect limit, the given overall limit, a byte
// cap and a 60 s stall limit. A sink that returns false stops the transfer and is reported as a
// storage failure, ahead of the transfer error it causes.
std::expected<void, std::string> fetch_url(const std::string& url,
                                           const std::function<bool(std::string_view)>& sink,
                                           const DownloadProgress& progress,
                                           std::uint64_t max_bytes, std::chrono::milliseconds time_limit) {
  platform::HttpFetchLimits limits;
  limits.https_only = true;
  limits.connect_timeout = std::chrono::seconds(15);
  limits.total_timeout = time_limit;
  limits.max_bytes = static_cast<std::size_t>(max_bytes);
  // Give up on a stalled transfer rather than waiting for the overall limit.
  limits.low_speed_bytes_per_second = 1;
  limits.low_speed_time = std::chrono::seconds(60);
  limits.user_agent = "brelm-agent-updater";
  // written counts only bytes the sink accepted; the progress callback compares against it, so
  // progress never reports bytes not yet stored.
  std::uint64_t written = 0;
  std::uint64_t reported = 0;
  bool refused = false;
  const platform::HttpSink pieces = [&](const char* data, std::size_t size) {
    if (!sink(std::string_view(data, size))) {
      refused = true;
      return false;
    }
    written += size;
    return true;
  };
  // Reported once per piece, when what has arrived is stored.
  const platform::HttpProgress stored = [&](std::uint64_t received, std::uint64_t total) {
    // Reports only when everything received has been stored and the count has grown, so each piece
    // is reported once: after two 16384-byte pieces, received 32768 is reported once.
    if (progress && received == written && received > reported) {
      reported = received;
      progress(received, total);
    }
    return true;
  };
  auto fetched = platform::http_get_to(url, limits, pieces, stored);
  // Tested before fetched: a refusing sink also makes the transfer fail, and the message must name
  // the real cause.
  if (refused) return std::unexpected(fmt::format("{}: 下载的数据无法写入（the data could not be stored）", url));
  if (fetched) return {};
  const auto& e = fetched.error();
  using Kind = platform::HttpFetchError::Kind;
  switch (e.kind) {
    case Kind::InvalidUrl:
    // Refused addresses are put in words by refused_address: either invalid, or not HTTPS.
    case Kind::UnsupportedScheme: return std::unexpected(refused_address(e, "更新地址"));
    case Kind::Transport:
    case Kind::HttpStatus:
    case Kind::TooSlow: return std::unexpected(e.explained());  // these name the address themselves
    // Other kinds get the address put in front of the explanation.
    default: return std::unexpected(fmt::format("{}: {}", url, e.explained()));
  }
}

// The argument is Base64 of a two-line file: an untrusted comment, then a Base64 line of 42 bytes.
// That line holds the tag "Ed", an 8-byte key id at offset 2 and the 32-byte public key at offset
// 10 (2 + 8 + 32 = 42).
std::expected<SigningKey, std::string> parse_update_key(std::string_view base64_key_file) {
  init_libraries();
  auto file = base64_decode(base64_key_file);
  if (!file) return std::unexpected(fmt::format("更新公钥无效（update key: {}）", file.error()));
  const auto lines = lines_of(*file);
  if (lines.size() != 2 || !lines[0].starts_with("untrusted comment:")) {
    return std::unexpected(std::string("更新公钥无效：不是两行的公钥文件（update key: not a two-line public-key file）"));
  }
  auto raw = base64_decode(lines[1]);
  // Length and tag are both checked first, so both memcpy calls read inside raw.
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") {
    return std::unexpected(std::string("更新公钥无效：不是 Ed25519 公钥（update key: not an Ed25519 public key）"));
  }
  SigningKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.public_key.data(), raw->data() + 10, 32);
  return key;
}

// Expects four lines: untrusted comment, a 74-byte signature (2-byte algorithm, 8-byte key id,
// 64-byte signature), the trusted comment, and a 64-byte global signature. "Ed" signs the data
// itself; "ED" marks it prehashed, signing the data's BLAKE2b hash.
std::expected<UpdateSignature, std::string> read_update_signature(std::string_view signature,
                                                                  const SigningKey& key) {
  init_libraries();
  auto file = base64_decode(signature);
  if (!file) return std::unexpected(fmt::format("更新签名无效（signature: {}）", file.error()));
  const auto lines = lines_of(*file);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with(kTrusted)) {
    return std::unexpected(std::string("更新签名无效：不是签名文件（signature: not a signature file）"));
  }
  auto sig = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  if (!sig || sig->size() != 74 || !global || global->size() != 64) {
    return std::unexpected(std::string("更新签名格式错误（signature: malformed）"));
  }
  const std::string alg = sig->substr(0, 2);
  if (alg != "Ed" && alg != "ED") return std::unexpected(std::string("更新签名的算法未知（signature: unknown algorithm）"));
  // A signature from another key is refused by its key id, before any cryptographic check.
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0) {
    return std::unexpected(std::string("更新签名不是用本程序的公钥签署的（signature: made with another key）"));
  }
  UpdateSignature out;
  out.prehashed = alg == "ED";
  std::memcpy(out.signature.data(), sig->data() + 10, 64);
  out.trusted_comment = lines[2].substr(kTrusted.size());
  // The global signature covers the 64 signature bytes followed by the trusted comment text, so
  // changing either one fails the check below.
  std::string comment_signed(sig->data() + 10, 64);
  comment_signed += out.trusted_comment;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(comment_signed.data()),
                                  comment_signed.size(), key.public_key.data()) != 0) {
    return std::unexpected(std::string("更新签名的可信注释被改动过（signature: the trusted comment does not match）"));
  }
  return out;
}

// Splits the trusted comment on spaces and tabs and takes the one field that starts with
// "version:": "timestamp:1 version:2.0" gives "2.0". A second such field, or none, or an empty
// value is an error.
std::expected<std::string, std::string> signed_version(std::string_view trusted_comment) {
  constexpr std::string_view kField = "version:";
  std::optional<std::string> found;
  size_t at = 0;
  while (at < trusted_comment.size()) {
    const size_t end = std::min(trusted_comment.find_first_of(" \t", at), trusted_comment.size());
    const auto field = trusted_comment.substr(at, end - at);
    if (field.starts_with(kField)) {
      if (found) return std::unexpected(std::string("更新签名中有两个版本号（signature: the trusted comment names two versions）"));
      found = std::string(field.substr(kField.size()));
    }
    // Steps past the separator; runs of separators give empty fields, which never match the field
    // name.
    at = end + 1;
  }
  if (!found || found->empty()) {
    return std::unexpected(std::string("更新签名中没有版本号（signature: the trusted comment names no version）"));
  }
  return *found;
}

std::expected<void, std::string> verify_update_data(std::string_view data, const UpdateSignature& signature,
                                                    const SigningKey& key) {
  init_libraries();
  unsigned char hash[crypto_generichash_BYTES_MAX];
  // For a prehashed signature, the data is replaced by its BLAKE2b hash of
  // crypto_generichash_BYTES_MAX bytes, and that hash is what gets verified.
  if (signature.prehashed) {
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    data = std::string_view(reinterpret_cast<const char*>(hash), sizeof hash);
  }
  if (crypto_sign_verify_detached(signature.signature.data(), reinterpret_cast<const unsigned char*>(data.data()),
                                  data.size(), key.public_key.data()) != 0) {
    return std::unexpected(std::string(kSignatureMismatch));
  }
  return {};
}

// Pads the shorter part list with zeros and compares the lists in order: "1.2" against "1.2.0"
// gives 0, and "1.10" against "1.9" gives 1. Gives nothing when either version does not parse.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto pa = version_parts(a);
  auto pb = version_parts(b);
  if (!pa || !pb) return std::nullopt;
  pa->resize(std::max(pa->size(), pb->size()));
  pb->resize(pa->size());
  if (*pa < *pb) return -1;
  if (*pa > *pb) return 1;
  return 0;
}

// The manifest's platform key: "linux-" plus the uname machine name, with "amd64" folded into
// "x86_64" and "unknown" when uname fails. This gives, for example, "linux-x86_64".
std::string current_update_platform() {
  utsname u{};
  std::string machine = ::uname(&u) == 0 ? u.machine : "unknown";
  if (machine == "amd64") machine = "x86_64";
  return "linux-" + machine;
}

std::expected<UpdateInfo, std::string> parse_update_manifest(std::string_view text,
                                                             std::string_view platform) {
  using nlohmann::json;
  // Parsed without exceptions: malformed text gives a discarded value, which fails the object test
  // below.
  const json doc = json::parse(text, nullptr, false);
  if (!doc.is_object()) return std::unexpected(std::string("更新清单不是 JSON 对象（manifest: not a JSON object）"));
  // A missing or non-string field reads as empty, so the required fields are checked by emptiness.
  auto str = [](const json& o, const char* k) -> std::string {
    auto it = o.find(k);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  UpdateInfo info;
  info.version = str(doc, "version");
  info.notes = str(doc, "notes");
  info.date = str(doc, "pub_date");
  if (info.version.empty()) return std::unexpected(std::string("清单中没有版本号"));
  // The page shows the version: one with control characters (a NUL would cut what is shown
  // there; a C1 or bidirectional control would disguise it) or bytes that are not UTF-8 is
  // refused here, in words.
  if (platform::escape_for_log(info.version) != info.version) {
    return std::unexpected(fmt::format("清单中的版本号无效: {}", shown(info.version)));
  }
  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object() ||
      !platforms->contains(std::string(platform))) {
    return std::unexpected(fmt::format("更新清单中没有 {} 平台的更新（manifest: no update for {}）", platform, platform));
  }
  // The key's presence was checked above, so this lookup on the const document finds the entry.
  const json& entry = (*platforms)[std::string(platform)];
  if (!entry.is_object()) return std::unexpected(fmt::format("更新清单中 {} 平台的条目无效（manifest: bad entry for {}）", platform, platform));
  info.url = str(entry, "url");
  info.signature = str(entry, "signature");
  if (info.url.empty() || info.signature.empty()) {
    return std::unexpected(fmt::format("更新清单中 {} 平台的条目缺少下载地址或签名（manifest: the entry for {} lacks url or signature）", platform, platform));
  }
  return info;
}

namespace {

// ".<program>.update-<pid>" beside the program: same file system, so the final rename is atomic.
std::string staging_prefix(const fs::path& program) { return "." + program.filename().string() + ".update-"; }

// The staged update, removed however the install ends short of its rename (a failed step, a
// throw), before its descriptor and with it its lock are let go.
struct StagedFile {
  fs::path path;
  platform::OwnFd fd;
  // Set only after the rename succeeds; until then the destructor removes the staged path.
  bool installed = false;
  StagedFile(fs::path p, platform::OwnFd f) : path(std::move(p)), fd(std::move(f)) {}
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile() {
    if (!installed) ::unlink(path.c_str());
  }
};

}  // namespace

// Removes staging files left by a killed install from the program's folder.
void remove_leftover_updates(const fs::path& program) {
  const std::string prefix = staging_prefix(program);
  std::error_code ec;
  // An error from the constructor or from increment ends the loop quietly; a folder that cannot be
  // read has nothing removed from it.
  for (fs::directory_iterator it(program.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path path = it->path();
    // For a program named "app", ".app.update-1234" qualifies, while ".app.update-" and
    // ".app.update-12x" do not.
    const std::string name = path.filename().string();
    // Only names of the program's own form (the prefix and a process id) that are regular files
    // of the user's: a note or a link of the user's that merely starts alike is not ours.
    if (!name.starts_with(prefix) || name.size() == prefix.size() ||
        !std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](unsigned char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    struct stat st {};
    // lstat judges a link as itself, so only the user's own regular files go on.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // A running install holds its file locked; anything else is what a killed one left.
    const platform::OwnFd fd = platform::open_fd(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    // A file whose lock a running install holds is kept. One that cannot be opened, or whose lock
    // is free, is removed.
    if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (::unlink(path.c_str()) == 0) SPDLOG_INFO("[Updater] 已删除未完成的更新文件: {}", path.string());
  }
}

// Only stores the settings, the running version and the file to replace; no work happens here.
Updater::Updater(UpdaterSettings settings, std::string current_version, fs::path target)
    : settings_(std::move(settings)), current_version_(std::move(current_version)),
      target_(std::move(target)) {}

// Tries the endpoints in order. A failed fetch, manifest, address or signature is logged and
// remembered, and the next endpoint is tried. An unreadable version, or one not newer than the
// running one, ends the check at once. If every endpoint fails, the last error is returned.
std::expected<std::optional<UpdateInfo>, std::string> Updater::check() const {
  if (!configured()) return std::unexpected(std::string(kUpdatesNotSetUp));
  if (settings_.endpoints.empty()) return std::unexpected(std::string("未设置更新地址（no update address is set）"));
  // The key is parsed before any network use, so a bad key fails without a fetch.
  auto key = parse_update_key(settings_.pubkey);
  if (!key) return std::unexpected(key.error());
  std::string last_error;
  for (const auto& endpoint : settings_.endpoints) {
    std::string body;
    // The manifest is collected whole in memory, up to kManifestLimit bytes.
    auto fetched = fetch_url(
        endpoint, [&body](std::string_view chunk) { body += chunk; return true; }, {},
        kManifestLimit, kManifestTimeLimit);
    if (!fetched) {
      last_error = fetched.error();
      SPDLOG_WARN("[Updater] {}", last_error);
      continue;
    }
    auto info = parse_update_manifest(body, current_update_platform());
    if (!info) {
      last_error = fmt::format("{}: {}", endpoint, info.error());
      SPDLOG_WARN("[Updater] {}", last_error);
      continue;
    }
    info->current_version = current_version_;
    auto order = compare_versions(info->version, current_version_);
    if (!order) return std::unexpected(fmt::format("清单中的版本号无效: {}", shown(info->version)));
    // A manifest offering 1.2.0 to a running 1.2.0 gives order 0: no update, and the remaining
    // endpoints are not asked.
    if (*order <= 0) return std::nullopt;
    // Offered only when the install would fetch it: what the install refuses, the check refuses.
    if (auto allowed = platform::check_fetch_url(info->url, true); !allowed) {
      last_error = fmt::format("{}: {}", endpoint, refused_address(allowed.error(), "清单中的下载地址"));
      SPDLOG_WARN("[Updater] {}", last_error);
      continue;
    }
    // Offered only when the signature file is the key's and names this version: the manifest's
    // version alone could dress an old release up as a new one.
    if (auto bound = bound_signature(*info, *key); !bound) {
      last_error = fmt::format("{}: {}", endpoint, bound.error());
      SPDLOG_WARN("[Updater] {}", last_error);
      continue;
    }
    return *info;
  }
  return std::unexpected(last_error);
}

// Used by check and install alike, so an UpdateInfo passed to install gets the same key,
// signed-version and newer-version tests even if it did not come from check.
std::expected<UpdateSignature, std::string> Updater::bound_signature(const UpdateInfo& update,
                                                                    const SigningKey& key) const {
  auto signature = read_update_signature(update.signature, key);
  if (!signature) return std::unexpected(signature.error());
  auto version = signed_version(signature->trusted_comment);
  if (!version) return std::unexpected(version.error());
  if (*version != update.version) {
    return std::unexpected(
        fmt::format("更新签名的版本 {} 与清单的版本 {} 不一致（signature: signed for another version）", shown(*version),
                    shown(update.version)));
  }
  // The version compared here is the signed one, since it equals the manifest's after the test
  // above.
  auto order = compare_versions(update.version, current_version_);
  if (!order || *order <= 0) {
    return std::unexpected(
        fmt::format("更新的版本 {} 不比正在运行的版本 {} 新，不予安装", shown(update.version), current_version_));
  }
  return signature;
}

// Checks the signature against the info before any download, so a refused update writes nothing.
std::expected<void, std::string> Updater::install(const UpdateInfo& update,
                                                  const DownloadProgress& progress) const {
  if (!configured()) return std::unexpected(std::string(kUpdatesNotSetUp));
  auto key = parse_update_key(settings_.pubkey);
  if (!key) return std::unexpected(key.error());
  auto signature = bound_signature(update, *key);
  if (!signature) return std::unexpected(signature.error());

  // Staged in the target's folder so that the final rename cannot cross file systems; locked
  // while this install runs, so that a start of the program removes only a killed install's file.
  const fs::path staged =
      target_.parent_path() / fmt::format("{}{}", staging_prefix(target_), ::getpid());
  ::unlink(staged.c_str());
  // O_EXCL with O_NOFOLLOW: only a file newly made by this call is used, so a link or file that
  // appears after the unlink makes the open fail. It stays 0700 until the final fchmod.
  platform::OwnFd opened = platform::open_fd(staged, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0700);
  if (!opened) return std::unexpected(fmt::format("{}: {}", staged.string(), std::strerror(errno)));
  // From here, every return before the rename removes the staged file.
  StagedFile file(staged, std::move(opened));
  const int fd = file.fd.get();
  ::flock(fd, LOCK_EX | LOCK_NB);

  // Written and hashed as it arrives: an update is never held whole in memory.
  crypto_generichash_state hashing;
  // The hash state is always set up but fed only for prehashed signatures; its length matches the
  // one verify_update_data uses.
  crypto_generichash_init(&hashing, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::string write_error;
  auto fetched = fetch_url(
      update.url,
      [&](std::string_view chunk) {
        if (signature->prehashed) {
          crypto_generichash_update(&hashing, reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size());
        }
        // A failed write keeps its own message and stops the transfer; that message is reported in
        // place of the transfer's error.
        if (auto wrote = platform::write_all(fd, chunk); !wrote) {
          write_error = fmt::format("{}: {}", staged.string(), wrote.error());
          return false;
        }
        return true;
      },
      progress, kUpdateLimit, kUpdateTimeLimit);
  // Tested first, because a sink that refused also makes fetch_url fail.
  if (!write_error.empty()) return std::unexpected(write_error);
  if (!fetched) return std::unexpected(fetched.error());

  if (signature->prehashed) {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&hashing, hash, sizeof hash);
    // The hash of the bytes actually written is verified, so nothing unverified reaches the
    // rename.
    if (crypto_sign_verify_detached(signature->signature.data(), hash, sizeof hash, key->public_key.data()) != 0) {
      return std::unexpected(std::string(kSignatureMismatch));
    }
  } else {
    // A signature of the data itself (minisign's legacy form): read back through a mapping of
    // the written file.
    struct stat written{};
    if (::fstat(fd, &written) != 0) return std::unexpected(fmt::format("{}: {}", staged.string(), std::strerror(errno)));
    const auto size = static_cast<size_t>(written.st_size);
    // An empty file is not mapped, since mmap refuses a zero length; the check then gets a view of
    // size zero.
    void* map = size ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
    if (size && map == MAP_FAILED) return std::unexpected(fmt::format("{}: {}", staged.string(), std::strerror(errno)));
    auto ok = verify_update_data(std::string_view(static_cast<const char*>(map), size), *signature, *key);
    if (map) ::munmap(map, size);
    if (!ok) return std::unexpected(ok.error());
  }

  struct stat st{};
  // The target's permission bits carry over to the new file (a 0750 target gives a 0750 update);
  // with no target, 0755 is used.
  const mode_t mode = ::stat(target_.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
  // Synced before the rename, so the data is on disk before the target's name points at it.
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
    return std::unexpected(fmt::format("{}: {}", staged.string(), std::strerror(errno)));
  }
  // The rename swaps the target in one step within its folder; a process already running the old
  // file keeps it open.
  if (::rename(staged.c_str(), target_.c_str()) != 0) {
    return std::unexpected(fmt::format("{}: {}", target_.string(), std::strerror(errno)));
  }
  // Set only after a successful rename, so the destructor does not unlink the name that now
  // belongs to the installed target.
  file.installed = true;
  SPDLOG_INFO("[Updater] installed version {}", update.version);
  return {};
}

}  // namespace brelm::desktop_client::shell
