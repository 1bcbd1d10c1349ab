/*
 * Hashes with OpenSSL's one-shot SHA256 and writes each of the 32 digest bytes as two lower-case
 * hex digits, high nibble first.
 */
#include "platform/digest.hpp"

#include <openssl/sha.h>

namespace lumora::digest {

std::string Sha256Hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char byte : md) {
    out += kHex[byte >> 4];
    out += kHex[byte & 0xf];
  }
  return out;
}

}  // namespace lumora::digest
