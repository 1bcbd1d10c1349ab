#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lumora::emulator {

// The SHA-256 digest of `data`: 32 raw bytes.
std::string Sha256(std::string_view data);

// The SHA-256 digest of `data` as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);

// `count` bytes from the system's cryptographic random source. Aborts the
// process when the source fails, since every token would then be guessable.
std::string RandomBytes(std::size_t count);

// `count` random bytes written as lower-case hexadecimal digits.
std::string RandomHex(std::size_t count);

// Lower-case hexadecimal digits of `bytes`.
std::string HexEncode(std::string_view bytes);

// Standard Base64 with padding.
std::string Base64Encode(std::string_view bytes);

// Standard Base64; padding optional, white space not allowed. Empty optional
// when the text is not Base64.
std::optional<std::string> Base64Decode(std::string_view text);

// Base64 in the URL-safe alphabet without padding.
std::string Base64UrlEncode(std::string_view bytes);
std::optional<std::string> Base64UrlDecode(std::string_view text);

// True when `signature` (64 bytes) is a valid pure Ed25519 signature of
// `message` under the 32-byte `public_key`.
bool VerifyEd25519(std::string_view public_key, std::string_view message,
                   std::string_view signature);

}  // namespace lumora::emulator
