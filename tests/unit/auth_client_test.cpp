/*
 * Tests for the auth client against local HTTP servers. RawHttpServer keeps each request's raw
 * bytes, so header order can be checked; FakeServer answers scripted replies per method and path
 * and records parsed requests. Most tests pass the client's error through clierrors::Present and
 * compare the text a user would see. Together they cover how the envelope's own status code, not
 * the HTTP status, decides success, and how network failures and timeouts are reported.
 */
#include "auth/client.hpp"

#include <gtest/gtest.h>

#include "clierrors/clierrors.hpp"
#include "support/env_map.hpp"
#include "support/fake_server.hpp"
#include "support/raw_http_server.hpp"
#include "support/test_session.hpp"

namespace lumora::auth {
namespace {

using testing::EnvMap;
using testing::FakeServer;
using testing::RawHttpServer;
using testing::Reply;
using testing::TestSession;

// Present appends this hint to the 401 and 403 messages.
const char kLoginHint[] = "\n  Hint: Run: lumora auth login";

TEST(AuthClient, SendsTheHeaderSetInOrderWithBearerOnlyWithToken) {
  // The same canned answer serves both requests.
  RawHttpServer server(R"({"status":{"code":200},"data":{"user":{"email":"a@b.c"}}})");
  const std::vector<std::string> common = {
      "Accept: */*",
      "Content-Type: application/json",
      "User-Agent: lumora-cli/v0.0.16",
      "X-Source: cli",
      "X-App-Id: @lumora/cli",
      "X-Version: v0.0.16",
      "X-Plat: cli",
      "X-Device-Type: cli",
      "X-Skip-Nextauth: true",
  };
  // The first request has an empty token and the second a real one, so they differ only in the
  // authorization headers.
  ASSERT_TRUE(Client(TestSession(), server.URL(), "").Me());
  ASSERT_TRUE(Client(TestSession(), server.URL(), "tok-1").Me());

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].starts_with("GET /api/v1/auth/me HTTP/1.1\r\n")) << requests[0];
  // The Host line is dropped because it carries the server's address and port.
  auto withoutHost = [](const std::string& raw) {
    auto lines = RawHttpServer::HeaderLines(raw);
    std::erase_if(lines, [](const std::string& l) { return l.starts_with("Host:"); });
    return lines;
  };
  EXPECT_EQ(withoutHost(requests[0]), common);
  // Both token headers come after the common set, in this order, and are absent when there is no
  // token.
  auto with_token = common;
  with_token.push_back("Authorization: Bearer tok-1");
  with_token.push_back("X-Auth-Priority: auth_token");
  EXPECT_EQ(withoutHost(requests[1]), with_token);
}

