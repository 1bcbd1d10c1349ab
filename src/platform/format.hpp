#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The placeholders of the program's message formats.
namespace lumora::format {

// %q: the text in double quotes, with backslash escapes for '"', '\\' and
// non-printable characters; printable non-ASCII stays as it is. Invalid UTF-8
// bytes are written as \xNN.
std::string Quote(std::string_view text);

// Whether %q keeps a code point as it is: letters, marks, numbers,
// punctuation and symbols of the Unicode tables, and the ASCII space.
bool IsPrint(std::int32_t rune);

// %g: the fewest digits that read back to the same double; plain notation when
// the decimal exponent is from -4 to 5, otherwise exponent form with a sign and
// at least two exponent digits (1e+06, 2.5e-05). NaN and infinities print as
// NaN, +Inf and -Inf.
std::string G(double value);

// A duration as hours, minutes and seconds with their unit letters, leading
// zero units left out (0s, 45s, 1m30s, 10m0s, 1h0m0s, 1.5s); below a second
// in ms, \u00b5s or ns (250ms, 1.5ms, 7ns).
std::string Duration(std::chrono::nanoseconds duration);

// %v of a list of texts: the items separated by single spaces inside brackets.
std::string List(const std::vector<std::string>& items);

// Removes white space (space, tab, newline, CR, FF, VT) at both ends.
std::string_view TrimSpace(std::string_view text);

// ASCII lower-casing.
std::string Lower(std::string_view text);

// `text` with every occurrence of `from` replaced by `to`; an empty `from` changes nothing.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);

// Decodes one UTF-8 code point at `pos`; returns the code point and advances
// `pos`, or returns -1 and advances by one byte for an invalid sequence.
std::int32_t DecodeRune(std::string_view text, std::size_t& pos);

// The number of code points (an invalid byte counts as one).
std::size_t RuneCount(std::string_view text);

// `text` with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string ValidUTF8(std::string_view text);

// Whether the text holds a control character: C0 (tab and newline included),
// DEL or C1 (U+0080 to U+009F, as UTF-8). Bytes that are not UTF-8 are none.
bool HasControl(std::string_view text);

// Appends the UTF-8 encoding of a code point.
void AppendRune(std::string& out, std::int32_t rune);

// The hexadecimal digits, lower case.
inline constexpr char kHexDigits[] = "0123456789abcdef";

// The two-character escape that JSON and YAML double-quoted strings share for
// '"', '\\', newline, carriage return and tab; nullptr for any other code point.
inline const char* ShortEscape(std::int32_t rune) {
  switch (rune) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return nullptr;
  }
}

// Appends the last `digits` hexadecimal digits of `value`, most significant first.
inline void AppendHex(std::string& out, std::uint32_t value, int digits = 2, bool upper = false) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    const char digit = kHexDigits[(value >> shift) & 15];
    out += upper && digit >= 'a' ? static_cast<char>(digit - 'a' + 'A') : digit;
  }
}

// The value of one hexadecimal digit of either case, or -1.
inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the four hexadecimal digits at the start of `text` (a JSON
// "\uXXXX" escape's), or -1 when there are not four.
inline std::int32_t Hex4(std::string_view text) {
  if (text.size() < 4) return -1;
  std::int32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = HexValue(text[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

}  // namespace lumora::format
