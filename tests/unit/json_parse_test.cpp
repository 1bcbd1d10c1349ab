/*
 * Tests ParseAnswer and ParseOrderedAnswer, which read JSON text into nlohmann values without the
 * library's recursion or exceptions leaking out. Inside strings, invalid UTF-8 and unpaired
 * surrogate escapes become replacement characters, while a stray byte outside a string is still a
 * syntax error. Failures keep the parser's message and can also report the byte offset where the
 * text stops being JSON. Nesting is capped at kMaxParseDepth. NumberAsDouble and NumbersAsDoubles
 * keep negative zero, and DecodeStringBody decodes a string's body in place.
 */
#include "platform/json_parse.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "platform/json.hpp"
#include "platform/json_any.hpp"

namespace lumora::json {
namespace {

// Renders through the project's Writer, so comparisons see its escaping and key order rather than
// nlohmann's dump.
std::string compact(const nlohmann::json& value) {
  Writer w(false);
  WriteAny(w, value);
  return *std::move(w).Finish();
}

TEST(JsonParse, BadUTF8AndUnpairedSurrogatesReadAsReplacementCharacters) {
  // A cut-off multi-byte sequence gives one replacement per byte present, an encoded surrogate or
  // overlong form is replaced byte by byte, and a high-surrogate escape followed by anything but a
  // low one is replaced alone while the next escape still decodes.
  const std::pair<std::string, std::string> cases[] = {
      {"\"caf\xff x\"", "caf\xef\xbf\xbd x"},
      {"\"\xc3\"", "\xef\xbf\xbd"},                                  // truncated sequence
      {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},                  // one per byte
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // encoded surrogate
      {"\"\xc0\xaf\"", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong
      {R"("\ud800")", "\xef\xbf\xbd"},
      {R"("\udc00x")", "\xef\xbf\xbdx"},
      {R"("\ud800\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {R"("\ud800\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},  // then a valid pair
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash, not an escape
      {"\"caf\xc3\xa9\"", "caf\xc3\xa9"},
  };
  for (const auto& [text, want] : cases) {
    auto parsed = ParseAnswer(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error().text();
    EXPECT_EQ(parsed->get<std::string>(), want) << text;
  }
}

TEST(JsonParse, ReplacementAppliesToKeysAndNestedStringsOnly) {
  auto parsed =
      ParseAnswer("{\"k\xff\": [\"\\ud800\", 1, {\"n\": \"\xfe\"}], \"ok\": \"\\\"\xff\"}");
  ASSERT_TRUE(parsed) << parsed.error().text();
  // A key, a nested escape and a nested raw byte are all replaced, and the escaped quote ahead of
  // the bad byte is kept.
  EXPECT_EQ(compact(*parsed),
            "{\"k\xef\xbf\xbd\":[\"\xef\xbf\xbd\",1,{\"n\":\"\xef\xbf\xbd\"}],"
            "\"ok\":\"\\\"\xef\xbf\xbd\"}");
  // Outside strings a stray byte is still a syntax error.
  EXPECT_FALSE(ParseAnswer("[1, \xff]"));
}

TEST(JsonParse, MalformedTextKeepsTheParserMessageWithoutItsTag) {
  auto parsed = ParseAnswer("{\"a\": tru}");
  ASSERT_FALSE(parsed);
  // The parser's location, reason and quoted text stay, but its leading tag is stripped.
  EXPECT_EQ(parsed.error().text(),
            "parse error at line 1, column 10: syntax error while parsing value - invalid literal; "
            "last read: '\"a\": tru}'");
  // The message may quote the text; it never carries bytes that are not UTF-8.
  auto quoted = ParseAnswer("\xff\xfe");
  ASSERT_FALSE(quoted);
  // The bad bytes quoted in the message are replaced too, so the error text itself is valid UTF-8.
  EXPECT_EQ(quoted.error().text().find('\xff'), std::string::npos);
  EXPECT_NE(quoted.error().text().find("\xef\xbf\xbd"), std::string::npos);
  // A number beyond the double range fails instead of throwing.
  EXPECT_FALSE(ParseAnswer("1e500"));
  // A NUL byte does not end the text early.
  for (const std::string& text : {std::string("99\0 1", 5), std::string("{}\0", 3)}) {
    auto nul = ParseAnswer(text);
    ASSERT_FALSE(nul) << text;
    EXPECT_NE(nul.error().text().find("unexpected NUL byte"), std::string::npos);
  }
}

TEST(JsonParse, NestingIsCappedWithoutRecursion) {
  const auto nested = [](std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  // Exactly kMaxParseDepth levels parse. One more, a million unclosed brackets, or a full-depth
  // array under an object (which adds a level) all fail with the same message.
  EXPECT_TRUE(ParseAnswer(nested(kMaxParseDepth, '[', ']')));
  for (const auto& text : {nested(kMaxParseDepth + 1, '[', ']'),
                           std::string(1000000, '['),  // a hostile answer, never closed
                           "{\"a\":" + nested(kMaxParseDepth, '[', ']') + "}"}) {
    auto parsed = ParseAnswer(text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().text(), "JSON nested too deeply (more than 10000 levels)");
  }
  // Brackets inside strings do not count.
  EXPECT_TRUE(ParseAnswer("[\"" + std::string(20000, '[') + "\\\"\"]"));
}

TEST(JsonParse, NumbersReadAsDoublesKeepNegativeZero) {
  auto parsed = ParseAnswer(R"([-0, 0, -0.0, 0.0, 1152921504606846976, 123456789012345678901,
                               10.0, -5, {"x": [-0]}])");
  ASSERT_TRUE(parsed) << parsed.error().text();
  const auto& items = *parsed;
  // As doubles, -0 and -0.0 keep their sign while 0 and 0.0 do not.
  EXPECT_TRUE(std::signbit(NumberAsDouble(items[0])));
  EXPECT_FALSE(std::signbit(NumberAsDouble(items[1])));
  EXPECT_TRUE(std::signbit(NumberAsDouble(items[2])));
  EXPECT_FALSE(std::signbit(NumberAsDouble(items[3])));
  // Every number, nested ones included, is rewritten as a double, so large integers print in the
  // shortest round-trip form padded with zeros.
  EXPECT_EQ(compact(NumbersAsDoubles(*parsed)),
            R"([-0,0,-0,0,1152921504606847000,123456789012345680000,10,-5,{"x":[-0]}])");
  // Typed readers still see "-0" as an integer.
  EXPECT_TRUE(items[0].is_number_integer());
}

TEST(JsonParse, OrderedParseKeepsMemberOrder) {
  auto parsed = ParseOrderedAnswer("{\"b\": \"\\udfff\", \"a\": 1}");
  ASSERT_TRUE(parsed) << parsed.error().text();
  // b comes first, as written rather than sorted, and its unpaired low-surrogate escape is
  // replaced as in ParseAnswer.
  EXPECT_EQ(parsed->begin().key(), "b");
  EXPECT_EQ((*parsed)["b"].get<std::string>(), "\xef\xbf\xbd");
}

// A reader that sets parts of an answer aside maps failures back by offset:
// the offset is that of the byte where the text stops being JSON.
TEST(JsonParse, FailuresTellWhereTheTextStopsBeingJSON) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"", 0},          {"<html>", 0},      {"{} x", 3},       {R"({"a":"b)", 7},
      {"[1,}", 3},      {"{\"a\":tru}", 8}, {R"(["\x"])", 3}, {std::string("[1,\0]", 5), 3},
      {std::string(20000, '['), kMaxParseDepth},
  };
  for (const auto& [text, offset] : cases) {
    // The sentinel shows the offset was actually written on failure.
    std::size_t at = 999999;
    EXPECT_FALSE(ParseOrderedAnswer(text, &at)) << text;
    EXPECT_EQ(at, offset) << text;
  }
}

TEST(JsonParse, StringBodiesDecodeInPlaceAsTheParserReadsThem) {
  // DecodeStringBody takes the text between the quotes, rewrites it in place and returns nullopt
  // on success, giving the same text ParseAnswer produces for the quoted body.
  const std::pair<std::string, std::string> good[] = {
      {"plain", "plain"},
      {R"(a\"b\\c\/d\b\f\n\r\t)", "a\"b\\c/d\b\f\n\r\t"},
      {R"(\u00e9 \ud83d\ude00 \ud800x \udc00)", "\u00e9 \U0001F600 \uFFFDx \uFFFD"},
      {"caf\xff", "caf\uFFFD"},
  };
  for (const auto& [body, decoded] : good) {
    std::string text = body;
    EXPECT_EQ(DecodeStringBody(text), std::nullopt) << body;
    EXPECT_EQ(text, decoded) << body;
    auto parsed = ParseAnswer("\"" + body + "\"");
    ASSERT_TRUE(parsed) << body;
    EXPECT_EQ(parsed->get<std::string>(), decoded) << body;
  }
  const std::pair<std::string, std::size_t> bad[] = {
      {"ab\ncd", 2}, {R"(ab\x)", 4}, {R"(ab\)", 3}, {R"(\u12g4)", 2}, {R"(\u12)", 2},
  };
  for (const auto& [body, offset] : bad) {
    std::string text = body;
    EXPECT_EQ(DecodeStringBody(text), offset) << body;
  }
}

}  // namespace
}  // namespace lumora::json
