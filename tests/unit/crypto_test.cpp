/*
 * Checks the crypto wrappers against fixed expected outputs: Ed25519 keys and signatures from
 * seeds, SHA-256 digests, unpadded URL-safe Base64 in both directions, and the shape and
 * uniqueness of random version-4 UUIDs. fromHex and toHex let seeds, keys and signatures be
 * written as lowercase hex text.
 */
#include "platform/crypto.hpp"

#include <gtest/gtest.h>

#include <set>

namespace lumora::crypto {
namespace {

std::string fromHex(std::string_view hex) {
  std::string out;
  // Reads two digits per step and stops once fewer than two remain, so an odd trailing digit is
  // dropped and empty text gives empty bytes.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

std::string toHex(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    // High nibble first, then low, so byte 0x3c becomes "3c".
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// RFC 8032 section 7.1, TEST 1 and TEST 2.
struct Rfc8032Vector {
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};

TEST(Crypto, Ed25519MatchesRfc8032Vectors) {
  const Rfc8032Vector vectors[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
       "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
       "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.public_key);
    // Each seed is 64 hex digits, which is 32 bytes. Key creation failing is asserted with its
    // error text shown.
    auto key = Ed25519KeyFromSeed(fromHex(v.seed));
    ASSERT_TRUE(key) << key.error().text();
    auto pub = Ed25519PublicKey(*key);
    ASSERT_TRUE(pub);
    EXPECT_EQ(toHex(*pub), v.public_key);
    auto sig = Ed25519Sign(*key, fromHex(v.message));
    ASSERT_TRUE(sig) << sig.error().text();
    EXPECT_EQ(toHex(*sig), v.signature);
  }
}

TEST(Crypto, SeedOfWrongLengthIsRejected) {
  // Seeds one byte short of 32 and one byte over are both rejected.
  EXPECT_FALSE(Ed25519KeyFromSeed(std::string(31, 'x')));
  EXPECT_FALSE(Ed25519KeyFromSeed(std::string(33, 'x')));
}

TEST(Crypto, GeneratedKeysDiffer) {
  auto a = GenerateEd25519Key();
  auto b = GenerateEd25519Key();
  ASSERT_TRUE(a && b);
  // Two independently generated keys must yield different public keys.
  EXPECT_NE(*Ed25519PublicKey(*a), *Ed25519PublicKey(*b));
}

TEST(Crypto, SHA256OfKnownInputs) {
  EXPECT_EQ(toHex(*SHA256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(toHex(*SHA256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // SHA256Hex gives the same digest directly as lowercase hex text.
  EXPECT_EQ(*SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Crypto, Base64URLEncodesWithoutPaddingAndRoundTrips) {
  // Each case adds one input byte, showing how the final partial group is written without =
  // padding. The last two cases use bytes whose encoding contains - and _, which replace + and /
  // in the URL-safe alphabet.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "-_8"},
      {"\xff\xfe\xfd", "__79"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(Base64URL(bytes), text);
    auto back = DecodeBase64URL(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, bytes);
  }
}

TEST(Crypto, DecodeBase64URLRejectsMalformedText) {
  // Padding, an impossible length, the standard alphabet's + and /, and a
  // last character with stray low bits ("Zh" is not the encoding of "f").
  for (const char* bad : {"Zg==", "Z", "Zm9v+", "Zm9/", "Zh"}) {
    EXPECT_FALSE(DecodeBase64URL(bad)) << bad;
  }
}

TEST(Crypto, UUIDsAreVersion4AndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = NewUUIDv4();
    ASSERT_TRUE(id);
    // The canonical text form is 36 characters, with dashes at positions 8, 13, 18 and 23 and
    // lowercase hex elsewhere.
    ASSERT_EQ(id->size(), 36u);
    for (std::size_t k = 0; k < id->size(); ++k) {
      const char c = (*id)[k];
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(c, '-');
      } else {
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *id;
      }
    }
    // Position 14 holds the version digit, which must be 4, and position 19 holds the variant,
    // which must be one of 8, 9, a or b.
    EXPECT_EQ((*id)[14], '4') << *id;
    EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos) << *id;
    seen.insert(*id);
  }
  // All 50 ids must be distinct.
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace lumora::crypto
