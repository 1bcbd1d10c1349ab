/*
 * Checks the jq wrapper. Program::Compile turns an expression into a program or returns the
 * library's error text. Run feeds one JSON document through the program and calls back once per
 * result with its printed text and whether it was a string. The tests pin the printed forms,
 * compile and runtime messages, writing of very deep results, and that one compiled program keeps
 * working after a failed input.
 */
#include "platform/jq.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumora::jq {
namespace {

// The results as printed: strings as they are, the rest as compact JSON.
Result<std::vector<std::string>> results(const std::string& expression, const std::string& json) {
  // Compile and run failures come back through the same Result, so tests compare either message
  // the same way.
  auto program = Program::Compile(expression);
  if (!program) return Fail(program.error());
  std::vector<std::string> out;
  Status ran = program->Run(json, [&out](const Output& result) {
    // Strings get an "s:" tag so the string "1" and the number 1 stay distinguishable; the first
    // case shows null prints as empty text.
    out.push_back(result.is_string ? "s:" + result.text : result.text);
  });
  if (!ran) return Fail(ran.error());
  return out;
}

using Lines = std::vector<std::string>;

TEST(Jq, ResultsInTheFormsTheyArePrintedIn) {
  struct Case {
    const char* expression;
    const char* json;
    Lines out;
  } const cases[] = {
      {".[]", R"(["a", 1, null, true, {"b": [2, "c"]}])",
       {"s:a", "1", "", "true", R"({"b":[2,"c"]})"}},
      // Members keep their order; the program's writer escapes the text.
      {".", R"({"z": 1, "a": "<&>\u2028"})", {R"({"z":1,"a":"\u003c\u0026\u003e\u2028"})"}},
      {".s", R"({"s": "tab\tnew\nline"})", {"s:tab\tnew\nline"}},
      // Numbers are doubles: past 2^53 the last digits go.
      {".", "9007199254740993", {"9007199254740992"}},
      {". / 3", "1", {"0.3333333333333333"}},
      {"1e21, 1e-7, -0", "null", {"1e+21", "1e-7", "-0"}},
      // What JSON cannot hold: as the library itself prints it.
      {"nan, infinite, -infinite", "null",
       {"null", "1.7976931348623157e+308", "-1.7976931348623157e+308"}},
      {"empty", "{}", {}},
      {"halt", "1", {}},
  };
  for (const auto& c : cases) {
    auto out = results(c.expression, c.json);
    ASSERT_TRUE(out) << c.expression << ": " << out.error().text();
    EXPECT_EQ(*out, c.out) << c.expression;
  }
}

TEST(Jq, DeepResultsAreWrittenWithoutRecursion) {
  // The reduce wraps 0 in 200000 arrays, so the single result is 200000 opening brackets, 0, then
  // 200000 closing ones.
  auto out = results("reduce range(200000) as $i (0; [.])", "null");
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ(out->front(), std::string(200000, '[') + "0" + std::string(200000, ']'));
}

TEST(Jq, CompileErrorsAreTheLibrarysFirstLines) {
  const std::pair<const char*, const char*> cases[] = {
      {".[", "syntax error, unexpected $end (Unix shell quoting issues?) at <top-level>, line 1"},
      {"nosuch(1)", "nosuch/1 is not defined at <top-level>, line 1"},
      {"if . then 1 end",
       "syntax error, unexpected end (Unix shell quoting issues?) at <top-level>, line 1; "
       "Possibly unterminated 'if' statement at <top-level>, line 1"},
      // Without a search path set, the library aborts the process here.
      {"import \"nosuch\" as m; .", "module not found: nosuch"},
  };
  for (const auto& [expression, message] : cases) {
    // Each bad expression must fail at Compile itself, not at Run, with the library's message
    // verbatim.
    auto program = Program::Compile(expression);
    ASSERT_FALSE(program) << expression;
    EXPECT_EQ(program.error().text(), message);
  }
}

TEST(Jq, FailuresOnTheInput) {
  const std::pair<const char*, const char*> cases[] = {
      {".a.b", "Cannot index number with string \"b\""},
      {"error({\"a\": 1})", R"({"a":1})"},
      {"\"bye\" | halt_error", "stopped by halt_error: bye"},
  };
  for (const auto& [expression, message] : cases) {
    auto out = results(expression, R"({"a": 1})");
    ASSERT_FALSE(out) << expression;
    EXPECT_EQ(out.error().text(), message);
  }
  // Input that is not JSON fails in Run with a fixed prefix ahead of the parser's own message.
  auto out = results(".", "[1,");
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().text().starts_with("cannot read the JSON: ")) << out.error().text();
}

// A program runs over one document after another, as batch does.
TEST(Jq, AProgramRunsAgainAfterAFailure) {
  auto program = Program::Compile(".a");
  ASSERT_TRUE(program);
  std::vector<std::string> out;
  auto collect = [&out](const Output& result) { out.push_back(result.text); };
  EXPECT_TRUE(program->Run(R"({"a": 1})", collect));
  // Indexing an array with .a fails and emits nothing; the next run still yields 2, so the failure
  // leaves the program reusable.
  EXPECT_FALSE(program->Run("[]", collect));
  EXPECT_TRUE(program->Run(R"({"a": 2})", collect));
  EXPECT_EQ(out, (Lines{"1", "2"}));
}

}  // namespace
}  // namespace lumora::jq
