/*
 * Parses booleans from fixed word lists and signed 64-bit integers with an optional sign, a base
 * prefix and underscores, reporting syntax and range failures apart.
 */
#include "platform/parse.hpp"

#include <algorithm>
#include <iterator>
#include <limits>

namespace lumora::parse {

std::optional<bool> Bool(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), text) != std::end(kTrue)) return true;
  if (std::find(std::begin(kFalse), std::end(kFalse), text) != std::end(kFalse)) return false;
  return std::nullopt;
}

std::expected<std::int64_t, IntError> Int64(std::string_view text, int base) {
  const auto syntax = std::unexpected(IntError::kSyntax);
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  bool prefixed = false;
  if (base == 0) {
    base = 10;
    if (digits.size() >= 2 && digits[0] == '0') {
      // OR-ing with 0x20 lower-cases an ASCII letter, so the prefixes 0X, 0O and 0B are accepted
      // too.
      const char marker = static_cast<char>(digits[1] | 0x20);
      if (marker == 'x' || marker == 'o' || marker == 'b') {
        base = marker == 'x' ? 16 : marker == 'o' ? 8 : 2;
        digits.remove_prefix(2);
      } else {
        // A leading 0 followed by anything else means octal: "017" gives 15, while "09" fails at
        // the digit check.
        base = 8;
        digits.remove_prefix(1);
      }
      prefixed = true;
    }
  }
  // "0" alone, read as octal, has had its only digit taken as the prefix.
  if (digits.empty() && !(prefixed && base == 8)) return syntax;
  std::uint64_t value = 0;
  bool overflow = false;
  char previous = 0;
  for (const char c : digits) {
    if (c == '_') {
      // An underscore may follow the prefix directly, as in "0x_ff", but two in a row, or any
      // underscore without a prefix, fails.
      if (!prefixed || previous == '_') return syntax;
      previous = c;
      continue;
    }
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
      digit = (c | 0x20) - 'a' + 10;
    } else {
      return syntax;
    }
    if (digit >= base) return syntax;
    previous = c;
    // Overflow is detected before the multiplication. Scanning then goes on, so a later bad
    // character still reports kSyntax rather than kRange.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / base) {
      overflow = true;
      continue;
    }
    value = value * base + digit;
  }
  if (previous == '_') return syntax;
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  if (overflow || value > limit) return std::unexpected(IntError::kRange);
  if (negative) return static_cast<std::int64_t>(0 - value);
  return static_cast<std::int64_t>(value);
}

}  // namespace lumora::parse
