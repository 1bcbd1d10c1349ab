/*
 * Runs Ed25519 key handling and signing, SHA-256, random bytes and version-4 UUIDs through
 * libcrypto, which is opened once by ssl() and kept as a static table of function pointers. Each
 * public operation that needs libcrypto starts with LUMORA_NEED_OPENSSL, so a missing library or
 * symbol becomes that call's failure instead of a crash. Failed OpenSSL calls are reported through
 * opensslError, which drains the thread's error queue. Keys live in Ed25519PrivateKey handles
 * freed through the loaded EVP_PKEY_free. The Base64 codecs are plain code and never load the
 * library.
 */
#include "platform/crypto.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>

#include "platform/dynlib.hpp"
#include "platform/format.hpp"

namespace lumora::crypto {
namespace {

// libcrypto is loaded on first use: linked in, its start-up relocations would
// cost every command about as much as a whole small process, and only the
// login and the skill installer need it.
struct OpenSSL {
  // Each pointer has the exact type of the OpenSSL function it names, so calls through it are
  // still checked against the headers although nothing is linked.
  decltype(&ERR_get_error) err_get_error = nullptr;
  decltype(&ERR_clear_error) err_clear_error = nullptr;
  decltype(&ERR_error_string_n) err_error_string_n = nullptr;
  decltype(&EVP_PKEY_free) pkey_free = nullptr;
  decltype(&EVP_PKEY_CTX_new_id) pkey_ctx_new_id = nullptr;
  decltype(&EVP_PKEY_CTX_free) pkey_ctx_free = nullptr;
  decltype(&EVP_PKEY_keygen_init) pkey_keygen_init = nullptr;
  decltype(&EVP_PKEY_keygen) pkey_keygen = nullptr;
  decltype(&EVP_PKEY_new_raw_private_key) pkey_new_raw_private_key = nullptr;
  decltype(&EVP_PKEY_get_raw_public_key) pkey_get_raw_public_key = nullptr;
  decltype(&EVP_MD_CTX_new) md_ctx_new = nullptr;
  decltype(&EVP_MD_CTX_free) md_ctx_free = nullptr;
  decltype(&EVP_DigestSignInit) digest_sign_init = nullptr;
  decltype(&EVP_DigestSign) digest_sign = nullptr;
  decltype(&EVP_Digest) digest = nullptr;
  decltype(&EVP_sha256) sha256 = nullptr;
  decltype(&RAND_bytes) rand_bytes = nullptr;
  // Empty only when the library opened and every symbol was found; otherwise it is the text every
  // operation fails with.
  std::string load_error;
};

const OpenSSL& ssl() {
  // A function-local static is initialised once, even with several threads, and a failed load is
  // cached too, so later calls fail with the same text without retrying.
  static const OpenSSL loaded = [] {
    OpenSSL o;
    const Result<void*> opened = dynlib::Open(dynlib::kCrypto);
    if (!opened) {
      o.load_error = opened.error().text();
      return o;
    }
    void* lib = *opened;
    // The && chain stops at the first missing symbol, leaving the later pointers null; load_error
    // is then set, so the macro keeps any of them from being called.
    const bool ok =
        dynlib::LoadSymbol(lib, "ERR_get_error", o.err_get_error) &&
        dynlib::LoadSymbol(lib, "ERR_clear_error", o.err_clear_error) &&
        dynlib::LoadSymbol(lib, "ERR_error_string_n", o.err_error_string_n) &&
        dynlib::LoadSymbol(lib, "EVP_PKEY_free", o.pkey_free) &&
        dynlib::LoadSymbol(lib, "EVP_PKEY_CTX_new_id", o.pkey_ctx_new_id) &&
        dynlib::LoadSymbol(lib, "EVP_PKEY_CTX_free", o.pkey_ctx_free) &&
        dynlib::LoadSymbol(lib, "EVP_PKEY_keygen_init", o.pkey_keygen_init) &&
        dynlib::LoadSymbol(lib, "EVP_PKEY_keygen", o.pkey_keygen) &&
        dynlib::LoadSymbol(lib, "EVP_PKEY_new_raw_private_key", o.pkey_new_raw_private_key) &&
        dynlib::LoadSymbol(lib, "EVP_PKEY_get_raw_public_key", o.pkey_get_raw_public_key) &&
        dynlib::LoadSymbol(lib, "EVP_MD_CTX_new", o.md_ctx_new) &&
        dynlib::LoadSymbol(lib, "EVP_MD_CTX_free", o.md_ctx_free) &&
        dynlib::LoadSymbol(lib, "EVP_DigestSignInit", o.digest_sign_init) &&
        dynlib::LoadSymbol(lib, "EVP_DigestSign", o.digest_sign) &&
        dynlib::LoadSymbol(lib, "EVP_Digest", o.digest) &&
        dynlib::LoadSymbol(lib, "EVP_sha256", o.sha256) &&
        dynlib::LoadSymbol(lib, "RAND_bytes", o.rand_bytes);
    if (!ok) o.load_error = dynlib::MissingSymbolText(dynlib::kCrypto);
    return o;
  }();
  return loaded;
}

// Declares `o` in the caller's scope for the calls that follow, so it must come before any use of
// `o`, inside a function whose result accepts Fail.
#define LUMORA_NEED_OPENSSL() \
  const OpenSSL& o = ssl();   \
  if (!o.load_error.empty()) return Fail(o.load_error)

using MdContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using PkeyContext = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// The most recent OpenSSL reason, so a failure says more than "failed".
Error opensslError(const std::string& what) {
  const OpenSSL& o = ssl();
  // ERR_get_error takes the earliest queued code; clearing the rest keeps leftovers from
  // describing a later, unrelated failure.
  const unsigned long code = o.err_get_error();
  o.err_clear_error();
  // An empty queue, as when only the length check failed, gives just the bare description.
  if (code == 0) return Error(what);
  std::array<char, 256> buf{};
  // ERR_error_string_n truncates to the buffer and always terminates it, so buf.data() is a valid
  // C string.
  o.err_error_string_n(code, buf.data(), buf.size());
  return Error(what + ": " + buf.data());
}

// Index i holds the character for the 6-bit value i; alphabetIndex is its inverse.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// '=', '+' and '/' get -1, so padded or standard-alphabet text is rejected by the decoder.
int alphabetIndex(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

// Any Handle came from a function that already loaded libcrypto, so ssl() here returns the cached
// table.
void Ed25519PrivateKey::Deleter::operator()(evp_pkey_st* key) const { ssl().pkey_free(key); }

Result<Ed25519PrivateKey> GenerateEd25519Key() {
  LUMORA_NEED_OPENSSL();
  // The context's deleter frees it on every return path, including the failures below.
  PkeyContext ctx(o.pkey_ctx_new_id(EVP_PKEY_ED25519, nullptr), o.pkey_ctx_free);
  if (!ctx || o.pkey_keygen_init(ctx.get()) <= 0) {
    return Fail(opensslError("cannot set up Ed25519 key generation"));
  }
  EVP_PKEY* key = nullptr;
  // The key is wrapped only after keygen succeeds; on failure nothing was allocated to own.
  if (o.pkey_keygen(ctx.get(), &key) <= 0) return Fail(opensslError("cannot generate Ed25519 key"));
  return Ed25519PrivateKey(Ed25519PrivateKey::Handle(key));
}

Result<Ed25519PrivateKey> Ed25519KeyFromSeed(std::string_view seed) {
  // The length is checked before libcrypto is loaded, so a wrong seed gets this message even when
  // the library is missing.
  if (seed.size() != 32) return Fail("Ed25519 seed must be 32 bytes");
  LUMORA_NEED_OPENSSL();
  EVP_PKEY* key = o.pkey_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  if (key == nullptr) return Fail(opensslError("cannot load Ed25519 key"));
  return Ed25519PrivateKey(Ed25519PrivateKey::Handle(key));
}

Result<std::string> Ed25519PublicKey(const Ed25519PrivateKey& key) {
  LUMORA_NEED_OPENSSL();
  std::string out(32, '\0');
  // In and out: the buffer size goes in, the written length comes back and must be exactly 32.
  size_t len = out.size();
  if (o.pkey_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(out.data()), &len) <=
          0 ||
      len != 32) {
    return Fail(opensslError("cannot export Ed25519 public key"));
  }
  return out;
}

Result<std::string> Ed25519Sign(const Ed25519PrivateKey& key, std::string_view message) {
  LUMORA_NEED_OPENSSL();
  // Pure Ed25519 signs in one call to EVP_DigestSign; there is no update-and-final path for it.
  MdContext ctx(o.md_ctx_new(), o.md_ctx_free);
  // Ed25519 hashes internally, so no digest is named here (pure mode).
  if (!ctx || o.digest_sign_init(ctx.get(), nullptr, nullptr, nullptr, key.get()) <= 0) {
    return Fail(opensslError("cannot set up Ed25519 signing"));
  }
  // An Ed25519 signature is always 64 bytes, so a different reported length is treated as failure.
  std::string sig(64, '\0');
  size_t len = sig.size();
  if (o.digest_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                    reinterpret_cast<const unsigned char*>(message.data()), message.size()) <= 0 ||
      len != 64) {
    return Fail(opensslError("cannot sign with Ed25519"));
  }
  return sig;
}

Result<std::string> SHA256(std::string_view data) {
  LUMORA_NEED_OPENSSL();
  std::string digest(32, '\0');
  unsigned int len = 0;
  // EVP_Digest returns 1 on success; o.sha256() supplies the SHA-256 method object.
  if (o.digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &len,
               o.sha256(), nullptr) != 1) {
    return Fail(opensslError("cannot compute SHA-256"));
  }
  return digest;
}

