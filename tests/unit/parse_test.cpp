/*
 * Checks the strict integer and boolean parsers. In base 10, Int64 takes an optional sign and
 * decimal digits only. Base 0 also reads 0x, 0o, 0b and leading-zero octal, allowing single
 * underscores only inside prefixed numbers. Well-formed values outside int64 give kRange rather
 * than kSyntax.
 */
#include "platform/parse.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace lumora::parse {
namespace {

constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();

struct IntCase {
  std::string text;
  int base;
  std::expected<std::int64_t, IntError> want;
};

TEST(Parse, Int64) {
  const auto syntax = std::unexpected(IntError::kSyntax);
  const auto range = std::unexpected(IntError::kRange);
  // A magnitude of 2^63 is accepted only when negated. "08" is a syntax error because the leading
  // zero selects octal, and "0x" with no digits is syntax, not range.
  const IntCase cases[] = {
      // Decimal, as model parameters read them.
      {"+7", 10, 7},
      {"007", 10, 7},
      {"-0", 10, 0},
      {"9223372036854775807", 10, kMax},
      {"-9223372036854775808", 10, kMin},
      {"9223372036854775808", 10, range},
      {"-9223372036854775809", 10, range},
      {"99999999999999999999999", 10, range},
      {"", 10, syntax},
      {"-", 10, syntax},
      {"+-5", 10, syntax},
      {" 7", 10, syntax},
      {"7.0", 10, syntax},
      {"1e3", 10, syntax},
      {"1_000", 10, syntax},
      {"0x10", 10, syntax},
      // Prefixed, as flags read them.
      {"0x1F", 0, 31},
      {"0o17", 0, 15},
      {"017", 0, 15},
      {"0b101", 0, 5},
      {"0", 0, 0},
      {"-0x8000000000000000", 0, kMin},
      {"0x8000000000000000", 0, range},
      {"0x_1_0", 0, 16},
      {"0x1__0", 0, syntax},
      {"0x10_", 0, syntax},
      {"1_000", 0, syntax},
      {"08", 0, syntax},
      {"0x", 0, syntax},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Int64(c.text, c.base), c.want) << '"' << c.text << "\" base " << c.base;
  }
}

// Bool accepts exactly six spellings each way: digits, single letters, and lower, upper or title
// case words. Anything else, including padding, gives nullopt.
TEST(Parse, Bool) {
  for (const char* text : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(Bool(text), true);
  for (const char* text : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(Bool(text), false);
  for (const char* text : {"", "yes", "tRUE", "2", " true", "true "}) {
    EXPECT_EQ(Bool(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace lumora::parse
