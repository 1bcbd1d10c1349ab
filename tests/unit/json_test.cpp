/*
 * Tests the JSON Writer and its helpers. Writer builds a document from Begin/End, Key and value
 * calls in indented or compact layout. Finish returns the text, or no value when a number could
 * not be written. AppendQuoted, AppendEscaped and QuotedLength follow one escaping rule, and
 * FormatDouble gives the number forms. WriteAny writes nlohmann values with sorted keys and
 * numbers as doubles, without recursion, and DepthAtMost measures container nesting.
 */
#include "platform/json.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/json_any.hpp"
#include "platform/json_read.hpp"

namespace lumora::json {
namespace {

TEST(JsonWriter, IndentedLayoutAndEmptyContainers) {
  // Two spaces per level, with empty containers kept as {} and [] on one line.
  Writer w(true);
  w.BeginObject();
  w.Key("id");
  w.String("t1");
  w.Key("list");
  w.BeginArray();
  w.Int(1);
  w.Bool(true);
  w.Null();
  w.EndArray();
  w.Key("empty_obj");
  w.BeginObject();
  w.EndObject();
  w.Key("empty_arr");
  w.BeginArray();
  w.EndArray();
  w.EndObject();
  EXPECT_EQ(*std::move(w).Finish(),
            "{\n  \"id\": \"t1\",\n  \"list\": [\n    1,\n    true,\n    null\n  ],\n"
            "  \"empty_obj\": {},\n  \"empty_arr\": []\n}");
}

TEST(JsonWriter, CompactBody) {
  Writer w(false);
  w.BeginObject();
  w.Key("model");
  w.String("m");
  w.Key("input");
  w.BeginArray();
  w.BeginObject();
  w.Key("params");
  w.BeginObject();
  w.EndObject();
  w.EndObject();
  w.EndArray();
  w.EndObject();
  EXPECT_EQ(*std::move(w).Finish(), R"({"model":"m","input":[{"params":{}}]})");
}

TEST(JsonWriter, StringEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"bad\xffok", R"("bad\ufffdok")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    AppendQuoted(out, in);
    EXPECT_EQ(out, want);
  }
}

TEST(JsonWriter, EscapingDoesNotDependOnWhereACharacterStands) {
  // Plain runs are skipped in blocks; a character needing care must be
  // caught at every offset within and across them, and a text streamed in
  // slices must come out as the whole text would.
  const std::string specials[] = {"\"",   "\\",           "<",   ">", "&", "\n", "\x1f", "\xc3\xa9",
                                  "\xff", "\xe2\x80\xa8", "\x7f"};
  for (const std::string& special : specials) {
    std::string alone;
    AppendEscaped(alone, special);
    // Moves each special through offsets 0 to 39 of a 41-byte text so it lands at every position
    // relative to any block the scanner skips; QuotedLength must match the appended size every
    // time.
    for (std::size_t at = 0; at < 40; ++at) {
      const std::string before(at, 'A');
      const std::string after(40 - at, 'B');
      std::string got;
      AppendQuoted(got, before + special + after);
      EXPECT_EQ(got, "\"" + before + alone + after + "\"") << "at " << at;
      EXPECT_EQ(QuotedLength(before + special + after), got.size()) << "at " << at;
    }
  }
  std::string large;
  // Over 600 KiB of plain text with a multi-byte character and "<" every thousand pieces, so
  // specials fall at many points across streamed blocks.
  for (int i = 0; large.size() < 600 * 1024; ++i) large += i % 1000 == 0 ? "\xe2\x82\xac<" : "QUJD";
  std::string streamed;
  Writer writer(false);
  // Blocks are handed out while writing, and Finish returns only what is left, so it is appended
  // last.
  writer.StreamTo([&](std::string_view block) { streamed += block; });
  writer.String(large);
  streamed += std::move(writer).Finish().value();
  std::string whole;
  AppendQuoted(whole, large);
  EXPECT_TRUE(streamed == whole);
}

TEST(JsonWriter, DoubleForms) {
  const std::pair<double, std::string> cases[] = {
      {10.0, "10"},
      {1.5, "1.5"},
      {0, "0"},
      {-0.25, "-0.25"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {123456789, "123456789"},
      {0.1, "0.1"},
      // From 2^53 up, the shortest round-trip digits padded with zeros.
      {-0.0, "-0"},
      {9007199254740992.0, "9007199254740992"},
      {1152921504606846976.0, "1152921504606847000"},
      {-1152921504606846976.0, "-1152921504606847000"},
      {123456789012345678901.0, "123456789012345680000"},
      {9.999999999999999e20, "999999999999999900000"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(*FormatDouble(in), want);
}

TEST(JsonWriter, NaNAndInfinityFailTheDocument) {
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    Writer w(false);
    w.BeginObject();
    w.Key("x");
    w.Double(bad);
    w.EndObject();
    // NaN and the infinities make Finish return no value rather than emit text that is not JSON.
    EXPECT_FALSE(std::move(w).Finish().has_value());
  }
}

TEST(JsonWriter, AnyValueSortsKeysAndWritesNumbersAsDoubles) {
  const auto v = nlohmann::json::parse(R"({"b":[1.50,2,10.0],"a":{"z":null,"y":"<"}})");
  Writer w(false);
  WriteAny(w, v);
  // Keys come out sorted at every level, and 1.50 and 10.0 print as 1.5 and 10.
  EXPECT_EQ(*std::move(w).Finish(), R"({"a":{"y":"\u003c","z":null},"b":[1.5,2,10]})");
}

TEST(JsonWriter, AnyValueLayoutAndDepthBeyondTheStack) {
  const auto v = nlohmann::json::parse(R"({"a":[[],{},[1,{"b":[true]}]],"c":{}})");
  Writer indented(true);
  WriteAny(indented, v);
  EXPECT_EQ(*std::move(indented).Finish(),
            "{\n  \"a\": [\n    [],\n    {},\n    [\n      1,\n      {\n        \"b\": [\n"
            "          true\n        ]\n      }\n    ]\n  ],\n  \"c\": {}\n}");

  // Far deeper than a recursive walk could go on the default stack.
  const std::size_t depth = 200'000;
  const std::string deep = std::string(depth, '[') + "7" + std::string(depth, ']');
  const auto value = nlohmann::json::parse(deep);
  Writer compact(false);
  WriteAny(compact, value);
  // The compact output of 200000 nested arrays reproduces the input exactly.
  EXPECT_EQ(*std::move(compact).Finish(), deep);
}

TEST(JsonRead, DepthAtMostCountsNestedContainers) {
  struct Case {
    const char* text;
    std::size_t depth;  // the exact depth: at most `depth` holds, `depth - 1` does not
  } const cases[] = {
      {"[]", 1},
      {"[1,2]", 1},
      {"{\"a\":{}}", 2},
      {"[[1],[[{\"x\":[]}]],2]", 5},
      {"{\"a\":1,\"b\":[[[]]],\"c\":[]}", 4},
  };
  for (const auto& c : cases) {
    const auto v = nlohmann::json::parse(c.text);
    EXPECT_TRUE(DepthAtMost(v, c.depth)) << c.text;
    EXPECT_FALSE(DepthAtMost(v, c.depth - 1)) << c.text;
  }
  // A scalar has depth 0.
  EXPECT_TRUE(DepthAtMost(nlohmann::json::parse("\"text\""), 0));
  const auto deep = nlohmann::json::parse(std::string(300'000, '[') + std::string(300'000, ']'));
  EXPECT_TRUE(DepthAtMost(deep, 300'000));
  // The walk handles 300000 levels, which is deeper than kMaxKeptDepth.
  EXPECT_FALSE(DepthAtMost(deep, kMaxKeptDepth));
}

}  // namespace
}  // namespace lumora::json