TEST(AuthClient, RequestBodiesAreCompactWithKeysInOrder) {
  FakeServer server;
  server.On(
      "POST", "/api/v1/cli/device/code",
      Reply{200, R"({"status":{"code":200},"data":{"device_code":"D","user_code":"U",)"
                 R"("verification_uri":"https://x/v","expires_in":600,"interval":5,"x":[1]}})"});
  // Code 0 counts as success for this POST, just as 200 does for the device code.
  server.On("POST", "/api/v1/cli/token",
            Reply{200, R"({"status":{"code":0},"data":{"status":"authorized","access_token":"A",)"
                       R"("refresh_token":"R","api_key":"K"}})"});
  const Client client(TestSession(), server.URL(), "");

  auto device = client.RequestDeviceCode("lumora-cli", "PUB<&>");
  ASSERT_TRUE(device) << device.error().text();
  EXPECT_EQ(device->device_code, "D");
  EXPECT_EQ(device->user_code, "U");
  EXPECT_EQ(device->verification_uri, "https://x/v");
  EXPECT_EQ(device->expires_in, 600);
  EXPECT_EQ(device->interval, 5);

  // The body keys follow the argument order: device code, timestamp, nonce, proof.
  auto token = client.PollToken("D", "1700000000", "N", "P");
  ASSERT_TRUE(token) << token.error().text();
  EXPECT_EQ(token->status, "authorized");
  EXPECT_EQ(token->access_token, "A");
  EXPECT_EQ(token->refresh_token, "R");
  EXPECT_EQ(token->api_key, "K");

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body,
            R"({"client_id":"lumora-cli","client_public_key":"PUB\u003c\u0026\u003e"})");
  EXPECT_EQ(requests[1].body,
            R"({"device_code":"D","timestamp":"1700000000","nonce":"N","proof":"P"})");
}

struct EnvelopeCase {
  const char* name;
  int http_status;
  std::string body;
  bool ok;
  std::string want;  // the field read on success, the error text on failure
};

// The POST reader, through PollToken.
TEST(AuthClient, PostEnvelopeRules) {
  // For POST, only the body's status.code decides the outcome. 401 and 403 map to login errors.
  // 200 succeeds even without data, while 0 needs a data key, even a null one. Other codes show
  // the message, or nothing. A body without a readable status object gives "unexpected response"
  // followed by the body, where a byte that is not UTF-8 becomes U+FFFD.
  const EnvelopeCase cases[] = {
      {"401 in a 200 answer", 200, R"({"status":{"code":401,"message":"x"}})", false,
       std::string("session expired") + kLoginHint},
      {"403", 200, R"({"status":{"code":403}})", false, std::string("invalid token") + kLoginHint},
      {"200 in a 500 answer", 500, R"({"status":{"code":200},"data":{"access_token":"A"}})", true,
       "A"},
      {"HTML page", 502, "<html>Bad gateway</html>", false,
       "unexpected response: <html>Bad gateway</html>"},
      {"bytes that are not UTF-8", 502, "<html>\xff</html>", false,
       "unexpected response: <html>\xef\xbf\xbd</html>"},
      {"empty body", 200, "", false, "unexpected response: "},
      {"code 0 without data", 200, R"({"status":{"code":0}})", false,
       R"(unexpected response: {"status":{"code":0}})"},
      {"no envelope at all", 200, "{}", false, "unexpected response: {}"},
      {"code 0 with null data", 200, R"({"status":{"code":0},"data":null})", true, ""},
      {"code 200 without data", 200, R"({"status":{"code":200}})", true, ""},
      {"other code", 200, R"({"status":{"code":429,"message":"slow down"}})", false, "slow down"},
      {"other code without message", 200, R"({"status":{"code":500}})", false, ""},
      {"status of wrong type", 200, R"({"status":"ok","data":{}})", false,
       R"(unexpected response: {"status":"ok","data":{}})"},
      {"payload of wrong type", 200, R"({"status":{"code":200},"data":{"access_token":7}})", false,
       R"(json: cannot read number into "access_token" (want string))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per case keeps each case's routes and recorded requests apart.
    FakeServer server;
    server.On("POST", "/api/v1/cli/token", Reply{c.http_status, c.body});
    auto answer = Client(TestSession(), server.URL(), "").PollToken("D", "1", "N", "P");
    if (c.ok) {
      ASSERT_TRUE(answer) << answer.error().text();
      EXPECT_EQ(answer->access_token, c.want);
    } else {
      ASSERT_FALSE(answer);
      // The commands present the client's failures; the texts are what the user sees.
      EXPECT_EQ(clierrors::Present(answer.error()).text(), c.want);
    }
  }
}

// The GET reader, through Me.
TEST(AuthClient, GetEnvelopeRules) {
  // The GET reader is looser. A body whose status is not an object, or one with code 0 and no
  // data, is decoded whole as the record. A missing or null user, or null data, is its own error
  // rather than an empty result.
  const EnvelopeCase cases[] = {
      {"bare record", 200, R"({"user":{"email":"e@x","account":"acc","name":"N","id":"u1"}})", true,
       "e@x"},
      {"envelope", 200, R"({"status":{"code":200},"data":{"user":{"email":"f@x"}}})", true, "f@x"},
      {"200 envelope in a 500 answer", 500,
       R"({"status":{"code":0},"data":{"user":{"email":"g"}}})", true, "g"},
      {"code 0 without data decodes the whole body", 200,
       R"({"status":{"code":0},"user":{"email":"h"}})", true, "h"},
      {"no envelope: the body is the record", 200, R"({"status":"weird","user":{"email":"i"}})",
       true, "i"},
      {"401", 200, R"({"status":{"code":401}})", false,
       std::string("session expired") + kLoginHint},
      {"403", 200, R"({"status":{"code":403}})", false, std::string("invalid token") + kLoginHint},
      {"other code", 200, R"({"status":{"code":500,"message":"down"}})", false, "down"},
      {"no user", 200, R"({"status":{"code":200},"data":{}})", false, "user not found in response"},
      {"null user", 200, R"({"data":{"user":null}})", false, "user not found in response"},
      {"null data", 200, R"({"status":{"code":200},"data":null})", false,
       "user not found in response"},
      {"user of wrong type", 200, R"({"data":{"user":"me"}})", false,
       R"(json: cannot read string into "user" (want object))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    server.On("GET", "/api/v1/auth/me", Reply{c.http_status, c.body});
    auto me = Client(TestSession(), server.URL(), "t").Me();
    if (c.ok) {
      ASSERT_TRUE(me) << me.error().text();
      EXPECT_EQ(me->email, c.want);
    } else {
      ASSERT_FALSE(me);
      EXPECT_EQ(clierrors::Present(me.error()).text(), c.want);
    }
  }
}

TEST(AuthClient, MeReadsEveryField) {
  FakeServer server;
  // Unknown fields such as extra are skipped.
  server.On("GET", "/api/v1/auth/me",
            Reply{200, R"({"data":{"user":{"id":"u1","email":"e","account":"a","name":"n",)"
                       R"("role":"r","extra":{"x":1}}}})"});
  auto me = Client(TestSession(), server.URL(), "t").Me();
  ASSERT_TRUE(me) << me.error().text();
  EXPECT_EQ(me->user_id, "u1");
  EXPECT_EQ(me->email, "e");
  EXPECT_EQ(me->account, "a");
  EXPECT_EQ(me->name, "n");
  EXPECT_EQ(me->role, "r");
}

TEST(AuthClient, GetOfNonJsonReportsTheDecoderError) {
  FakeServer server;
  // The reply is served as text/html. The decoder's own message comes back, and the error is not a
  // CLI error.
  server.On("GET", "/api/v1/auth/me", Reply{200, "<html>", "text/html"});
  auto me = Client(TestSession(), server.URL(), "t").Me();
  ASSERT_FALSE(me);
  EXPECT_TRUE(me.error().text().starts_with("invalid JSON: ")) << me.error().text();
  EXPECT_FALSE(me.error().IsCLIError());
}

TEST(AuthClient, IntegerFieldsRejectOtherTypes) {
  // A quoted number, a fraction, a boolean and the largest unsigned 64-bit value are each refused
  // for an integer field.
  for (const char* value : {"\"600\"", "1.5", "true", "18446744073709551615"}) {
    SCOPED_TRACE(value);
    FakeServer server;
    server.On(
        "POST", "/api/v1/cli/device/code",
        Reply{200, std::string(R"({"status":{"code":200},"data":{"expires_in":)") + value + "}}"});
    EXPECT_FALSE(Client(TestSession(), server.URL(), "").RequestDeviceCode("c", "k"));
  }
}

TEST(AuthClient, RefusedConnectionIsANetworkError) {
  std::string url;
  {
    FakeServer gone;
    url = gone.URL();
  }
  auto me = Client(TestSession(), url, "t").Me();
  ASSERT_FALSE(me);
  EXPECT_TRUE(me.error().Is(ErrorKind::kNetwork));
  ASSERT_NE(me.error().facts(), nullptr);
  EXPECT_EQ(me.error().facts()->subject, Facts::Subject::kRequest);
  const Error shown = clierrors::Present(me.error());
  EXPECT_TRUE(shown.IsCLIError());
  // The message names the method and the full URL as Get "URL": followed by the system's reason.
  EXPECT_TRUE(shown.Message().starts_with("network error: Get \"" + url + "/api/v1/auth/me\": "))
      << shown.text();
  EXPECT_EQ(shown.Hint(),
            "Check your network connection and that the Lumora API is reachable");
}

TEST(AuthClient, SlowServerIsATimeout) {
  FakeServer server;
  Reply slow{200, R"({"status":{"code":200},"data":{}})"};
  slow.delay_ms = 1500;
  server.On("POST", "/api/v1/cli/token", slow);
  // The fourth argument, 200, is a limit that the 1500 ms delay exceeds, so the call ends in a
  // timeout rather than an answer.
  auto answer = Client(TestSession(), server.URL(), "", 200).PollToken("D", "1", "N", "P");
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().IsTimeout());
  const Error shown = clierrors::Present(answer.error());
  EXPECT_TRUE(shown.Message().starts_with("request timed out: Post \"" + server.URL() +
                                          "/api/v1/cli/token\": "))
      << shown.text();
  EXPECT_EQ(shown.Hint(), "Check your network connection or try again");
}

TEST(AuthClient, BaseURLFromEnvironmentIsUsedVerbatim) {
  FakeServer server;
  // The trailing slash in LUMORA_BASE_URL is kept, so the path starts with two slashes and the
  // route must be registered with both.
  server.On("GET", "//api/v1/auth/me", Reply{200, R"({"data":{"user":{"email":"e"}}})"});
  EnvMap env;
  env.Set("LUMORA_BASE_URL", server.URL() + "/");
  auto me = NewClient(TestSession(), env, "tok").Me();
  ASSERT_TRUE(me) << me.error().text();
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "//api/v1/auth/me");
  // NewClient puts its token argument into the Bearer header.
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer tok");
}

}  // namespace
}  // namespace lumora::auth
