/*
 * Checks the exact decimal type and its running Sum. Texts are parsed as plain signed decimals,
 * added without rounding, and the total is rendered with as many decimal places as the widest
 * addend. Sum counts added and skipped texts and remembers the first rejected one; an empty text
 * counts as neither.
 */
#include "money/decimal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumora::money {
namespace {

std::string sumOf(const std::vector<std::string>& texts) {
  Sum sum;
  for (const auto& text : texts) EXPECT_TRUE(sum.Add(text)) << text;
  return sum.Text();
}

TEST(Decimal, SumsAreExact) {
  struct Case {
    std::vector<std::string> texts;
    std::string total;
  };
  // Examples: 9.99 + 0.01 prints "10.00" and -0.5 + 0.5 prints "0.0". "007.50" loses its leading
  // zeros, and no addends at all print "0".
  const std::vector<Case> cases = {
      {{"0.1", "0.2"}, "0.3"},
      {{"0.35", "0.70"}, "1.05"},
      {{"0.30", "0.05"}, "0.35"},
      {{"1", "0.001"}, "1.001"},
      {{"9.99", "0.01"}, "10.00"},
      {{"0.0000000000000000000000001", "0.0000000000000000000000002"},
       "0.0000000000000000000000003"},
      {{"99999999999999999999999999999999.99", "0.01"}, "100000000000000000000000000000000.00"},
      {{"-0.35", "1"}, "0.65"},
      {{"0.35", "-1"}, "-0.65"},
      {{"-0.5", "0.5"}, "0.0"},
      {{"007.50", "0"}, "7.50"},
      {{}, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(sumOf(c.texts), c.total) << c.total;
}

// Ten thousand additions of 0.07 land exactly on 700.00, where binary floating point would drift.
TEST(Decimal, ManySmallCostsDoNotDrift) {
  Sum sum;
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(sum.Add("0.07"));
  EXPECT_EQ(sum.Text(), "700.00");
  EXPECT_EQ(sum.Added(), 10000u);
  Sum tenths;
  for (int i = 0; i < 1000; ++i) tenths.Add("0.1");
  EXPECT_EQ(tenths.Text(), "100.0");
}

TEST(Decimal, TextsThatAreNotPlainDecimalsAreLeftOut) {
  Sum sum;
  sum.Add("1.25");
  // Only an optional leading minus, digits, and an optional point followed by digits are accepted.
  // Exponents, plus signs, padding, bare points, separators, hex, special names and non-ASCII
  // digits are rejected.
  for (const char* text : {"1e-2", "+1", " 1", "1 ", ".5", "5.", "-", "abc", "1,5", "0x10", "NaN",
                           "Infinity", "1.2.3", "--1", "١"}) {
    EXPECT_FALSE(Decimal::Parse(text)) << text;
    EXPECT_FALSE(sum.Add(text)) << text;
  }
  EXPECT_EQ(sum.Text(), "1.25");
  EXPECT_EQ(sum.Added(), 1u);
  // All fifteen texts are counted as skipped, and FirstSkipped keeps the earliest of them.
  EXPECT_EQ(sum.Skipped(), 15u);
  EXPECT_EQ(sum.FirstSkipped(), "1e-2");
  // No cost at all is not a bad one.
  EXPECT_TRUE(sum.Add(""));
  EXPECT_EQ(sum.Skipped(), 15u);
  // Exactly kMaxDigits nines parse, while one more digit is rejected.
  EXPECT_FALSE(Decimal::Parse(std::string(Decimal::kMaxDigits + 1, '9')));
  EXPECT_TRUE(Decimal::Parse(std::string(Decimal::kMaxDigits, '9')));
}

TEST(Decimal, ComparesByValueWhateverTheDecimalPlaces) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  // Compare yields -1, 0 or 1 by numeric value, ignoring trailing zeros.
  for (const auto& c : std::vector<Case>{{"0.30", "0.3", 0},
                                         {"10", "9.99", 1},
                                         {"-1", "0", -1},
                                         {"-0.00", "0", 0},
                                         {"-2", "-1.5", -1},
                                         {"123456789012345678901234567890", "2", 1}}) {
    EXPECT_EQ(Decimal::Parse(c.a)->Compare(*Decimal::Parse(c.b)), c.order) << c.a << " " << c.b;
  }
  // Negative zero compares equal to zero and prints without its sign but keeps its scale.
  EXPECT_EQ(Decimal::Parse("-0.00")->Text(), "0.00");
}

}  // namespace
}  // namespace lumora::money
