#pragma once
// Base64 (RFC 4648, the standard alphabet with padding), libsodium's: the one encoder and decoder
// of the program.
#include <optional>
#include <string>
#include <string_view>

namespace brelm::platform {

std::string base64_encode(std::string_view bytes);

// The bytes of canonical Base64 (padded, zero trailing bits); nothing for anything else. The
// characters of `ignore` (" \r\n" for a wrapped file) are skipped; without it white space is
// refused like any other stray character.
std::optional<std::string> base64_decode(std::string_view text, const char* ignore = nullptr);

}  // namespace brelm::platform
