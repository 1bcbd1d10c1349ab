/*
 * Tests URL escaping, query values and URL parsing. The escape functions prepare text for a path,
 * a single path segment or a query. ParseQuery and Encode convert between query text and Values.
 * Parse splits a URL into scheme, userinfo, host, path, query and fragment, and String writes it
 * back. Parse decodes the escapes in userinfo and host, and String re-escapes each part by that
 * part's rules, so well-formed URLs round-trip and others come back in one form. Malformed
 * escapes, hosts, ports and control bytes make Parse return no value.
 */
#include "platform/url.hpp"

#include <gtest/gtest.h>

namespace lumora::url {
namespace {

TEST(UrlEscape, PathSegmentAndQueryForms) {
  // Space, '/', '?', '#' and '%' are escaped in a path, while the sub-delimiters, ':' and '@'
  // stay.
  EXPECT_EQ(PathEscape("a b/c?d#e%"), "a%20b%2Fc%3Fd%23e%25");
  EXPECT_EQ(PathEscape("task-1_x.y~$&+:=@"), "task-1_x.y~$&+:=@");
  // Only whole dot segments differ from PathEscape.
  const std::pair<const char*, const char*> segments[] = {
      {".", "%2E"}, {"..", "%2E%2E"}, {"...", "..."}, {".a", ".a"}, {"a/..", "a%2F.."}, {"", ""}};
  for (const auto& [text, escaped] : segments) EXPECT_EQ(PathSegment(text), escaped) << text;
  // QueryEscape writes a space as '+', QueryComponentEscape as %20, and both escape '&', '+', '%'
  // and the other delimiters shown.
  EXPECT_EQ(QueryEscape("red panda&x=1+%"), "red+panda%26x%3D1%2B%25");
  EXPECT_EQ(QueryComponentEscape("red panda&#+%"), "red%20panda%26%23%2B%25");
}

TEST(UrlQuery, EncodeSortsKeysAndRoundTrips) {
  // A repeated key keeps all its values, and assigning replaces them. Encode sorts the keys and
  // writes a space as '+'.
  Values v = ParseQuery("b=2&a=1&code=old&code=older&sp=x+y");
  v["code"] = {"XY"};
  EXPECT_EQ(Encode(v), "a=1&b=2&code=XY&sp=x+y");
  EXPECT_EQ(Encode({}), "");
  // Unescaping takes '+' as a space and hex digits in either case, and fails on a non-hex or
  // truncated escape.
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
  // The scheme is lower-cased, and the host keeps its case and its port. Query and fragment are
  // held without their leading '?' and '#'.
  auto u = Parse("HTTPS://Host.Example:8443/a/b?q=1#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "Host.Example:8443");
  EXPECT_EQ(u->path, "/a/b");
  EXPECT_EQ(u->raw_query, "q=1");
  EXPECT_EQ(u->fragment, "f");

  // Text without a scheme parses as a relative reference with empty scheme and host.
  auto rel = Parse("no-scheme/path");
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->scheme, "");
  EXPECT_EQ(rel->host, "");
}

TEST(UrlParse, RejectsMalformed) {
  // Refused inputs include a bad escape in any part, an unclosed IPv6 bracket, a control byte, and
  // a colon in the first segment of a relative path. So are escaped ASCII in the host, a
  // non-numeric port, a space or brace in host or userinfo, and raw non-ASCII in userinfo.
  for (const char* bad : {
           ":nope",
           "http://h/%zz",
           "http://[::1/x",
           "http://h/\x01",
           "1a:b",           // colon in the first segment of a relative path
           "http://h/#%zz",  // bad escape in the fragment
           "http://%41/",
           "http://h%2e/",  // an escaped ASCII byte in the host
           "http://h:port/",
           "http://h:80a/",
           "http://[::1]x/",  // ports that are no number
           "http://a b/",
           "http://h{/",
           "http://u{@h/",
           "http://\xc3\xa9@h/",  // host, userinfo
           "http://h/%",
           "http://u%zz@h/",
       }) {
    EXPECT_FALSE(Parse(bad).has_value()) << bad;
  }
}

// Written again, a URL gets the escaping of each of its parts.
TEST(UrlParse, SerialisesEachPartEscaped) {
  // Raw spaces and control bytes are escaped, and escapes already present in path and fragment are
  // kept as written. An extra '@' in userinfo becomes %40, and non-ASCII in path or host becomes
  // upper-case %XX. Opaque URLs stay untouched. An empty '?' is kept, but an empty '#' is dropped.
  const std::pair<const char*, const char*> cases[] = {
      {"http://h/#a\x01"
       "b",
       "http://h/#a%01b"},  // control bytes allowed after "#"
      {"http://h/#a b", "http://h/#a%20b"},
      {"http://h/#a%2Fb!", "http://h/#a%2Fb!"},
      {"mailto:%zz", "mailto:%zz"},  // an opaque part is kept as it is
      {"http://u@v@h/", "http://u%40v@h/"},
      {"http://user:p%40ss@h/", "http://user:p%40ss@h/"},
      {"http://@h/", "http://@h/"},
      {"http://:@h/", "http://:@h/"},
      {"http://", "http:"},
      {"http:/x", "http:/x"},
      {"http:///x", "http:///x"},
      {"http://h/a b", "http://h/a%20b"},
      {"http://h/%7e%2F", "http://h/%7e%2F"},
      {"http://h/\xc3\xa9", "http://h/%C3%A9"},
      {"http://h\xc3\xa9.com/", "http://h%C3%A9.com/"},
      {"http://h%C3%A9.com/", "http://h%C3%A9.com/"},
      {"http://[fe80::1%25en0]:8080/", "http://[fe80::1%25en0]:8080/"},
      {"HTTP://H:80/", "http://H:80/"},
      {"http://h:/", "http://h:/"},
      {"//h/p", "//h/p"},
      {"///p", "///p"},
      {"./a:b", "./a:b"},
      {"a:b/c", "a:b/c"},
      {"?q", "?q"},
      {"http://h?", "http://h?"},
      {"http://h/?a?", "http://h/?a?"},
      {"http://h/#", "http://h/"},
      {"*", "*"},
  };
  for (const auto& [text, want] : cases) {
    auto u = Parse(text);
    ASSERT_TRUE(u.has_value()) << text;
    EXPECT_EQ(u->String(), want) << text;
  }
  // Userinfo and host are held decoded: %3A gives ':' in the username, and %C3%A9 gives the raw
  // bytes in the host, with the port still attached.
  auto u = Parse("http://u%3Ax:p@h%C3%A9:8/x");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->has_user);
  EXPECT_EQ(u->username, "u:x");
  EXPECT_EQ(u->password, "p");
  EXPECT_EQ(u->host, "h\xc3\xa9:8");
}

}  // namespace
}  // namespace lumora::url
