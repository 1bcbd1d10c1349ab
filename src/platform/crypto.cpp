#include "platform/crypto.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>

namespace lumora::crypto {
namespace {

using MdContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using PkeyContext = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// The most recent OpenSSL reason, so a failure says more than "failed".
Error opensslError(const std::string& what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(what);
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return Error(what + ": " + buf.data());
}

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int alphabetIndex(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

void Ed25519PrivateKey::Deleter::operator()(evp_pkey_st* key) const { EVP_PKEY_free(key); }

Result<Ed25519PrivateKey> GenerateEd25519Key() {
  PkeyContext ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0) {
    return Fail(opensslError("cannot set up Ed25519 key generation"));
  }
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_keygen(ctx.get(), &key) <= 0)
    return Fail(opensslError("cannot generate Ed25519 key"));
  return Ed25519PrivateKey(Ed25519PrivateKey::Handle(key));
}

Result<Ed25519PrivateKey> Ed25519KeyFromSeed(std::string_view seed) {
  if (seed.size() != 32) return Fail("Ed25519 seed must be 32 bytes");
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  if (key == nullptr) return Fail(opensslError("cannot load Ed25519 key"));
  return Ed25519PrivateKey(Ed25519PrivateKey::Handle(key));
}

Result<std::string> Ed25519PublicKey(const Ed25519PrivateKey& key) {
  std::string out(32, '\0');
  size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(out.data()), &len) <=
          0 ||
      len != 32) {
    return Fail(opensslError("cannot export Ed25519 public key"));
  }
  return out;
}

Result<std::string> Ed25519Sign(const Ed25519PrivateKey& key, std::string_view message) {
  MdContext ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 hashes internally, so no digest is named here (pure mode).
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) <= 0) {
    return Fail(opensslError("cannot set up Ed25519 signing"));
  }
  std::string sig(64, '\0');
  size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) <= 0 ||
      len != 64) {
    return Fail(opensslError("cannot sign with Ed25519"));
  }
  return sig;
}

std::string SHA256(std::string_view data) {
  std::string digest(32, '\0');
  unsigned int len = 0;
  // SHA-256 through EVP cannot fail for in-memory input with the default provider.
  EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &len,
             EVP_sha256(), nullptr);
  return digest;
}

std::string Base64URL(std::string_view data) {
  std::string out;
  out.reserve((data.size() * 4 + 2) / 3);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 3 <= data.size(); i += 3) {
    const unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest == 1) {
    const unsigned v = byte(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    const unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

Result<std::string> DecodeBase64URL(std::string_view text) {
  if (text.size() % 4 == 1) return Fail("invalid base64url length");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = alphabetIndex(c);
    if (v < 0) return Fail("invalid base64url character");
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Leftover bits must be zero, or the text is not the encoding of any bytes.
  if ((acc & ((1u << bits) - 1)) != 0) return Fail("invalid base64url padding bits");
  return out;
}

Result<std::string> RandomBytes(std::size_t count) {
  std::string out(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    return Fail(opensslError("cannot read random bytes"));
  }
  return out;
}

Result<std::string> NewUUIDv4() {
  auto bytes = RandomBytes(16);
  if (!bytes) return Fail(bytes.error());
  std::string& b = *bytes;
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    const auto v = static_cast<unsigned char>(b[i]);
    out += kHex[v >> 4];
    out += kHex[v & 15];
  }
  return out;
}

}  // namespace lumora::crypto