Result<std::string> SHA256Hex(std::string_view data) {
  auto digest = SHA256(data);
  // The failure is passed on unchanged.
  if (!digest) return digest;
  std::string out;
  out.reserve(64);
  // AppendHex writes two lower-case digits per byte, high nibble first, so 32 bytes give the 64
  // characters reserved.
  for (unsigned char byte : *digest) format::AppendHex(out, byte);
  return out;
}

std::string Base64URL(std::string_view data) {
  std::string out;
  // This is the unpadded length ceil(4n/3): 4 bytes give (16+2)/3 = 6, which is four characters
  // for the full group and two for the last byte.
  out.reserve((data.size() * 4 + 2) / 3);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes form 24 bits, read out as four 6-bit indices from the top.
    const unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = data.size() - i;
  // A lone trailing byte's 8 bits need two characters, the second carrying four zero bits; two
  // trailing bytes' 16 bits need three.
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

std::string Base64(std::string_view data) {
  std::string out = Base64URL(data);
  for (char& c : out) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  // Rounds up to a multiple of four: 6 characters get (4 - 2) % 4 = 2 '=', and 8 get none.
  out.append((4 - out.size() % 4) % 4, '=');
  return out;
}

Result<std::string> DecodeBase64URL(std::string_view text) {
  // A remainder of one character holds only 6 bits, too few for a byte; remainders 2 and 3 give
  // one and two bytes.
  if (text.size() % 4 == 1) return Fail("invalid base64url length");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  // `bits` counts the low bits of `acc` not yet emitted; higher bits may shift out of `acc`, since
  // only those low bits are read.
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = alphabetIndex(c);
    if (v < 0) return Fail("invalid base64url character");
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // Trace of three characters: 6 bits, then 12 (emit, 4 left), then 10 (emit, 2 left), giving
      // two bytes and two leftover bits that the check below requires to be zero.
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Leftover bits must be zero, or the text is not the encoding of any bytes.
  if ((acc & ((1u << bits) - 1)) != 0) return Fail("invalid base64url padding bits");
  return out;
}

Result<std::string> RandomBytes(std::size_t count) {
  LUMORA_NEED_OPENSSL();
  std::string out(count, '\0');
  // RAND_bytes returns 1 only when it filled the whole buffer.
  if (o.rand_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    return Fail(opensslError("cannot read random bytes"));
  }
  return out;
}

Result<std::string> NewUUIDv4() {
  auto bytes = RandomBytes(16);
  if (!bytes) return Fail(bytes.error());
  std::string& b = *bytes;
  // Byte 6's high nibble becomes 4, the version.
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  // Byte 8's top two bits become 10, the RFC 4122 variant.
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 hex digits, 32 digits plus 4
    // dashes = 36 characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    format::AppendHex(out, static_cast<unsigned char>(b[i]));
  }
  return out;
}

}  // namespace lumora::crypto
