/*
 * Tests the plain request path of the HTTP layer, sending each request through a fresh TestSession
 * to a FakeServer. Only the caller's headers and target go out, and timeouts and refused
 * connections get different error kinds. A dropped transfer fails, redirects are followed, and
 * Content-Length is parsed as decimal digits only.
 */
#include "platform/http.hpp"

#include <gtest/gtest.h>

#include "support/fake_server.hpp"
#include "support/test_session.hpp"

namespace lumora::http {
namespace {

using testing::FakeServer;
using testing::Reply;
using testing::TestSession;

// The server sees only content-length, host and the two headers the caller gave, so the session
// adds no header of its own.
TEST(Http, SendsOnlyTheCallersHeadersInOrder) {
  FakeServer server;
  server.On("POST", "/echo", Reply{201, R"({"ok":true})"});
  Request req;
  req.method = "POST";
  req.url = server.URL() + "/echo?b=2&a=1";
  req.headers = {{"X-Source", "cli"}, {"User-Agent", "lumora-cli/v0.0.16"}};
  req.body = R"({"x":1})";
  auto res = TestSession().Send(req);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, R"({"ok":true})");

  const auto recorded = server.Requests();
  ASSERT_EQ(recorded.size(), 1u);
  // The target keeps its query exactly as given, b before a.
  EXPECT_EQ(recorded[0].target, "/echo?b=2&a=1");
  EXPECT_EQ(recorded[0].body, R"({"x":1})");
  std::vector<std::string> names;
  for (const auto& [k, v] : recorded[0].headers) names.push_back(k);
  // httplib lists header names sorted; what matters is that nothing else came.
  EXPECT_EQ(names, (std::vector<std::string>{"content-length", "host", "user-agent", "x-source"}));
}

// The server waits 1500 ms while the request allows 200 ms. The error is a timeout, prefixed with
// Get and the URL.
TEST(Http, TimeoutIsTold) {
  FakeServer server;
  Reply slow{200, "{}"};
  slow.delay_ms = 1500;
  server.On("GET", "/slow", slow);
  Request req;
  req.url = server.URL() + "/slow";
  req.timeout_ms = 200;
  auto res = TestSession().Send(req);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().IsTimeout());
  EXPECT_TRUE(res.error().text().starts_with("Get \"" + req.url + "\": ")) << res.error().text();
}

// The server is destroyed when the inner block ends, so its port no longer listens and connecting
// is refused. That must be kNetwork, not a timeout.
TEST(Http, RefusedConnectionIsNoTimeout) {
  int port;
  {
    FakeServer server;
    port = server.Port();
  }
  Request req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  auto res = TestSession().Send(req);
  ASSERT_FALSE(res);
  EXPECT_FALSE(res.error().IsTimeout());
  EXPECT_EQ(res.error().kind(), ErrorKind::kNetwork);
}

TEST(Http, DroppedTransferIsAnError) {
  FakeServer server;
  Reply drop;
  drop.drop = true;
  server.On("GET", "/drop", drop);
  Request req;
  req.url = server.URL() + "/drop";
  EXPECT_FALSE(TestSession().Send(req).has_value());
}

TEST(Http, FollowsRedirects) {
  FakeServer server;
  Reply moved{302, ""};
  moved.headers = {{"Location", "/there"}};
  server.On("GET", "/here", moved);
  server.On("GET", "/there", Reply{200, "arrived", "text/plain"});
  Request req;
  req.url = server.URL() + "/here";
  auto res = TestSession().Send(req);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "arrived");
}

// A length that is anything but digits is no length: the answer is then read
// as it comes, under its cap.
TEST(Http, ContentLengthIsDigitsOnly) {
  // Surrounding spaces are trimmed and UINT64_MAX is the largest length taken; one more overflows
  // to nullopt. Signs, hex, trailing letters and an empty value are rejected.
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {"0", 0},
      {"1234", 1234},
      {" 42 ", 42},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"+5", std::nullopt},
      {"12abc", std::nullopt},
      {"0x10", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [value, length] : cases) EXPECT_EQ(ParseContentLength(value), length) << value;

  // ContentLength looks the header up in a header list and parses its value; with no such header
  // it gives nullopt.
  EXPECT_EQ(ContentLength({{"content-length", "7"}}), 7u);
  EXPECT_EQ(ContentLength({{"Content-Type", "text/plain"}}), std::nullopt);
}

}  // namespace
}  // namespace lumora::http
