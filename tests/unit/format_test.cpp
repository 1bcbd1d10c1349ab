#include "platform/format.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace lumora::format {
namespace {

TEST(FormatQuote, EscapesLikeTheMessageFormats) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"05", "\"05\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nnext\ttab", "\"line\\nnext\\ttab\""},
      {std::string("\x01", 1), "\"\\x01\""},
      {"\x7f", "\"\\x7f\""},
      {"caf\xc3\xa9 \xe2\x9c\x93", "\"caf\xc3\xa9 \xe2\x9c\x93\""},
      {"soft\xc2\xad", "\"soft\\u00ad\""},
      {"bad\xff", "\"bad\\xff\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << in;
}

TEST(FormatG, ShortestDigitsPlainOrExponent) {
  const std::pair<double, std::string> cases[] = {
      {0, "0"},
      {1, "1"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {2.5e-05, "2.5e-05"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {0.1, "0.1"},
      {100, "100"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(G(in), want) << want;
}

TEST(FormatDuration, LeadingZeroUnitsLeftOut) {
  using namespace std::chrono_literals;
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {0s, "0s"},
      {45s, "45s"},
      {90s, "1m30s"},
      {600s, "10m0s"},
      {3600s, "1h0m0s"},
      {3725s, "1h2m5s"},
      {-5s, "-5s"},
      {1500ms, "1.5s"},
      {250ms, "250ms"},
      {1500us, "1.5ms"},
      {7ns, "7ns"},
      {std::chrono::nanoseconds::max(), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Duration(in), want) << want;
}

TEST(FormatList, BracketsAndSpaces) {
  EXPECT_EQ(List({}), "[]");
  EXPECT_EQ(List({"a=1", "b=x y"}), "[a=1 b=x y]");
}

TEST(FormatText, TrimAndRunes) {
  EXPECT_EQ(TrimSpace(" \t a b \n"), "a b");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(RuneCount("h\xc3\xa9llo"), 5u);
  EXPECT_EQ(RuneCount("\xe2\x9c\x93\xe2\x9c\x93\xe2\x9c\x93\xe2\x9c\x93"), 4u);
  EXPECT_EQ(Lower("AbC-1"), "abc-1");
}

TEST(FormatReplaceAll, EveryOccurrenceLeftToRight) {
  struct Case {
    std::string text, from, to, want;
  };
  const Case cases[] = {
      {"", "a", "b", ""},       {"abc", "", "x", "abc"},
      {"abc", "d", "x", "abc"}, {"a-b-c", "-", "+", "a+b+c"},
      {"aaa", "aa", "b", "ba"}, {"model v1 and v1", "v1", "v2.5", "model v2.5 and v2.5"},
      {"xyx", "x", "", "y"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplaceAll(c.text, c.from, c.to), c.want) << c.text;
}

}  // namespace
}  // namespace lumora::format
