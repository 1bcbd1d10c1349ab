/*
 * Checks the media generators and crypto helpers directly, without a server, by decoding their
 * output with small independent readers. PNGs are walked chunk by chunk, with each CRC checked
 * against zlib and the image data inflated. GIF frames are unpacked with a minimal LZW decoder.
 * WAV headers are read field by field. Base64 and SHA-256 are checked against fixed vectors. Each
 * generator is expected to give the same bytes for the same seed text.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <map>

#include "emulator/crypto.hpp"
#include "emulator/media.hpp"

namespace lumora::emulator {
namespace {

// Each byte is widened to uint32 before shifting, so a top byte of 0x80 or more does not go
// through signed int.
std::uint32_t be32(const std::string& s, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8 |
         static_cast<unsigned char>(s[at + 3]);
}

// Reads `bytes` bytes at `at` as a little-endian value, starting from the highest byte; with bytes
// = 2, the bytes 1E 00 give 30.
unsigned le(const std::string& s, std::size_t at, int bytes) {
  unsigned v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

// Walks the chunks, checking every CRC, and returns the inflated image data.
std::string pngPixels(const std::string& png, std::uint32_t& width, std::uint32_t& height) {
  // The length of 8 is needed because the signature holds a NUL byte, which would stop a plain
  // C-string constructor.
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  std::string idat;
  std::size_t at = 8;
  std::string last;
  // Each chunk takes 12 + len bytes: 4 length bytes, 4 type bytes, the data, and a 4-byte CRC. The
  // walk stops once fewer than 12 bytes remain.
  while (at + 12 <= png.size()) {
    const std::uint32_t len = be32(png, at);
    const std::string type = png.substr(at + 4, 4);
    // The CRC covers the type and the data but not the length, so it is taken over 4 + len bytes
    // starting at at + 4.
    const std::string body = png.substr(at + 4, 4 + len);
    EXPECT_EQ(be32(png, at + 8 + len),
              crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size()))
        << type;
    if (type == "IHDR") {
      // IHDR data begins at at + 8, with the width first and the height after it.
      width = be32(png, at + 8);
      height = be32(png, at + 12);
    }
    if (type == "IDAT") idat += png.substr(at + 8, len);
    last = type;
    at += 12 + len;
  }
  // The last chunk must be IEND, and the walk must land exactly on the end of the file, so no
  // bytes may trail after it.
  EXPECT_EQ(last, "IEND");
  EXPECT_EQ(at, png.size());
  // The expected size assumes 8-bit RGB: each row holds one filter byte plus 3 bytes per pixel, so
  // 40×30 gives 30 × 121 = 3630. uncompress writes the real length back into `size`, and resize
  // trims to it.
  uLongf size = static_cast<uLongf>(height) * (1 + 3 * width);
  std::string raw(size, '\0');
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &size,
                       reinterpret_cast<const Bytef*>(idat.data()), idat.size()),
            Z_OK);
  raw.resize(size);
  return raw;
}

// A plain GIF LZW decoder; returns the colour indices of one image.
std::vector<int> lzwDecode(const std::string& data, int min_code_size) {
  // In GIF LZW, the code after clear (clear + 1) ends the data, and the table starts with clear +
  // 2 entries.
  const int clear = 1 << min_code_size;
  std::vector<std::vector<int>> table;
  const auto reset = [&] {
    table.assign(clear + 2, {});
    for (int i = 0; i < clear; ++i) table[i] = {i};
  };
  reset();
  // Codes start one bit wider than the minimum code size. For min 2: clear is 4, the table has 6
  // entries, and codes are 3 bits wide.
  int width = min_code_size + 1;
  std::vector<int> out, prev;
  std::size_t bit = 0;
  // Codes are packed least significant bit first: bit i of a code comes from bit (bit % 8) of byte
  // bit / 8.
  while (bit + width <= data.size() * 8) {
    int code = 0;
    for (int i = 0; i < width; ++i, ++bit) {
      code |= (static_cast<unsigned char>(data[bit / 8]) >> (bit % 8) & 1) << i;
    }
    // A clear code resets the table and the width, and it empties prev so that the next code adds
    // no entry.
    if (code == clear) {
      reset();
      width = min_code_size + 1;
      prev.clear();
      continue;
    }
    if (code == clear + 1) return out;
    std::vector<int> entry;
    // A code one past the table is the case where the entry is prev plus prev's own first index.
    // prev.at(0) throws if no code came before it.
    if (code < static_cast<int>(table.size())) {
      entry = table[code];
    } else {
      entry = prev;
      entry.push_back(prev.at(0));
    }
    out.insert(out.end(), entry.begin(), entry.end());
    // After every code that follows another one, the table gains prev plus the first index of the
    // current entry.
    if (!prev.empty()) {
      auto added = prev;
      added.push_back(entry[0]);
      table.push_back(added);
      // The width grows when the table fills its current code range, up to 12 bits. For min 2, the
      // width becomes 4 once the table reaches 8 entries.
      if (static_cast<int>(table.size()) == 1 << width && width < 12) ++width;
    }
    prev = entry;
  }
  // If the data runs out with no end code, the test fails, but the indices decoded so far are
  // still returned.
  ADD_FAILURE() << "no end code";
  return out;
}

TEST(Media, PngIsValidAndFollowsTheSeed) {
  const std::string png = GradientPng("a blue cat", 40, 30);
  std::uint32_t w = 0, h = 0;
  const std::string raw = pngPixels(png, w, h);
  EXPECT_EQ(w, 40u);
  EXPECT_EQ(h, 30u);
  // 30 rows × (1 filter byte + 3 × 40) = 3630 bytes.
  ASSERT_EQ(raw.size(), 30u * (1 + 3 * 40));
  EXPECT_EQ(png, GradientPng("a blue cat", 40, 30));
  EXPECT_NE(png, GradientPng("a red dog", 40, 30));
}

TEST(Media, GifFramesDecodeToFullImages) {
  const int width = 30, height = 20, frames = 3;
  const std::string gif = AnimatedGif("seed", width, height, frames);
  ASSERT_EQ(gif.substr(0, 6), "GIF89a");
  EXPECT_EQ(le(gif, 6, 2), static_cast<unsigned>(width));
  EXPECT_EQ(le(gif, 8, 2), static_cast<unsigned>(height));
  ASSERT_EQ(gif.back(), '\x3B');
  // The low three bits of packed byte 10 give a global colour table of 2^(n+1) RGB entries; n = 7
  // gives 256 entries, or 768 bytes. The 13-byte header and screen descriptor come before it,
  // which is where the walk starts.
  const int table = 3 * (1 << ((static_cast<unsigned char>(gif[10]) & 7) + 1));
  std::size_t at = 13 + table;
  int decoded = 0;
  while (at < gif.size() && gif[at] != '\x3B') {
    if (gif[at] == '\x21') {  // extension: skip its sub-blocks
      // Skips the 0x21 introducer and the label, then each length-prefixed sub-block, up to the
      // zero terminator.
      at += 2;
      while (gif[at] != 0) at += 1 + static_cast<unsigned char>(gif[at]);
      ++at;
      continue;
    }
    // Anything else must be an image descriptor: its width is at +5, its LZW minimum code size at
    // +10, and its data sub-blocks from +11. This layout assumes there is no local colour table.
    ASSERT_EQ(gif[at], '\x2C');
    EXPECT_EQ(le(gif, at + 5, 2), static_cast<unsigned>(width));
    const int min_code = gif[at + 10];
    at += 11;
    std::string data;
    while (gif[at] != 0) {
      data += gif.substr(at + 1, static_cast<unsigned char>(gif[at]));
      at += 1 + static_cast<unsigned char>(gif[at]);
    }
    ++at;
    const auto pixels = lzwDecode(data, min_code);
    EXPECT_EQ(pixels.size(), static_cast<std::size_t>(width * height));
    // Every index must fall inside the global table, which has table / 3 entries.
    for (const int p : pixels) ASSERT_LT(p, table / 3);
    ++decoded;
  }
  EXPECT_EQ(decoded, frames);
}

TEST(Media, WavHeaderMatchesItsSamples) {
  const std::string wav = ChordWav("calm piano", 0.5);
  ASSERT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  // The RIFF size counts every byte after the "RIFF" tag and the size field itself, which is why 8
  // is taken off.
  EXPECT_EQ(le(wav, 4, 4), wav.size() - 8);
  EXPECT_EQ(le(wav, 20, 2), 1u);  // PCM
  EXPECT_EQ(le(wav, 22, 2), 1u);  // mono
  const unsigned rate = le(wav, 24, 4);
  EXPECT_EQ(le(wav, 34, 2), 16u);  // bits per sample
  EXPECT_EQ(wav.substr(36, 4), "data");
  // Half a second is rate / 2 samples of 2 bytes each; a rate of 44100 would give 22050 × 2 =
  // 44100 bytes. The integer division drops any half sample.
  EXPECT_EQ(le(wav, 40, 4), rate / 2 * 2);  // half a second of 2-byte samples
  // A 44-byte header followed only by the samples, with no other chunks.
  EXPECT_EQ(wav.size(), 44 + le(wav, 40, 4));
}

TEST(Crypto, Base64FormsRoundTripAndRejectJunk) {
  // RFC 4648 test vectors.
  const std::map<std::string, std::string> vectors = {{"", ""},
                                                      {"f", "Zg=="},
                                                      {"fo", "Zm8="},
                                                      {"foo", "Zm9v"},
                                                      {"foob", "Zm9vYg=="},
                                                      {"fooba", "Zm9vYmE="},
                                                      {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(Base64Encode(plain), encoded);
    EXPECT_EQ(Base64Decode(encoded), plain);
    // The URL form is the standard form with its padding stripped. Its alphabet also swaps '+' and
    // '/' for '-' and '_', as the FB FF case below shows ("+/8" in the standard form).
    std::string unpadded = encoded;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    EXPECT_EQ(Base64UrlEncode(plain), unpadded);
    EXPECT_EQ(Base64UrlDecode(unpadded), plain);
  }
  EXPECT_EQ(Base64UrlEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(Base64UrlDecode("-_8"), "\xfb\xff");
  // The junk cases cover a bad character, a length that cannot hold a byte, non-zero leftover
  // bits, too much padding, and padding alone.
  for (const char* junk : {"Zm9v!", "Z", "Zh==", "Zg===", "===="}) {
    EXPECT_FALSE(Base64Decode(junk)) << junk;
  }
  // The URL decoder refuses both padding and the standard alphabet's '+' and '/'.
  EXPECT_FALSE(Base64UrlDecode("Zg=="));
  EXPECT_FALSE(Base64UrlDecode("+/8"));
}

TEST(Crypto, Sha256MatchesTheStandardVector) {
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace lumora::emulator
