// The service core: base URLs, header sets, echoed bodies, error details and
// the answer envelope.

#include "service/service.hpp"

#include <gtest/gtest.h>

#include "buildinfo/buildinfo.hpp"
#include "support/env_map.hpp"

namespace lumora::service {
namespace {

using testing::EnvMap;

TEST(Service, BaseURLFromVariableOrBuiltIn) {
  struct Case {
    Id id;
    const char* variable;
    std::optional<std::string> value;
    std::string want;
  } const cases[] = {
      {Id::kModels, "LUMORA_MODELS_URL", "http://m.test//", "http://m.test"},
      {Id::kModels, "LUMORA_MODELS_URL", "", buildinfo::ModelsBaseURL()},
      {Id::kGeneration, "LUMORA_GENERATION_URL", "http://g.test/v1/", "http://g.test/v1"},
      {Id::kCatalogue, "LUMORA_VENTARO_URL", "http://c.test/api/", "http://c.test/api"},
      // The account API's base is used verbatim.
      {Id::kAccount, "LUMORA_BASE_URL", "http://a.test/", "http://a.test/"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh EnvMap, so a variable set for one case cannot reach the next.
    EnvMap env;
    if (c.value) env.Set(c.variable, *c.value);
    EXPECT_EQ(BaseURL(c.id, env), c.want) << c.variable << "=" << c.value.value_or("(unset)");
  }
}

TEST(Service, EchoedBodiesAreShortAndPrintable) {
  const std::string long_ascii(300, 'a');
  // "é" is two bytes; placed so that the 200-byte limit falls inside it.
  const std::string straddling = std::string(199, 'b') + "\xc3\xa9" + std::string(50, 'c');
  // Tab and newline pass through, and other control bytes become \xNN or a C letter. Invalid bytes
  // become U+FFFD and C1 characters \xNN. Bodies over 200 bytes are cut and report their full
  // size. A cut that would split a character backs off to its start, so 199 bytes are kept and 251
  // are reported.
  struct Case {
    std::string body, want;
  } const cases[] = {
      {"<html>Bad Gateway</html>\n", "<html>Bad Gateway</html>\n"},
      {"tab\tand\nnewline stay", "tab\tand\nnewline stay"},
      {"\x1b]52;c;SGVsbG8=\x07 \x1b[2J\r\b", "\\x1b]52;c;SGVsbG8=\\a \\x1b[2J\\r\\b"},
      {"bad \xff byte, C1 \xc2\x9b", "bad \uFFFD byte, C1 \\x9b"},
      {long_ascii, std::string(200, 'a') + "... [cut, 300 bytes in all]"},
      {straddling, std::string(199, 'b') + "... [cut, 251 bytes in all]"},
  };
  for (const auto& c : cases) EXPECT_EQ(EchoBody(c.body), c.want) << c.body;
}

TEST(Service, StatusErrorPrefersTheServicesExplanation) {
  // The first listed member that is a non-empty string explains the error. With trim, surrounding
  // spaces are removed first, so " " is skipped and " gone " gives "gone"; without trim, " no key
  // " stays as it is. With no explanation, the body is echoed through EchoBody. The status chooses
  // the kind: 401 unauthorized, 404 not found, 413 too large, anything else other.
  struct Case {
    int status;
    std::string body;
    std::initializer_list<const char*> members;
    bool trim;
    std::string want;
    ErrorKind kind;
  } const cases[] = {
      {500,
       R"({"message":"","error":"boom"})",
       {"message", "error"},
       false,
       "HTTP 500: boom",
       ErrorKind::kOther},
      {401,
       R"({"message":" no key "})",
       {"message", "error"},
       false,
       "HTTP 401:  no key ",
       ErrorKind::kUnauthorized},
      {404,
       R"({"message":" ","code":" gone "})",
       {"message", "error", "code"},
       true,
       "HTTP 404: gone",
       ErrorKind::kNotFound},
      // A member of another type makes the body count as unexplained.
      {502,
       R"({"message":7,"error":"x"})",
       {"message", "error"},
       false,
       R"(HTTP 502: {"message":7,"error":"x"})",
       ErrorKind::kOther},
      {413,
       std::string(250, 'z'),
       {"message"},
       false,
       "HTTP 413: " + std::string(200, 'z') + "... [cut, 250 bytes in all]",
       ErrorKind::kTooLarge},
  };
  for (const auto& c : cases) {
    http::Response response;
    response.status = c.status;
    response.body = c.body;
    const Error error = StatusError(response, c.members, c.trim);
    EXPECT_EQ(error.text(), c.want);
    EXPECT_EQ(error.kind(), c.kind) << c.want;
  }
}

TEST(Service, EnvelopeShapes) {
  // A status that is an object, null or absent is accepted, as is a document that is null;
  // has_data is true whenever a data member is present, even null. A non-object document, a status
  // or message of the wrong type, or a code that is a string, a fraction or beyond the 64-bit
  // signed range fails.
  struct Case {
    const char* body;
    bool ok;
    std::int64_t code;
    bool has_data;
  } const cases[] = {
      {R"({"status":{"code":401,"message":"m"}})", true, 401, false},
      {R"({"status":null,"data":null})", true, 0, true},
      {"null", true, 0, false},
      {"[1]", false, 0, false},
      {R"({"status":"ok"})", false, 0, false},
      {R"({"status":{"code":"0"}})", false, 0, false},
      {R"({"status":{"code":1.5}})", false, 0, false},
      {R"({"status":{"code":18446744073709551615}})", false, 0, false},
      {R"({"status":{"message":3}})", false, 0, false},
  };
  for (const auto& c : cases) {
    const auto doc = nlohmann::json::parse(c.body);
    const auto envelope = ReadEnvelope(doc);
    ASSERT_EQ(envelope.has_value(), c.ok) << c.body;
    // A failed read must be a protocol error, and its code and data flags are not checked.
    if (!envelope) {
      EXPECT_EQ(envelope.error().kind(), ErrorKind::kProtocol);
      continue;
    }
    EXPECT_EQ(envelope->code, c.code) << c.body;
    EXPECT_EQ(envelope->has_data, c.has_data) << c.body;
  }
}

}  // namespace
}  // namespace lumora::service
