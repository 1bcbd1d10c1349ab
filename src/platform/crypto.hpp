#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/result.hpp"

struct evp_pkey_st;

// Ed25519 signatures, SHA-256, Base64url and random values over OpenSSL.
// Binary values travel as std::string holding raw bytes.
namespace lumora::crypto {

// An Ed25519 private key held in memory only.
class Ed25519PrivateKey {
 public:
  struct Deleter {
    void operator()(evp_pkey_st* key) const;
  };
  using Handle = std::unique_ptr<evp_pkey_st, Deleter>;

  explicit Ed25519PrivateKey(Handle key) : key_(std::move(key)) {}

  // The underlying OpenSSL key, for this module's implementation.
  evp_pkey_st* get() const { return key_.get(); }

 private:
  Handle key_;
};

// A fresh key from the system's cryptographic random source; fails when
// OpenSSL cannot make one.
Result<Ed25519PrivateKey> GenerateEd25519Key();

// The key whose 32-byte RFC 8032 seed is `seed`; fails for any other length.
Result<Ed25519PrivateKey> Ed25519KeyFromSeed(std::string_view seed);

// The 32-byte public key of `key`; fails when OpenSSL cannot export it.
Result<std::string> Ed25519PublicKey(const Ed25519PrivateKey& key);

// The 64-byte pure Ed25519 signature of `message`; fails when signing fails.
Result<std::string> Ed25519Sign(const Ed25519PrivateKey& key, std::string_view message);

// The 32-byte SHA-256 digest of `data`; fails only when libcrypto cannot be loaded.
Result<std::string> SHA256(std::string_view data);

// The SHA-256 digest as 64 lower-case hexadecimal digits.
Result<std::string> SHA256Hex(std::string_view data);

// `data` in the URL-safe Base64 alphabet without trailing "=".
std::string Base64URL(std::string_view data);

// `data` in the standard Base64 alphabet, padded with "=".
std::string Base64(std::string_view data);

// Decodes unpadded Base64url text; fails on characters outside the alphabet
// or an impossible length.
Result<std::string> DecodeBase64URL(std::string_view text);

// `count` bytes from the system's cryptographic random source; fails when the
// source is unavailable.
Result<std::string> RandomBytes(std::size_t count);

// A random version-4 UUID in its canonical lower-case 36-character form;
// fails when the random source is unavailable.
Result<std::string> NewUUIDv4();

}  // namespace lumora::crypto
