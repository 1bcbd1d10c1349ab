/*
 * Builds small media files in memory from a seed string: a PNG gradient with a glowing disc, a WAV
 * chord, and a looping GIF with a moving disc. The seed's SHA-256 digest chooses the colours, disc
 * position and notes, so one seed gives the same file each time. Both picture paths share a
 * palette built from the digest. EncodePng and the GIF writer then lay out the bytes by hand, with
 * big-endian fields for PNG and little-endian ones for WAV and GIF.
 */
#include "emulator/media.hpp"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "emulator/crypto.hpp"

namespace lumora::emulator {
namespace {

// Colour channels on the 0..255 scale, kept as doubles until they are rounded.
struct Rgb {
  double r, g, b;
};

// Two end colours and an accent, all derived from the seed's digest.
struct Palette {
  Rgb from, to, accent;
};

// Converts HSV to RGB scaled to 0..255. The integer part of hue/60 picks the sector: hue 200 gives
// h 3.33, which is sector 3 with blue as the strongest channel. Hues of 360 and above wrap through
// fmod.
Rgb hueToRgb(double hue, double saturation, double value) {
  const double c = value * saturation;
  const double h = std::fmod(hue, 360.0) / 60.0;
  const double x = c * (1 - std::fabs(std::fmod(h, 2.0) - 1));
  Rgb out{0, 0, 0};
  switch (static_cast<int>(h)) {
    case 0:
      out = {c, x, 0};
      break;
    case 1:
      out = {x, c, 0};
      break;
    case 2:
      out = {0, c, x};
      break;
    case 3:
      out = {0, x, c};
      break;
    case 4:
      out = {x, 0, c};
      break;
    default:
      out = {c, 0, x};
      break;
  }
  const double m = value - c;
  return {(out.r + m) * 255, (out.g + m) * 255, (out.b + m) * 255};
}

Palette paletteFor(std::string_view seed) {
  const std::string digest = Sha256(seed);
  const auto byte = [&](int i) { return static_cast<unsigned char>(digest[i]); };
  // Two digest bytes give a hue from 0 to 359. The end colour sits 60 to 179 degrees further round
  // and darker, at value 0.45, and the accent takes the opposite hue, pale and bright.
  const double hue = (byte(0) << 8 | byte(1)) % 360;
  const double shift = 60 + byte(2) % 120;
  // The start colour's saturation runs from 0.55 to 0.975 as byte 3 goes from 0 to 255.
  return {hueToRgb(hue, 0.55 + byte(3) / 600.0, 0.95), hueToRgb(hue + shift, 0.7, 0.45),
          hueToRgb(hue + 180, 0.35, 1.0)};
}

Rgb mix(Rgb a, Rgb b, double t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

// The colour at (x, y) of a picture whose disc centre is (cx, cy); all in 0..1.
Rgb shade(const Palette& p, double x, double y, double cx, double cy) {
  // The base colour runs along the diagonal, from 0 at the top-left to 1 at the bottom-right. The
  // accent fades to nothing 0.22 from the disc centre with a squared falloff, and weighs at most
  // 0.85 at the centre. At distance 0.11 the glow is 0.5 and the accent weight is 0.2125.
  const Rgb base = mix(p.from, p.to, std::clamp((x + y) / 2, 0.0, 1.0));
  const double d = std::hypot(x - cx, y - cy);
  const double glow = std::clamp(1.0 - d / 0.22, 0.0, 1.0);
  return mix(base, p.accent, glow * glow * 0.85);
}

void putU32(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16 & 0xff);
  out += static_cast<char>(v >> 8 & 0xff);
  out += static_cast<char>(v & 0xff);
}

void putLe(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>(v >> (8 * i) & 0xff);
}

// Writes length, type, data and CRC. The CRC covers type and data but not the length, which is why
// type and data are joined first.
void pngChunk(std::string& out, std::string_view type, std::string_view data) {
  putU32(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body.append(data);
  out.append(body);
  putU32(out, static_cast<std::uint32_t>(
                  crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// GIF image data without compression: every pixel is sent as a literal code
// of constant width, with a clear code often enough that the decoder's table
// never grows past that width.
std::string gifPixelData(const std::vector<std::uint8_t>& indices) {
  // With a minimum code size of 7, the clear code is 128 and the end code 129, and codes start 8
  // bits wide. Every index must be below 128 so it cannot collide with those two codes. The up to
  // 100 literals sent between clears add table entries from 130 upward and stay well below 256,
  // the code at which a decoder would widen codes to 9 bits.
  constexpr int kMinCodeSize = 7;
  constexpr unsigned kClear = 1u << kMinCodeSize;
  constexpr unsigned kEnd = kClear + 1;
  constexpr int kWidth = kMinCodeSize + 1;
  constexpr int kLiteralsPerClear = 100;

  std::string packed;
  unsigned acc = 0;
  int bits = 0;
  const auto emit = [&](unsigned code) {
    acc |= code << bits;
    bits += kWidth;
    while (bits >= 8) {
      packed += static_cast<char>(acc & 0xff);
      acc >>= 8;
      bits -= 8;
    }
  };
  // Starting the counter at the limit makes the very first code a clear.
  int since_clear = kLiteralsPerClear;
  for (const std::uint8_t index : indices) {
    if (since_clear == kLiteralsPerClear) {
      emit(kClear);
      since_clear = 0;
    }
    emit(index);
    ++since_clear;
  }
  emit(kEnd);
  // The last partial byte is flushed with its unused high bits left at zero.
  if (bits > 0) packed += static_cast<char>(acc & 0xff);

  // After the minimum-code-size byte, the data is split into sub-blocks of at most 255 bytes, each
  // with a length prefix. A zero-length block ends them.
  std::string out(1, static_cast<char>(kMinCodeSize));
  for (std::size_t i = 0; i < packed.size(); i += 255) {
    const std::size_t n = std::min<std::size_t>(255, packed.size() - i);
    out += static_cast<char>(n);
    out.append(packed, i, n);
  }
  out += '\0';
  return out;
}

}  // namespace

// `rgb` must hold width*height*3 bytes, with rows from top to bottom. Each row gains a leading
// filter byte, so a 64x64 picture deflates 64*193 = 12,352 bytes.
std::string EncodePng(int width, int height, const std::vector<std::uint8_t>& rgb) {
  std::string raw;
  raw.reserve(static_cast<std::size_t>(height) * (1 + 3 * width));
  for (int y = 0; y < height; ++y) {
    raw += '\0';  // filter type "none"
    raw.append(reinterpret_cast<const char*>(rgb.data()) + static_cast<std::size_t>(y) * 3 * width,
               static_cast<std::size_t>(3) * width);
  }
  // compressBound leaves room for the worst case; compress2 then writes the real length back into
  // packed_size.
  uLongf packed_size = compressBound(raw.size());
  std::string packed(packed_size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
            reinterpret_cast<const Bytef*>(raw.data()), raw.size(), Z_BEST_SPEED);
  packed.resize(packed_size);

  std::string header;
  putU32(header, static_cast<std::uint32_t>(width));
  putU32(header, static_cast<std::uint32_t>(height));
  header += "\x08\x02";    // 8 bits per channel, truecolour
  header.append(3, '\0');  // deflate, adaptive filtering, no interlace

  std::string out("\x89PNG\r\n\x1a\n", 8);
  pngChunk(out, "IHDR", header);
  pngChunk(out, "IDAT", packed);
  pngChunk(out, "IEND", "");
  return out;
}

std::string GradientPng(std::string_view seed, int width, int height) {
  const Palette palette = paletteFor(seed);
  const std::string digest = Sha256(seed);
  // Digest bytes 4 and 5 place the disc centre between 0.25 and about 0.75 on each axis.
  const double cx = 0.25 + static_cast<unsigned char>(digest[4]) / 512.0;
  const double cy = 0.25 + static_cast<unsigned char>(digest[5]) / 512.0;
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  std::size_t i = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const Rgb c = shade(palette, (x + 0.5) / width, (y + 0.5) / height, cx, cy);
      rgb[i++] = static_cast<std::uint8_t>(std::lround(c.r));
      rgb[i++] = static_cast<std::uint8_t>(std::lround(c.g));
      rgb[i++] = static_cast<std::uint8_t>(std::lround(c.b));
    }
  }
  return EncodePng(width, height, rgb);
}

std::string ChordWav(std::string_view seed, double seconds) {
  constexpr std::uint32_t kRate = 16000;
  const std::string digest = Sha256(seed);
  // A major or minor triad on a root between A3 and A4.
  const double root = 220.0 * std::pow(2.0, (static_cast<unsigned char>(digest[0]) % 12) / 12.0);
  const double third = root * std::pow(2.0, (digest[1] & 1 ? 4 : 3) / 12.0);
  const double fifth = root * std::pow(2.0, 7 / 12.0);
  // A negative duration gives no samples. 2.5 seconds at 16 kHz give 40,000 samples and 80,000
  // data bytes.
  const auto samples = static_cast<std::uint32_t>(std::max(0.0, seconds) * kRate);

  std::string data;
  data.reserve(samples * 2);
  for (std::uint32_t n = 0; n < samples; ++n) {
    const double t = static_cast<double>(n) / kRate;
    const double attack = std::min(1.0, t / 0.05);
    const double release = std::min(1.0, (seconds - t) / 0.2);
    // The weights sum to 2.4, so the division keeps the mix within -1..1, and scaling by 20000
    // stays inside 16-bit range. The attack ramps up over the first 50 ms, and the release fades
    // out over the last 200 ms.
    const double v = (std::sin(2 * std::numbers::pi * root * t) +
                      std::sin(2 * std::numbers::pi * third * t) * 0.8 +
                      std::sin(2 * std::numbers::pi * fifth * t) * 0.6) /
                     2.4 * attack * std::max(0.0, release);
    putLe(data, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v * 20000))), 2);
  }

