#include "images/response_reader.hpp"

#include <gtest/gtest.h>

namespace lumora::images {
namespace {

std::string Written(const GenerateResponse& response) {
  json::Writer writer(false);
  WriteGenerateResponse(writer, response);
  auto text = std::move(writer).Finish();
  return text ? *text : "writer error: " + text.error().text();
}

TEST(ReadGenerateResponse, ReadsWhatItKnowsAndSkipsTheRest) {
  struct Case {
    const char* body;
    const char* written;
  } cases[] = {
      {R"( {"data":[{"b64_json":"QUJD","url":null,"extra":{"x":["}",{"y":"]"}]}}],
           "unknown":[1,{"a":"\"}"}],"created":-1,"usage":{"n":1.0,"a":[true,null]},
           "output_format":"png"} )",
       R"({"created":-1,"data":[{"b64_json":"QUJD"}],"output_format":"png",)"
       R"("usage":{"a":[true,null],"n":1}})"},
      {R"({"data":[{"revised_prompt":"tab\there \"q\" \\ \/ \u00e9 \ud83d\ude00 \ud800x"}]})",
       R"({"data":[{"revised_prompt":"tab\there \"q\" \\ / é 😀 �x"}]})"},
      {R"({"data":[null,{}],"data":[{"url":"u"}],"size":null,"usage":null})",
       R"({"data":[{"url":"u"}]})"},
      // Bytes that are not UTF-8 read as U+FFFD, in keys, skipped members and
      // values alike; free-form numbers keep -0.
      {"{\"data\":[{\"revised_prompt\":\"caf\xff \xe2\x82\"}],\"x\xff\":\"\xfe\","
       "\"usage\":{\"k\":[-0,1152921504606846976],\"t\":\"\xc3\"}}",
       "{\"data\":[{\"revised_prompt\":\"caf\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd\"}],"
       "\"usage\":{\"k\":[-0,1152921504606847000],\"t\":\"\xef\xbf\xbd\"}}"},
      {"null", R"({"data":[]})"},
      {"{}", R"({"data":[]})"},
  };
  for (const auto& c : cases) {
    auto response = readGenerateResponse(c.body);
    ASSERT_TRUE(response) << c.body << ": " << response.error().text();
    EXPECT_EQ(Written(*response), c.written) << c.body;
  }
}

TEST(ReadGenerateResponse, RejectsMalformedAndMistypedAnswers) {
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {"", "invalid JSON: syntax error at byte 0"},
      {"<html>", "invalid JSON: syntax error at byte 0"},
      {R"({"data":[]} x)", "invalid JSON: syntax error at byte 12"},
      {R"({"data":[{"url":"a)", "invalid JSON: syntax error at byte 18"},
      {"{\"data\":[{\"url\":\"a\nb\"}]}", "invalid JSON: syntax error at byte 18"},
      {R"({"data":[{"url":"\x"}]})", "invalid JSON: syntax error at byte 19"},
      {R"({"unknown":[1,}],"data":[]})", "invalid JSON: syntax error at byte 11"},
      {R"({"created":tru,"data":[]})", "invalid JSON: syntax error at byte 11"},
      {"[1]", "cannot read image response: the answer is array, expected object"},
      {R"({"created":"1"})",
       "cannot read image response: member \"created\" is string, expected integer"},
      {R"({"created":18446744073709551615})",
       "cannot read image response: member \"created\" is number, expected integer"},
      {R"({"data":{}})", "cannot read image response: member \"data\" is object, expected array"},
      {R"({"data":["x"]})",
       "cannot read image response: member \"data\" is string, expected object"},
      {R"({"data":[{"b64_json":false}]})",
       "cannot read image response: member \"b64_json\" is boolean, expected string"},
      {R"({"quality":[]})",
       "cannot read image response: member \"quality\" is array, expected string"},
  };
  for (const auto& c : cases) {
    auto response = readGenerateResponse(c.body);
    ASSERT_FALSE(response) << c.body;
    EXPECT_EQ(response.error().text(), c.error) << c.body;
  }
}

}  // namespace
}  // namespace lumora::images
