/*
 * Tests the path from raw command-line texts to a JSON parameter document. ParseParams splits
 * "key=value" texts into flat pairs, ValidateAndCoerce walks a declared list of ModelParam entries
 * and converts each value through CoerceValue by its type and constraints, and WriteParams writes
 * the result. The helpers build spec entries, attach constraints and turn results into plain
 * strings. Most tests are tables in which each case holds an input and the expected text: either
 * the described value or the error message.
 */
#include "generation/params.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "clierrors/clierrors.hpp"
#include "platform/format.hpp"

namespace lumora::generation {
namespace {

using models::ModelParam;
using models::ParamConstraints;

// Builds a spec entry with no constraints. Because required defaults to false, most cases declare
// optional parameters.
ModelParam Param(std::string name, std::string type, bool required = false) {
  ModelParam p;
  p.name = std::move(name);
  p.type = std::move(type);
  p.required = required;
  return p;
}

// Engages the optional constraints with emplace, lets the lambda set only the fields a case needs,
// and returns the modified copy. Unset fields keep their defaults.
template <class Fill>
ModelParam WithLimits(ModelParam p, Fill fill) {
  fill(p.constraints.emplace());
  return p;
}

using Texts = std::vector<std::string>;

// Writes without indentation. On a writer failure it returns the error text instead, so a
// comparison shows the failure rather than aborting the test.
std::string Compact(const Params& params) {
  json::Writer writer(false);
  WriteParams(writer, params);
  auto text = std::move(writer).Finish();
  return text ? *text : "writer error: " + text.error().text();
}

// A value as "kind:text", so that NaN and infinities can be compared too.
std::string Describe(const ParamValue& v) {
  if (auto* s = std::get_if<std::string>(&v.value)) return "text:" + *s;
  if (auto* i = std::get_if<std::int64_t>(&v.value)) return "int:" + std::to_string(*i);
  if (auto* d = std::get_if<double>(&v.value)) return "double:" + format::G(*d);
  if (auto* b = std::get_if<bool>(&v.value)) return std::string("bool:") + (*b ? "true" : "false");
  // Any other alternative, such as an array, an object or null, is wrapped as member "v" of a
  // one-entry Params and written compactly, e.g. json:{"v":[1.5]}.
  Params one{{"v", v}};
  return "json:" + Compact(one);
}

// Traced cases: "key=a=b" splits at the first '=' into value "a=b". "empty=" gives an empty value.
// The second "duration" replaces the first, giving "10". Spaces on either side of '=' are kept in
// both key and value ("sp " and " x ").
TEST(ParseParams, SplitsAtTheFirstEqualsAndLetsTheLastKeyWin) {
  auto flat = ParseParams({"key=a=b", "empty=", "duration=5", "duration=10", "sp = x "});
  ASSERT_TRUE(flat) << flat.error().text();
  EXPECT_EQ(*flat, (FlatParams{{"key", "a=b"}, {"empty", ""}, {"duration", "10"}, {"sp ", " x "}}));
}

// A text without '=' fails, and so does an empty key ("=x", "="). Only the first bad text is
// named, so "also-bad" never appears in the message.
TEST(ParseParams, MalformedTextFailsWithPlainError) {
  struct Case {
    std::vector<std::string> texts;
    const char* error;
  } const cases[] = {
      {{"a=1", "bad\tone", "also-bad"}, "invalid --param \"bad\\tone\": expected key=value format"},
      {{"a=1", "=x"}, "invalid --param \"=x\": expected key=value format"},
      {{"="}, "invalid --param \"=\": expected key=value format"},
  };
  for (const auto& c : cases) {
    auto flat = ParseParams(c.texts);
    ASSERT_FALSE(flat) << c.error;
    // These parse failures are plain errors, not CLI errors that carry a kind and a hint.
    EXPECT_FALSE(flat.error().IsCLIError());
    EXPECT_EQ(flat.error().text(), c.error);
  }
}

// ParamTypeOptions lowercases the type, splits it at '|' and '/', trims each piece and drops empty
// ones, so " a//B| " gives {"a","b"}. Allows-array means any option is "array" or "array[...]",
// including backslash-escaped brackets. Array-only means no non-array option is present. "arrays"
// and "list" match neither.
TEST(ParamType, OptionsAndArrayDetection) {
  EXPECT_EQ(ParamTypeOptions("String | Array[String]"), (Texts{"string", "array[string]"}));
  EXPECT_EQ(ParamTypeOptions(" a//B| "), (Texts{"a", "b"}));
  EXPECT_TRUE(ParamTypeOptions("").empty());

  struct Case {
    const char* type;
    bool allows;
    bool only;
  } cases[] = {
      {"array", true, true},         {"Array[String]", true, true},
      {"array[object]", true, true}, {"array\\[string\\]", true, true},
      {"string/array", true, false}, {"string | array", true, false},
      {"arrays", false, false},      {"list", false, false},
      {"string", false, false},      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParamTypeAllowsArray(c.type), c.allows) << c.type;
    EXPECT_EQ(ParamTypeIsArrayOnly(c.type), c.only) << c.type;
  }
}

// Traced result: "extra" is undeclared and dropped. The dotted key fills camera_control's child
// "type". "5" matches the duration enum and becomes the integer 5. The content text is parsed as a
// JSON array. The optional "mode" is absent and omitted. Members are written sorted by key at
// every level, which is why "text" precedes "type".
TEST(ValidateAndCoerce, WorkedExample) {
  ModelParam camera = Param("camera_control", "object");
  camera.children = {Param("type", "string", true)};
  const std::vector<ModelParam> spec = {
      WithLimits(Param("prompt", "string", true), [](ParamConstraints& c) { c.max_length = 2500; }),
      WithLimits(Param("duration", "int"),
                 [](ParamConstraints& c) {
                   c.enum_values = Texts{"5", "10"};
                 }),
      WithLimits(Param("mode", "string"),
                 [](ParamConstraints& c) {
                   c.enum_values = Texts{"std", "pro"};
                 }),
      camera,
      Param("content", "array"),
  };
  auto flat = ParseParams({"prompt=a cat running", "duration=5", "camera_control.type=simple",
                           R"(content=[{"type":"text","text":"hello"}])", "extra=1"});
  ASSERT_TRUE(flat);
  auto params = ValidateAndCoerce("seedance_2_0", *flat, spec);
  ASSERT_TRUE(params) << params.error().text();
  EXPECT_EQ(Compact(*params),
            R"({"camera_control":{"type":"simple"},"content":[{"text":"hello","type":"text"}],)"
            R"("duration":5,"prompt":"a cat running"})");
}

// One row format for both the CoerceValue table and the ValidateAndCoerce array table.
struct CoerceCase {
  const char* label;
  ModelParam param;
  const char* raw;
  const char* expected;  // Describe() of the value, or the error's message
};

TEST(CoerceValue, ConvertsAndChecksByDeclaredType) {
  const auto intRange = WithLimits(Param("n", "int"), [](ParamConstraints& c) {
    c.min = 1;
    c.max = 10;
  });
  const auto numMax = WithLimits(Param("x", "number"), [](ParamConstraints& c) { c.max = 1e6; });
  const auto numRange = WithLimits(Param("x", "float"), [](ParamConstraints& c) {
    c.min = 1;
    c.max = 10;
  });
  const auto numMin = WithLimits(Param("x", "number"), [](ParamConstraints& c) { c.min = 1; });
  const auto intEnum = WithLimits(Param("d", "int"), [](ParamConstraints& c) {
    c.enum_values = Texts{"5", "10"};
  });
  const auto text4 = WithLimits(Param("s", "string"), [](ParamConstraints& c) {
    c.min_length = 2;
    c.max_length = 4;
  });
  // Integers take an optional sign and leading zeros, and hold up to the int64 maximum. One more,
  // a fraction, an exponent, an underscore or whitespace each fail. Numbers also accept single
  // underscores between digits, hex with a p exponent, a bare leading or trailing point and
  // case-insensitive inf/nan words. Underflow becomes 0, but overflow fails. NaN passes both
  // bounds. Enum checks compare the raw text before conversion, so "05" fails. An unrecognised
  // type such as "Integer" or "string|int" keeps the text. Length limits count characters, not
  // bytes.
  const CoerceCase cases[] = {
      {"int plus sign", Param("n", "int"), "+7", "int:7"},
      {"int leading zeros", Param("n", "integer"), "007", "int:7"},
      {"int negative", Param("n", "int"), "-3", "int:-3"},
      {"int max", Param("n", "int"), "9223372036854775807", "int:9223372036854775807"},
      {"int overflow", Param("n", "int"), "9223372036854775808",
       "invalid value for parameter \"n\": \"9223372036854775808\" is not a valid integer"},
      {"int fraction", Param("n", "int"), "7.0",
       "invalid value for parameter \"n\": \"7.0\" is not a valid integer"},
      {"int exponent", Param("n", "int"), "1e3",
       "invalid value for parameter \"n\": \"1e3\" is not a valid integer"},
      {"int underscore", Param("n", "int"), "1_000",
       "invalid value for parameter \"n\": \"1_000\" is not a valid integer"},
      {"int blank", Param("n", "int"), " 7",
       "invalid value for parameter \"n\": \" 7\" is not a valid integer"},
      {"int sign only", Param("n", "int"), "-",
       "invalid value for parameter \"n\": \"-\" is not a valid integer"},
      {"int at min", intRange, "1", "int:1"},
      {"int at max", intRange, "10", "int:10"},
      {"int below min", intRange, "0", "invalid value for parameter \"n\": 0 is below minimum 1"},
      {"int above max", intRange, "11", "invalid value for parameter \"n\": 11 exceeds maximum 10"},
      {"int min_length ignored",
       WithLimits(Param("n", "int"), [](ParamConstraints& c) { c.min_length = 5; }), "1", "int:1"},

      {"number underscores", Param("x", "number"), "1_000", "double:1000"},
      {"number hex", Param("x", "number"), "0x1p-2", "double:0.25"},
      {"number hex fraction", Param("x", "float"), "-0X1.8P1", "double:-3"},
      {"number leading point", Param("x", "number"), ".5", "double:0.5"},
      {"number trailing point", Param("x", "number"), "5.", "double:5"},
      {"number exponent", Param("x", "number"), "2.5E-5", "double:2.5e-05"},
      {"number underflow", Param("x", "number"), "1e-400", "double:0"},
      {"number overflow", Param("x", "number"), "1e400",
       "invalid value for parameter \"x\": \"1e400\" is not a valid number"},
      {"number hex without exponent", Param("x", "number"), "0x1",
       "invalid value for parameter \"x\": \"0x1\" is not a valid number"},
      {"number double underscore", Param("x", "number"), "1__0",
       "invalid value for parameter \"x\": \"1__0\" is not a valid number"},
      {"number trailing underscore", Param("x", "number"), "1_",
       "invalid value for parameter \"x\": \"1_\" is not a valid number"},
      {"number underscore by point", Param("x", "number"), "1_.5",
       "invalid value for parameter \"x\": \"1_.5\" is not a valid number"},
      {"number bare exponent", Param("x", "number"), "1e",
       "invalid value for parameter \"x\": \"1e\" is not a valid number"},
      {"number blank", Param("x", "number"), "1 ",
       "invalid value for parameter \"x\": \"1 \" is not a valid number"},
      {"number infinity word", Param("x", "number"), "-INFINITY", "double:-Inf"},
      {"number partial infinity", Param("x", "number"), "infin",
       "invalid value for parameter \"x\": \"infin\" is not a valid number"},
      {"number nan", Param("x", "number"), "nAn", "double:NaN"},
      {"number above max", numMax, "1000001",
       "invalid value for parameter \"x\": 1.000001e+06 exceeds maximum 1e+06"},
      {"number at max", numMax, "1e6", "double:1e+06"},
      {"nan passes every range", numRange, "NaN", "double:NaN"},
      {"inf fails max", numRange, "Inf",
       "invalid value for parameter \"x\": +Inf exceeds maximum 10"},
      {"negative inf fails min", numRange, "-inf",
       "invalid value for parameter \"x\": -Inf is below minimum 1"},
      {"inf without max passes", numMin, "+Infinity", "double:+Inf"},
      {"number below min", numMin, "0.5",
       "invalid value for parameter \"x\": 0.5 is below minimum 1"},

      {"enum compares text", intEnum, "05",
       "invalid value for parameter \"d\": \"05\" is not allowed. Allowed values: 5, 10"},
      {"enum match converts", intEnum, "5", "int:5"},
      {"type compared whole", Param("d", "Integer"), "5", "text:5"},
      {"alternatives stay text", Param("d", "string|int"), "5", "text:5"},
      {"bool T", Param("b", "bool"), "T", "bool:true"},
      {"bool False", Param("b", "boolean"), "False", "bool:false"},
      {"bool yes", Param("b", "bool"), "yes",
       "invalid value for parameter \"b\": \"yes\" is not a valid boolean (use true/false)"},

      {"four characters in twelve bytes", text4, "日本語字", "text:日本語字"},
      {"five characters", text4, "abcde",
       "invalid value for parameter \"s\": value too long (max 4 chars)"},
      {"one character", text4, "a",
       "invalid value for parameter \"s\": value too short (min 2 chars)"},
      {"exactly the minimum", text4, "ab", "text:ab"},
  };
  // Each case is run through CoerceValue under the model id "m".
  for (const auto& c : cases) {
    auto value = CoerceValue("m", c.raw, c.param);
    // A success is compared through Describe. A failure is compared through Message(), which holds
    // the message without the hint line that Present adds.
    const std::string got = value ? Describe(*value) : value.error().Message();
    EXPECT_EQ(got, c.expected) << c.label;
  }
}

// An invalid value carries kind kInvalidValue and facts naming the model and the parameter.
// Present adds a hint that points to the spec command for that model id.
TEST(CoerceValue, InvalidValueNamesTheParameterAndTheModel) {
  auto value = CoerceValue("kling_v2_6_i2v", "x", Param("duration", "int"));
  ASSERT_FALSE(value);
  EXPECT_TRUE(value.error().Is(ErrorKind::kInvalidValue));
  ASSERT_NE(value.error().facts(), nullptr);
  EXPECT_EQ(value.error().facts()->model_id, "kling_v2_6_i2v");
  EXPECT_EQ(value.error().facts()->parameter, "duration");
  EXPECT_EQ(clierrors::Present(value.error()).text(),
            "invalid value for parameter \"duration\": \"x\" is not a valid integer\n"
            "  Hint: Run: lumora models spec kling_v2_6_i2v to see allowed values");
}

// arrayOnly declares enum {"x"} and max_length 1, yet a three-element array passes, so these
// constraints are not applied to JSON arrays. Numbers become doubles (1.50 → 1.5), object members
// are sorted, a repeated key keeps its last value and null is accepted. For "string|array", text
// that does not start with '[' after trimming stays text, while text that does start with '[' must
// parse as JSON.
TEST(ValidateAndCoerce, ArrayValues) {
  const auto arrayOnly = WithLimits(Param("a", "array"), [](ParamConstraints& c) {
    c.enum_values = Texts{"x"};
    c.max_length = 1;
  });
  const auto either = Param("a", "string|array");
  // Shared start of every array failure. The rest of the message echoes the raw input unchanged,
  // which the cases list on their own.
  const std::string reason =
      "invalid value for parameter \"a\": expected a JSON array (e.g. '[\"url1\",\"url2\"]' or "
      "'[{\"key\":\"value\"}]'), got: ";
  const CoerceCase cases[] = {
      {"numbers as doubles, members sorted", arrayOnly, R"( [1.50, 2, {"b":1,"a":2}] )",
       R"(json:{"v":[1.5,2,{"a":2,"b":1}]})"},
      {"repeated member keeps the last", arrayOnly, R"([{"a":1,"a":2}])",
       R"(json:{"v":[{"a":2}]})"},
      {"null", arrayOnly, "null", R"(json:{"v":null})"},
      {"comma list", arrayOnly, "a,b", "a,b"},
      {"object", arrayOnly, "{}", "{}"},
      {"two documents", arrayOnly, "[1] [2]", "[1] [2]"},
      {"number out of range", arrayOnly, "[1e400]", "[1e400]"},
      {"alternative keeps text", either, "a,b", "text:a,b"},
      {"alternative bracket reads JSON", either, "[a", "[a"},
      {"alternative trimmed bracket", either, "  [\"u\"]", R"(json:{"v":["u"]})"},
  };
  for (const auto& c : cases) {
    auto params = ValidateAndCoerce("m", FlatParams{{"a", c.raw}}, {c.param});
    std::string got;
    if (!params) {
      const auto& msg = params.error().Message();
      // Stripping the prefix leaves only the echoed input. Any other message is marked
      // "unexpected" so that the mismatch shows in the failure output.
      got = msg.starts_with(reason) ? msg.substr(reason.size()) : "unexpected: " + msg;
    } else {
      got = Describe(params->at("a"));
    }
    EXPECT_EQ(got, c.expected) << c.label;
  }
}

// Dotted keys fill nested objects only through declared children, so "config.unknown" is dropped.
// A bare "camera_control" text is ignored because that object has children. "flat_object" declares
// no children, so its raw text is kept as a string.
TEST(ValidateAndCoerce, ObjectsNestAndIgnoreUndeclaredKeys) {
  ModelParam config = Param("config", "object");
  config.children = {Param("horizontal", "number"), Param("zoom", "int")};
  ModelParam camera = Param("camera_control", "object", true);
  camera.children = {Param("type", "string", true), config};
  const std::vector<ModelParam> spec = {camera, Param("flat_object", "object")};

  auto params = ValidateAndCoerce("m",
                                  {{"camera_control.type", "simple"},
                                   {"camera_control.config.horizontal", "2.5"},
                                   {"camera_control.config.unknown", "x"},
                                   {"camera_control", "ignored"},
                                   {"flat_object", "raw text"}},
                                  spec);
  ASSERT_TRUE(params) << params.error().text();
  EXPECT_EQ(Compact(*params), R"({"camera_control":{"config":{"horizontal":2.5},"type":"simple"},)"
                              R"("flat_object":"raw text"})");
}

// An object that has children cannot be given as one JSON text: when required it counts as
// missing, and when optional it is dropped. A missing child is named alone ("type"). Parameters
// are checked in declared order and the first failure ends the run, so "a" is reported before the
// missing "b". The keys "=v" and "" match nothing.
TEST(ValidateAndCoerce, MissingAndFailingParametersInDeclaredOrder) {
  ModelParam camera = Param("camera_control", "object", true);
  camera.children = {Param("type", "string", true)};
  // Same children, but not required.
  ModelParam optional_camera = camera;
  optional_camera.required = false;

  struct Case {
    const char* label;
    std::vector<ModelParam> spec;
    FlatParams flat;
    const char* expected;  // message, or the written params
  } cases[] = {
      {"required object given whole",
       {camera},
       {{"camera_control", R"({"type":"simple"})"}},
       "missing required parameter: \"camera_control\""},
      {"optional object given whole is dropped",
       {optional_camera},
       {{"camera_control", R"({"type":"simple"})"}},
       "{}"},
      {"missing child named alone",
       {camera},
       {{"camera_control.other", "1"}},
       "missing required parameter: \"type\""},
      {"required array absent",
       {Param("images", "array", true)},
       {},
       "missing required parameter: \"images\""},
      {"required scalar absent",
       {Param("prompt", "string", true)},
       {{"=v", ""}, {"", "v"}},
       "missing required parameter: \"prompt\""},
      {"first declared failure wins",
       {Param("a", "int"), Param("b", "string", true), Param("c", "bool")},
       {{"a", "x"}, {"c", "y"}},
       "invalid value for parameter \"a\": \"x\" is not a valid integer"},
      {"child failure stops before later parameters",
       {camera, Param("later", "string", true)},
       {{"camera_control.other", "1"}},
       "missing required parameter: \"type\""},
      {"empty spec", {}, {{"prompt", "x"}}, "{}"},
  };
  for (const auto& c : cases) {
    auto params = ValidateAndCoerce("m", c.flat, c.spec);
    EXPECT_EQ(params ? Compact(*params) : params.error().Message(), c.expected) << c.label;
  }

  // Missing values use kind kMissingValue, and their hint mentions required parameters rather than
  // allowed values.
  auto missing = ValidateAndCoerce("seedance_2_0", {}, {camera});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::kMissingValue));
  EXPECT_EQ(clierrors::Present(missing.error()).text(),
            "missing required parameter: \"camera_control\"\n"
            "  Hint: Run: lumora models spec seedance_2_0 to see required parameters");
}

TEST(WriteParams, NonFiniteNumbersFailTheDocument) {
  json::Writer writer(false);
  // CoerceValue accepts NaN, but the JSON writer cannot hold it, so Finish fails for the whole
  // document.
  WriteParams(writer, Params{{"x", ParamValue{std::nan("")}}});
  auto text = std::move(writer).Finish();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().text(), "json: unsupported value: NaN");
}

}  // namespace
}  // namespace lumora::generation