  std::string out("RIFF");
  // The RIFF size counts everything after this field: the 36 bytes of WAVE tag, fmt chunk and data
  // header, plus the samples.
  putLe(out, 36 + static_cast<std::uint32_t>(data.size()), 4);
  out += "WAVEfmt ";
  putLe(out, 16, 4);  // fmt chunk size
  putLe(out, 1, 2);   // PCM
  putLe(out, 1, 2);   // mono
  putLe(out, kRate, 4);
  putLe(out, kRate * 2, 4);  // bytes per second
  putLe(out, 2, 2);          // block align
  putLe(out, 16, 2);         // bits per sample
  out += "data";
  putLe(out, static_cast<std::uint32_t>(data.size()), 4);
  out += data;
  return out;
}

std::string AnimatedGif(std::string_view seed, int width, int height, int frames) {
  constexpr int kColours = 128;
  const Palette palette = paletteFor(seed);
  // Colour i of the table sits i/127 of the way along the gradient, with the
  // top quarter of indices blending towards the accent for the disc.
  std::vector<Rgb> table(kColours);
  // Indices 0 to 95 span the background gradient. The disc colours 96 to 127 are filled after the
  // header is written, blending from the gradient's middle colour towards the accent.
  for (int i = 0; i < 96; ++i) table[i] = mix(palette.from, palette.to, i / 95.0);

  std::string out("GIF89a");
  putLe(out, static_cast<std::uint32_t>(width), 2);
  putLe(out, static_cast<std::uint32_t>(height), 2);
  out += static_cast<char>(0xF6);  // global table of 128 colours, 8-bit colour resolution
  out += '\0';                     // background colour index
  out += '\0';                     // square pixels
  for (int i = 96; i < kColours; ++i) {
    table[i] = mix(table[47], palette.accent, (i - 95) / 32.0);
  }
  for (const Rgb& c : table) {
    out += static_cast<char>(std::lround(c.r));
    out += static_cast<char>(std::lround(c.g));
    out += static_cast<char>(std::lround(c.b));
  }
  out += "\x21\xFF\x0BNETSCAPE2.0\x03\x01";  // loop forever
  out.append("\0\0\0", 3);

  std::vector<std::uint8_t> indices(static_cast<std::size_t>(width) * height);
  for (int f = 0; f < frames; ++f) {
    // The phase runs from 0 to 1 over the frames, moving the disc from x 0.15 to 0.85 while y
    // swings through one full sine. A single frame puts the disc at the centre, and zero frames
    // write only the header and the trailer.
    const double phase = frames > 1 ? static_cast<double>(f) / (frames - 1) : 0.5;
    const double cx = 0.15 + 0.7 * phase;
    const double cy = 0.5 + 0.25 * std::sin(phase * std::numbers::pi * 2);
    std::size_t i = 0;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const double fx = (x + 0.5) / width;
        const double fy = (y + 0.5) / height;
        // The vertical distance is scaled by height/width so the disc stays round on non-square
        // pictures; its radius of 0.12 is a share of the width.
        const double d = std::hypot(fx - cx, (fy - cy) * height / width);
        if (d < 0.12) {
          // Disc pixels map to indices 96..127, brightest at the centre; all other pixels map
          // their diagonal position to 0..95.
          indices[i++] = static_cast<std::uint8_t>(96 + std::lround((1 - d / 0.12) * 31));
        } else {
          indices[i++] =
              static_cast<std::uint8_t>(std::lround(std::clamp((fx + fy) / 2, 0.0, 1.0) * 95));
        }
      }
    }
    out += "\x21\xF9\x04\x04";  // graphic control: keep the frame, no transparency
    putLe(out, 10, 2);          // 1/10 s per frame
    out.append("\0\0", 2);
    // The image descriptor: separator, left and top at 0, the full size, and a zero flags byte for
    // no local colour table.
    out += '\x2C';
    putLe(out, 0, 4);
    putLe(out, static_cast<std::uint32_t>(width), 2);
    putLe(out, static_cast<std::uint32_t>(height), 2);
    out += '\0';
    out += gifPixelData(indices);
  }
  // The GIF trailer byte that ends the file.
  out += '\x3B';
  return out;
}

}  // namespace lumora::emulator
