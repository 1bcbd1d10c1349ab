/*
 * Implements the message-format helpers around one UTF-8 decoder, DecodeRune, which RuneCount,
 * HasControl, ValidUTF8 and Quote call with a position it advances, so every scanner treats an
 * invalid byte the same way: one byte at a time. Quote uses IsPrint, a binary search over the
 * printable code point table, to choose between copying and escaping. G and Duration render
 * numbers; the remaining helpers work on ASCII bytes only.
 */
#include "platform/format.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "platform/print_table.hpp"

namespace lumora::format {
namespace {

// The 16-byte buffer fits the longest use: a two-character prefix, eight hex digits and the
// terminator.
void appendHex(std::string& out, const char* prefix, unsigned value, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*x", prefix, width, value);
  out += buf;
}

}  // namespace

bool IsPrint(std::int32_t rune) {
  // ASCII is decided directly: space through '~' is printable, and C0 and DEL are not.
  if (rune < 0x80) return rune >= 0x20 && rune < 0x7f;
  const auto* end = kPrintableRanges + kPrintableRangeCount;
  // upper_bound needs kPrintableRanges sorted by `first`; it finds the first range starting above
  // the rune, so only the range before it can hold it.
  const auto* it = std::upper_bound(
      kPrintableRanges, end, static_cast<std::uint32_t>(rune),
      [](std::uint32_t r, const CodePointRange& range) { return r < range.first; });
  // A rune below the first range's start has no earlier range and is not printable.
  return it != kPrintableRanges && static_cast<std::uint32_t>(rune) <= (it - 1)->last;
}

// Requires pos < s.size(); every caller loops only while that holds.
std::int32_t DecodeRune(std::string_view s, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int len = 0;
  std::int32_t r = 0;
  std::int32_t min = 0;
  // Lead bytes 0xc0 and 0xc1 could only start overlong two-byte forms, and anything above 0xf4
  // would exceed U+10FFFF, so they fall to the invalid branch.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2, r = b0 & 0x1f, min = 0x80;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3, r = b0 & 0x0f, min = 0x800;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    return -1;
  }
  // A sequence cut off by the end of the text is invalid, and only its lead byte is consumed.
  if (pos + len > s.size()) {
    ++pos;
    return -1;
  }
  for (int i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xc0) != 0x80) {
      ++pos;
      return -1;
    }
    r = (r << 6) | (b & 0x3f);
  }
  // `min` rejects overlong encodings, for example E0 80 80 decoding to 0 when 0x800 is required;
  // surrogates and values above U+10FFFF are rejected too.
  if (r < min || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) {
    ++pos;
    return -1;
  }
  pos += len;
  return r;
}

std::size_t RuneCount(std::string_view text) {
  std::size_t count = 0;
  // The loop relies on DecodeRune always advancing pos by at least one byte.
  for (std::size_t pos = 0; pos < text.size(); ++count) DecodeRune(text, pos);
  return count;
}

bool HasControl(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const std::int32_t rune = DecodeRune(text, pos);
    // Invalid bytes decode to -1 and so never count as control characters.
    if ((rune >= 0 && rune < 0x20) || (rune >= 0x7f && rune <= 0x9f)) return true;
  }
  return false;
}

std::string ValidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    if (DecodeRune(text, pos) < 0) {
      // One replacement per invalid byte, since DecodeRune skips just one.
      out += "\xef\xbf\xbd";
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

void AppendRune(std::string& out, std::int32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xc0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xe0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  }
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const std::int32_t r = DecodeRune(text, pos);
    if (r < 0) {
      // An invalid byte is shown by its own value, taken from the input rather than the decoder's
      // result.
      appendHex(out, "\\x", static_cast<unsigned char>(text[start]), 2);
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (IsPrint(r)) {
      out.append(text.substr(start, pos - start));
    } else if (r < 0x80) {
      appendHex(out, "\\x", static_cast<unsigned>(r), 2);
    } else if (r < 0x10000) {
      appendHex(out, "\\u", static_cast<unsigned>(r), 4);
    } else {
      appendHex(out, "\\U", static_cast<unsigned>(r), 8);
    }
  }
  out += '"';
  return out;
}

std::string G(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // to_chars without a precision gives the shortest text that reads back to the same double, which
  // fixes both the mantissa digits and the exponent.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, end);  // e.g. "-1.2345e+06"
  const auto epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  const int exp = std::stoi(sci.substr(epos + 1));
  // For example, 1234567 has exponent 6 and becomes 1.234567e+06; 0.0001 has exponent -4 and stays
  // fixed as 0.0001; 2.5e-05 becomes 2.5e-05, with the exponent padded to two digits.
  if (exp < -4 || exp >= 6) {
    std::string out = mant + 'e' + (exp < 0 ? '-' : '+');
    const int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  auto [fend, fec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, fend);
}

namespace {

// `fraction` of a unit as its digits after the point, without trailing zeros.
std::string fractionDigits(std::uint64_t fraction, int digits) {
  // Example: fraction 5000 with 6 digits is padded to 005000, stripped to 005, and returned as
  // .005.
  if (fraction == 0) return "";
  std::string text = std::to_string(fraction);
  text.insert(0, static_cast<std::size_t>(digits) - text.size(), '0');
  while (text.back() == '0') text.pop_back();
  return "." + text;
}

}  // namespace

std::string Duration(std::chrono::nanoseconds duration) {
  const std::int64_t count = duration.count();
  const bool negative = count < 0;
  // Negated as unsigned, so the most negative duration has a magnitude too.
  const std::uint64_t ns =
      negative ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  std::string out = negative ? "-" : "";
  // A zero count is never negative, so "0s" never gets a sign.
  if (ns == 0) return "0s";
  if (ns < 1'000) return out + std::to_string(ns) + "ns";
  if (ns < 1'000'000) {
    return out + std::to_string(ns / 1'000) + fractionDigits(ns % 1'000, 3) + "\u00b5s";
  }
  if (ns < 1'000'000'000) {
    return out + std::to_string(ns / 1'000'000) + fractionDigits(ns % 1'000'000, 6) + "ms";
  }
  // Example: 90.5 s is 90500000000 ns, giving 0 hours and 1 minute, then 30 and .5, so 1m30.5s;
  // minutes print as 0m when hours are present.
  const std::uint64_t seconds = ns / 1'000'000'000;
  const std::uint64_t hours = seconds / 3600;
  const std::uint64_t minutes = seconds / 60 % 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  return out + std::to_string(seconds % 60) + fractionDigits(ns % 1'000'000'000, 9) + "s";
}

std::string List(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  // All-space and empty input both give an empty view.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  // The result points into `text`, so it must not outlive the string it views.
  return text.substr(first, last - first + 1);
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  // An empty `from` would match at every position without advancing, so the text is returned
  // unchanged.
  if (from.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t hit; (hit = text.find(from, pos)) != std::string_view::npos;
       pos = hit + from.size()) {
    // Matches are found left to right without overlap: replacing "aa" with "b" in "aaa" gives
    // "ba".
    out.append(text, pos, hit - pos);
    out += to;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace lumora::format
