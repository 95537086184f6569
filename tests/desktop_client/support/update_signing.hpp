/*
 * Builds Ed25519 keys, signatures and update manifests with libsodium, in minisign's text layout,
 * each file base64-encoded again as the updater reads it. A TestKey makes a fresh key pair and a
 * random 8-byte key id, its public file comes from public_file_b64, and sign produces a signature
 * whose trusted comment names a version. manifest puts a URL and signature under the current
 * platform's key.
 */
#pragma once
// Update keys, signatures and manifests made for the tests, in the layout the updater reads.
#include <desktop_client/shell/updater.hpp>
#include <platform/base64.hpp>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace brelm::test {

// A signing key in the minisign layout the updater reads.
struct TestKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  // The literal only fixes the id at 8 bytes; the constructor fills them with random bytes.
  std::string key_id = "12345678";

  TestKey() {
    // A failed library start aborts the test run rather than signing with uninitialized state.
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk, sk);
    randombytes_buf(key_id.data(), key_id.size());
  }

  std::string public_file_b64() const {
    // The key line is the algorithm tag "Ed", the 8-byte id and the 32-byte public key,
    // base64-encoded.
    const std::string line = platform::base64_encode("Ed" + key_id + std::string(reinterpret_cast<const char*>(pk), 32));
    return platform::base64_encode("untrusted comment: minisign public key\n" + line + "\n");
  }

  // As `minisign -S -t "timestamp:… file:brelm-agent version:<version>"` makes it: the trusted
  // comment names the version the signature binds.
  std::string sign(std::string_view bytes, const std::string& version, bool prehash = true) const {
    return sign_with_comment(bytes, "timestamp:1700000000\tfile:brelm-agent\tversion:" + version, prehash);
  }

  std::string sign_with_comment(std::string_view bytes, const std::string& trusted, bool prehash = true) const {
    std::string message(bytes);
    // When prehashing, the signed message is the 64-byte BLAKE2b hash of the bytes, and the tag
    // becomes "ED" instead of "Ed".
    if (prehash) {
      unsigned char h[crypto_generichash_BYTES_MAX];
      crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(bytes.data()),
                         bytes.size(), nullptr, 0);
      message.assign(reinterpret_cast<const char*>(h), sizeof h);
    }
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), sk);
    const std::string sig_bytes(reinterpret_cast<const char*>(sig), sizeof sig);
    // The global signature covers the file signature followed by the trusted comment, binding the
    // version in that comment to the signature.
    const std::string global_message = sig_bytes + trusted;
    unsigned char global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr,
                         reinterpret_cast<const unsigned char*>(global_message.data()),
                         global_message.size(), sk);
    return platform::base64_encode("untrusted comment: signature from minisign secret key\n" +
               platform::base64_encode(std::string(prehash ? "ED" : "Ed") + key_id + sig_bytes) +
               "\ntrusted comment: " + trusted + "\n" +
               platform::base64_encode(std::string(reinterpret_cast<const char*>(global), sizeof global)) + "\n");
  }
};

inline std::string manifest(const std::string& version, const std::string& url,
                            const std::string& sig) {
  // The only platform entry is keyed by current_update_platform, so the updater on the machine
  // running the test finds the URL and the signature.
  return nlohmann::json{
      {"version", version},
      {"notes", "修复若干问题"},
      {"pub_date", "2026-12-01T00:00:00Z"},
      {"platforms",
       {{desktop_client::shell::current_update_platform(), {{"url", url}, {"signature", sig}}}}}}
      .dump();
}

}  // namespace brelm::test
