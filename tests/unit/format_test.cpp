/*
 * Checks the text helpers used for messages: quoting with escapes, Unicode printability, shortest
 * float formatting, duration strings, lists, trimming, rune counts, replacement and hex digits.
 * Quote and IsPrint are checked on the same code points, each one either kept or escaped, so that
 * the two stay in agreement.
 */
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

// One code point per class of the Unicode tables: kept as it is when it is a
// letter, mark, number, punctuation or symbol, escaped otherwise.
TEST(FormatQuote, PrintabilityFollowsTheUnicodeTables) {
  const std::int32_t kept[] = {
      0x0020, 0x007e, 0x00a1, 0x00e9, 0x0300, 0x034f,  0x0660,  0x00bf,  0x20ac,  0x2e2f,
      0x4e00, 0x9fa5, 0xac00, 0xd7a3, 0xfffd, 0x1f600, 0x20000, 0x2a6d6, 0xe0100, 0x1d7ce,
  };
  for (const std::int32_t r : kept) {
    std::string text;
    // AppendRune writes the code point as UTF-8, so Quote sees the encoded bytes rather than the
    // number.
    AppendRune(text, r);
    EXPECT_TRUE(IsPrint(r)) << std::hex << r;
    EXPECT_EQ(Quote(text), "\"" + text + "\"") << std::hex << r;
  }
  const std::pair<std::int32_t, std::string> escaped[] = {
      {0x0378, "\\u0378"},  // unassigned
      {0x0085, "\\u0085"},  // C1 control
      {0x00a0, "\\u00a0"},  // space separators other than U+0020
      {0x1680, "\\u1680"},       {0x2000, "\\u2000"},       {0x3000, "\\u3000"},
      {0x2028, "\\u2028"},       {0x2029, "\\u2029"},  // line and paragraph separators
      {0x00ad, "\\u00ad"},                             // format characters
      {0x0600, "\\u0600"},       {0x0605, "\\u0605"},       {0x06dd, "\\u06dd"},
      {0x070f, "\\u070f"},       {0x08e2, "\\u08e2"},       {0x200b, "\\u200b"},
      {0xfeff, "\\ufeff"},       {0x110bd, "\\U000110bd"},  {0x13430, "\\U00013430"},
      {0x13438, "\\U00013438"},  {0x1bca0, "\\U0001bca0"},  {0x1bca3, "\\U0001bca3"},
      {0x1d173, "\\U0001d173"},  {0x1d17a, "\\U0001d17a"},  {0xe0001, "\\U000e0001"},
      {0xe000, "\\ue000"},  // private use
      {0xf0000, "\\U000f0000"},  {0x10fffd, "\\U0010fffd"}, {0xfffe, "\\ufffe"},
      {0x10ffff, "\\U0010ffff"},  // noncharacters
  };
  for (const auto& [r, want] : escaped) {
    std::string text;
    AppendRune(text, r);
    EXPECT_FALSE(IsPrint(r)) << std::hex << r;
    EXPECT_EQ(Quote(text), "\"" + want + "\"") << std::hex << r;
  }
}

TEST(FormatG, ShortestDigitsPlainOrExponent) {
  // Digits are the shortest that round-trip: 1234567 keeps all seven. Exponent form is used when
  // the decimal exponent is below -4 or at least 6, so 123456 and 0.0001 print plainly while 1e6
  // and 2.5e-05 do not. The exponent is signed and has at least two digits.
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
      {-1s, "-1s"},
      {-5s, "-5s"},
      {-3725s, "-1h2m5s"},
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
  // An empty list still prints its brackets. Items are joined by single spaces with no quoting, so
  // a space inside an item remains.
  EXPECT_EQ(List({}), "[]");
  EXPECT_EQ(List({"a=1", "b=x y"}), "[a=1 b=x y]");
}

TEST(FormatText, TrimAndRunes) {
  EXPECT_EQ(TrimSpace(" \t a b \n"), "a b");
  EXPECT_EQ(TrimSpace("   "), "");
  // Counts code points, not bytes: the two-byte é makes 6 bytes count as 5.
  EXPECT_EQ(RuneCount("h\xc3\xa9llo"), 5u);
  EXPECT_EQ(RuneCount("\xe2\x9c\x93\xe2\x9c\x93\xe2\x9c\x93\xe2\x9c\x93"), 4u);
  EXPECT_EQ(Lower("AbC-1"), "abc-1");
}

TEST(FormatReplaceAll, EveryOccurrenceLeftToRight) {
  struct Case {
    std::string text, from, to, want;
  };
  // An empty from leaves the text unchanged. Matches are taken left to right without overlap, so
  // aaa with aa gives ba.
  const Case cases[] = {
      {"", "a", "b", ""},       {"abc", "", "x", "abc"},
      {"abc", "d", "x", "abc"}, {"a-b-c", "-", "+", "a+b+c"},
      {"aaa", "aa", "b", "ba"}, {"model v1 and v1", "v1", "v2.5", "model v2.5 and v2.5"},
      {"xyx", "x", "", "y"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplaceAll(c.text, c.from, c.to), c.want) << c.text;
}

TEST(FormatHex, WritesAndReadsDigits) {
  std::string out;
  AppendHex(out, 0x0a);
  AppendHex(out, 0xff, 2, /*upper=*/true);
  AppendHex(out, 0x202e, 4);
  // Digits beyond the requested width are cut from the front, so 0x1234 at width 2 gives 34.
  // Without a width at least two digits are written, so 0x0a gives 0a.
  AppendHex(out, 0x1234, 2);  // only the last digits
  EXPECT_EQ(out, "0aFF202e34");

  EXPECT_EQ(HexValue('0'), 0);
  EXPECT_EQ(HexValue('f'), 15);
  EXPECT_EQ(HexValue('F'), 15);
  EXPECT_EQ(HexValue('g'), -1);
  EXPECT_EQ(HexValue('/'), -1);

  const std::pair<std::string_view, std::int32_t> units[] = {
      {"00e9", 0xe9}, {"D83Dx", 0xd83d}, {"ffff", 0xffff}, {"12", -1}, {"12g4", -1}, {"", -1},
  };
  // Hex4 reads exactly the first four characters as a code unit and ignores what follows, as with
  // D83Dx. Fewer than four characters, or a non-hex digit among them, gives -1.
  for (const auto& [text, unit] : units) EXPECT_EQ(Hex4(text), unit) << text;
}

}  // namespace
}  // namespace lumora::format
