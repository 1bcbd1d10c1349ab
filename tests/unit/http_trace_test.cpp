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

// The credentials in use are masked wherever a body holds them: in text that
// is no JSON, inside longer strings, as strings equal to one once escapes are
// decoded, and past the cut. Any string under a credential's name is masked
// at any depth; numbers stay readable. Short credentials are left alone.
TEST(HttpTrace, BodiesMaskTheCredentialsInUse) {
  mask::Secrets secrets;
  secrets.Add("SECRET-KEY-123");
  secrets.Add("SECRET-KEY-123-LONGER");
  secrets.Add("short");
  const struct {
    std::string body;
    std::string shown;
  } cases[] = {
      {"invalid key SECRET-KEY-123 for this account", "invalid key [masked] for this account"},
      {R"({"message":"key SECRET-KEY-123-LONGER refused"})", R"({"message":"key [masked] refused"})"},
      {R"({"list":["a","SECRET-KEY-123"]})", R"({"list":["a","[masked]"]})"},
      {R"({"echo":"SECRET-KEY-123","other":"SECRET\/KEY"})",
       R"({"echo":"[masked]","other":"SECRET\/KEY"})"},
      {R"({"api_keys":["a","b"],"n":"c"})", R"({"api_keys":["[masked]","[masked]"],"n":"c"})"},
      {R"({"credentials":{"user":"u","more":[{"v":"p"}]},"after":"shown"})",
       R"({"credentials":{"user":"[masked]","more":[{"v":"[masked]"}]},"after":"shown"})"},
      {R"({"Authorization":"Bearer x","max_tokens":1024,"passphrase":"p"})",
       R"({"Authorization":"[masked]","max_tokens":1024,"passphrase":"[masked]"})"},
      {R"({"word":"short"})", R"({"word":"short"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(TraceBody(c.body, &secrets), c.shown) << c.body;

  // A credential that straddles the cut shows no part of itself.
  const std::string prompt(kTraceBodyBytes - 16, '.');
  const std::string straddling = R"({"prompt":")" + prompt + R"( SECRET-KEY-123 "})";
  EXPECT_EQ(TraceBody(straddling, &secrets).find("SECR"), std::string::npos);
  EXPECT_NE(TraceBody(straddling).find("SECR"), std::string::npos);
}

}  // namespace
}  // namespace lumora::http
