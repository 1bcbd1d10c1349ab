#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// URL parsing and writing, percent-escaping and form encoding.
namespace lumora::url {

// A parsed absolute or relative URL. `path`, `opaque` and `fragment` hold the
// escaped forms that String writes; `host` and the user's name and password
// are decoded and escaped again when written.
struct URL {
  std::string scheme;     // lower-cased, empty for a relative reference
  std::string opaque;     // what follows "scheme:" when it does not begin with "/"
  bool has_user = false;  // the authority has an "@", even with nothing before it
  std::string username;
  std::optional<std::string> password;  // set when the user part has a ":"
  std::string host;                     // host[:port]
  bool omit_host = false;               // "scheme:/path", written without "//"
  std::string path;
  std::string raw_query;     // without "?"
  bool force_query = false;  // a "?" with nothing after it
  std::string fragment;      // without "#"

  // The URL written out again.
  std::string String() const;
};

// Parses `text`; empty when it is not a URL: a control character before the
// fragment, a bad scheme, a colon in the first segment of a relative path, a
// malformed percent escape (or an escaped ASCII byte in the host), a port that
// is not a number, a character that cannot stand in the host or user part, or
// unbalanced IPv6 brackets.
std::optional<URL> Parse(std::string_view text);

// Escapes `text` for use as one path segment ("/" and other reserved
// characters escaped; unreserved characters and "$&+:=@" kept).
std::string PathEscape(std::string_view text);

// PathEscape for a name placed under a collection: "." and ".." are escaped
// too (as %2E), because HTTP clients resolve them as dot segments and the
// request would climb out of the collection.
std::string PathSegment(std::string_view text);

// Escapes `text` as a query component: space becomes "+", everything outside
// the unreserved characters is percent-escaped.
std::string QueryEscape(std::string_view text);

// Escapes `text` as a query component in the RFC 3986 manner: space becomes
// "%20", everything outside the unreserved characters is percent-escaped.
std::string QueryComponentEscape(std::string_view text);

// Decodes a form-encoded or query component ("+" is a space); empty when an
// escape is malformed.
std::optional<std::string> QueryUnescape(std::string_view text);

// Query parameters with their values in order of appearance per key.
using Values = std::map<std::string, std::vector<std::string>>;

// Parses a raw query; malformed pairs are skipped.
Values ParseQuery(std::string_view raw_query);

// Form-encodes the values with the keys in sorted order.
std::string Encode(const Values& values);

}  // namespace lumora::url
