#include "platform/url.hpp"

#include <gtest/gtest.h>

namespace lumora::url {
namespace {

TEST(UrlEscape, PathSegmentAndQueryForms) {
  EXPECT_EQ(PathEscape("a b/c?d#e%"), "a%20b%2Fc%3Fd%23e%25");
  EXPECT_EQ(PathEscape("task-1_x.y~$&+:=@"), "task-1_x.y~$&+:=@");
  EXPECT_EQ(QueryEscape("red panda&x=1+%"), "red+panda%26x%3D1%2B%25");
  EXPECT_EQ(QueryComponentEscape("red panda&#+%"), "red%20panda%26%23%2B%25");
}

TEST(UrlQuery, EncodeSortsKeysAndRoundTrips) {
  Values v = ParseQuery("b=2&a=1&code=old&code=older&sp=x+y");
  v["code"] = {"XY"};
  EXPECT_EQ(Encode(v), "a=1&b=2&code=XY&sp=x+y");
  EXPECT_EQ(Encode({}), "");
  EXPECT_EQ(*QueryUnescape("a%20b+c"), "a b c");
  EXPECT_EQ(*QueryUnescape("a%2fb%3d%C3%a9"), "a/b=é");
  EXPECT_FALSE(QueryUnescape("%zz").has_value());
  EXPECT_FALSE(QueryUnescape("%4").has_value());
}

TEST(UrlParse, RoundTripsAndParts) {
  const std::string texts[] = {
      "https://api.lumora.cloud/model/v1/generation/kirin_x?x=1",
      "http://127.0.0.1:8080/p/?a=b#frag",
      "https://user:pw@host/x",
      "https://host",
      "http://[::1]:80/a%20b",
      "http://h/a%2fb%c3%a9?q=%3d",
  };
  for (const auto& t : texts) {
    auto u = Parse(t);
    ASSERT_TRUE(u.has_value()) << t;
    EXPECT_EQ(u->String(), t);
  }
  auto u = Parse("HTTPS://Host.Example:8443/a/b?q=1#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "Host.Example:8443");
  EXPECT_EQ(u->path, "/a/b");
  EXPECT_EQ(u->raw_query, "q=1");
  EXPECT_EQ(u->fragment, "f");

  auto rel = Parse("no-scheme/path");
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->scheme, "");
  EXPECT_EQ(rel->host, "");
}

TEST(UrlParse, RejectsMalformed) {
  for (const char* bad : {":nope", "http://h/%zz", "http://[::1/x", "http://h/\x01"}) {
    EXPECT_FALSE(Parse(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace lumora::url
