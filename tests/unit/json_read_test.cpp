/*
 * Tests Reader, which reads typed members out of parsed JSON and words each failure through its
 * Record: a name, one of four Wordings and, for integer targets, an optional phrase for the wanted
 * type. On a failure or a null member, Member and Value leave the target as it was. In strict mode
 * a bad member fails at once. In lenient mode every call succeeds and Finish reports the first
 * error. FitsInt64 and TooDeep are checked at their edges.
 */
#include "platform/json_read.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/json_parse.hpp"

namespace lumora::json {
namespace {

using Json = nlohmann::json;

// Parses through ParseAnswer so inputs follow the same rules as real answers; a failed parse is
// reported and yields null so the test can continue.
Json parsed(std::string_view text) {
  auto value = ParseAnswer(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : Json();
}

TEST(JsonRead, FitsInt64AtTheEdges) {
  const std::pair<const char*, bool> cases[] = {
      {"0", true},
      {"-9223372036854775808", true},
      {"9223372036854775807", true},
      {"9223372036854775808", false},
      {"18446744073709551615", false},
      {"1.0", false},
      {"\"1\"", false},
      {"null", false},
  };
  // Exactly the int64 range passes; 1.0 fails because it parses as a non-integer, and a quoted
  // number or null never counts.
  for (const auto& [text, fits] : cases) EXPECT_EQ(FitsInt64(parsed(text)), fits) << text;
}

// Every record names the member, the type found and the type wanted in its
// own words.
TEST(JsonRead, EachWordingOfAWrongType) {
  struct Case {
    Record record;
    std::string member;  // a JSON object with one member "k"
    std::string error;
  };
  const Case cases[] = {
      {{"image response", Wording::kMember},
       R"({"k":1})",
       "cannot read image response: member \"k\" is number, expected string"},
      {{"data", Wording::kInto, "integer in range"},
       R"({"k":true})",
       "json: cannot read boolean into \"k\" (want string)"},
      {{"Model", Wording::kIntoRecord},
       R"({"k":[]})",
       "json: cannot read array into member \"k\" of Model (want string)"},
      {{"", Wording::kAsThe}, R"({"k":{}})", "cannot read a JSON object as the text \"k\""},
  };
  for (const auto& c : cases) {
    std::string out = "kept";
    Reader reader(c.record);
    const Status status = reader.Member(parsed(c.member), "k", out);
    ASSERT_FALSE(status) << c.error;
    EXPECT_EQ(status.error().text(), c.error);
    // A failed read leaves the target exactly as it was.
    EXPECT_EQ(out, "kept");
  }
}

TEST(JsonRead, EachWordingOfARecordThatIsNoObject) {
  const std::pair<Record, std::string> cases[] = {
      {{"task record", Wording::kMember}, "cannot read task record: the answer is array, expected object"},
      {{"user", Wording::kInto}, "json: cannot read array into \"user\" (want object)"},
      {{"ModelSpec", Wording::kIntoRecord}, "json: cannot read array into ModelSpec"},
      {{"", Wording::kAsThe}, "cannot read a JSON array as an object"},
  };
  for (const auto& [record, error] : cases) {
    Reader reader(record);
    // Both {} and null pass as objects, and only the array fails.
    EXPECT_TRUE(reader.Object(parsed("{}")));
    EXPECT_TRUE(reader.Object(parsed("null")));
    const Status status = reader.Object(parsed("[1]"));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), error);
  }
  EXPECT_EQ(TooDeep({"ModelSpec", Wording::kIntoRecord}, "parameters").text(),
            "json: member \"parameters\" of ModelSpec nests deeper than 1000 levels");
  EXPECT_EQ(TooDeep({"image response", Wording::kMember}, "usage").text(),
            "cannot read image response: member \"usage\" nests deeper than 1000 levels");
}

TEST(JsonRead, FieldsOfEachType) {
  const Json object = parsed(
      R"({"s":"text","i":-7,"big":18446744073709551615,"f":1.5,"b":true,"z":-0,"n":null})");
  // The "64-bit integer" phrase appears when an integer is out of range; a fraction gets the plain
  // "integer" wording instead.
  Reader reader({"Model", Wording::kIntoRecord, "64-bit integer"});
  std::string s;
  std::int64_t i = 0;
  std::optional<std::int64_t> missing;
  double f = 0;
  std::optional<double> z;
  bool b = false;
  std::string untouched = "before";
  EXPECT_TRUE(reader.Member(object, "s", s));
  EXPECT_TRUE(reader.Member(object, "i", i));
  // An absent member succeeds and leaves the optional empty.
  EXPECT_TRUE(reader.Member(object, "absent", missing));
  EXPECT_TRUE(reader.Member(object, "f", f));
  EXPECT_TRUE(reader.Member(object, "z", z));
  EXPECT_TRUE(reader.Member(object, "b", b));
  // A null member succeeds without touching the target.
  EXPECT_TRUE(reader.Member(object, "n", untouched));
  EXPECT_EQ(s, "text");
  EXPECT_EQ(i, -7);
  EXPECT_FALSE(missing);
  EXPECT_EQ(f, 1.5);
  ASSERT_TRUE(z);
  EXPECT_TRUE(std::signbit(*z));
  EXPECT_TRUE(b);
  EXPECT_EQ(untouched, "before");

  const Status big = reader.Member(object, "big", i);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(),
            "json: cannot read number into member \"big\" of Model (want 64-bit integer)");
  const Status fraction = reader.Member(object, "f", i);
  ASSERT_FALSE(fraction);
  EXPECT_EQ(fraction.error().text(),
            "json: cannot read number into member \"f\" of Model (want integer)");
  // Neither failed read changed i.
  EXPECT_EQ(i, -7);
}

TEST(JsonRead, StringsGivenAsRvaluesAreMovedOut) {
  Json object = parsed(R"({"picture":"a long enough text not to fit a small string buffer"})");
  Reader reader({"upload response", Wording::kMember});
  std::string copied;
  std::string moved;
  EXPECT_TRUE(reader.Value(object["picture"], "picture", copied));
  // Given an rvalue, Value moves the string out, and the source is left empty, as checked just
  // after.
  EXPECT_TRUE(reader.Value(std::move(object["picture"]), "picture", moved));
  EXPECT_EQ(moved, copied);
  EXPECT_TRUE(object["picture"].get_ref<const std::string&>().empty());
}

// A lenient read goes on past a wrong member and reports the first one.
TEST(JsonRead, LenientReadKeepsTheFirstError) {
  const Json object = parsed(R"({"a":1,"b":"kept","c":true})");
  Reader reader({"task record", Wording::kMember}, Mode::kLenient);
  std::string a;
  std::string b;
  std::string c;
  // In lenient mode each call reports success, so b is still read after a fails, and c fails too
  // without replacing the first error.
  EXPECT_TRUE(reader.Member(object, "a", a));
  EXPECT_TRUE(reader.Member(object, "b", b));
  EXPECT_TRUE(reader.Member(object, "c", c));
  EXPECT_EQ(b, "kept");
  const Status finished = reader.Finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().text(),
            "cannot read task record: member \"a\" is number, expected string");

  Reader strict({"task record", Wording::kMember});
  // Strict mode fails at the member itself, so Finish has nothing left to report.
  EXPECT_FALSE(strict.Member(object, "a", a));
  EXPECT_TRUE(strict.Finish());
}

}  // namespace
}  // namespace lumora::json
