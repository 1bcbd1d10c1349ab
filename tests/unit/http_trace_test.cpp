// What the request trace shows of LUMORA_DEBUG and of bodies.

#include "platform/http_trace.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lumora::http {
namespace {

TEST(HttpTrace, DebugSettingTurnsOnWithOneTrueOrApiAndNamesUnknownValues) {
  const struct {
    const char* value;
    bool trace;
    const char* unknown;
  } cases[] = {
      {"api", true, ""},       {"1", true, ""},       {"true", true, ""},    {"TRUE", true, ""},
      {"x, api", true, "x"},   {"", false, ""},       {"0", false, ""},      {"false", false, ""},
      {"apis", false, "apis"}, {"yes", false, "yes"}, {" api , ", true, ""},
  };
  for (const auto& c : cases) {
    const DebugSetting setting = ParseDebugSetting(c.value);
    EXPECT_EQ(setting.trace, c.trace) << c.value;
    EXPECT_EQ(setting.unknown, c.unknown) << c.value;
  }
}

TEST(HttpTrace, BodiesHideCredentialsAndPicturesAndAreCut) {
  const std::string picture(4000, 'A');
  const struct {
    std::string body;
    std::string shown;
  } cases[] = {
      {R"({"api_key":"sk-abcdef","name":"x"})", R"({"api_key":"[masked]","name":"x"})"},
      {R"({"access_token" : "a.b.c", "refresh_token":"r-1","token":"t","n":1})",
       R"({"access_token" : "[masked]", "refresh_token":"[masked]","token":"[masked]","n":1})"},
      {R"({"data":{"auth_token":"x\"y","keep":"token"}})",
       R"({"data":{"auth_token":"[masked]","keep":"token"}})"},
      {R"({"data":[{"b64_json":")" + picture + R"("}]})",
       R"({"data":[{"b64_json":"[base64, 4000 bytes]"}]})"},
      {R"({"image":"data:image/png;base64,)" + picture + R"("})",
       R"({"image":"[base64, 4022 bytes]"})"},
      {"plain text answer", "plain text answer"},
      {std::string("\x89PNG\r\n\x1a\n\0\0", 10), "[binary, 10 bytes]"},
  };
  for (const auto& c : cases) EXPECT_EQ(TraceBody(c.body), c.shown) << c.body;

  const std::string long_text = R"({"prompt":")" + std::string(5000, '.') + R"(","api_key":"k"})";
  const std::string shown = TraceBody(long_text);
  EXPECT_EQ(shown.size(), kTraceBodyBytes + std::string("... [cut, 5027 bytes in all]").size());
  EXPECT_TRUE(shown.ends_with("... [cut, 5027 bytes in all]")) << shown;
}

}  // namespace
}  // namespace lumora::http
