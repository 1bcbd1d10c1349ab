#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/env.hpp"
#include "platform/http.hpp"
#include "platform/result.hpp"

// What every call to one of the remote services shares: where each service
// lives, which headers and time limits its requests carry, and how its
// answers and error bodies are read. The clients keep only their paths,
// records and the mapping of their failures.
namespace lumora::service {

enum class Id { kAccount, kModels, kGeneration, kImages, kCatalogue };

// How the runtime's identifying headers go along.
enum class RuntimeHeaders { kNone, kAsNamed, kCanonical };

// One header of a service's set: a literal value, or a value known only at
// run time.
struct HeaderRule {
  enum class Value { kLiteral, kUserAgent, kVersion, kBearer };
  const char* name;
  Value value = Value::kLiteral;
  const char* literal = "";
};

// A service as data.
struct Profile {
  const char* name;
  // The variable that overrides the built-in base URL; empty when the
  // service's address comes from elsewhere (the generation's endpoint).
  const char* base_url_variable;
  const char* (*built_in_base_url)();
  // Whether a base URL ending in "/" loses it before a path is appended.
  bool trim_trailing_slashes;
  std::initializer_list<HeaderRule> headers;
  // Sent after `headers` when the call has a credential.
  std::initializer_list<HeaderRule> credential_headers;
  RuntimeHeaders runtime_headers;
  long timeout_ms;  // overall limit per call; 0 for none
  // Downloads have no overall limit, since a large file may take long, but
  // fail when no byte arrives for this long, and past this size.
  long download_stall_s;
  std::size_t download_max_bytes;
};

const Profile& ProfileOf(Id id);

// The service's built-in base URL, as built (untrimmed).
std::string BuiltInBaseURL(Id id);

// The base URL from the service's variable in `environment` when set and not
// empty, else the built-in one; trailing slashes are trimmed when the service
// says so.
std::string BaseURL(Id id, const env::Environment& environment);

// `base` + `path`, with the base's trailing slashes trimmed when the service says so.
std::string JoinURL(Id id, std::string base, std::string_view path);

// A request carrying the service's headers and time limit, `credential` as
// bearer token where the service sends one, and `runtime_headers` (the
// managed runtime's, see config::VaskirRuntimeHeaders) where the service
// takes them.
http::Request NewRequest(Id id, std::string method, std::string url, const std::string& credential,
                         http::Headers runtime_headers = {});

// A GET of a file from the service whose 2xx body is appended to `into`
// (which must outlive the request), up to the service's download cap: its
// headers, its stall limit, and no overall time limit. The body of any other
// answer is collected under the session's ordinary cap.
http::Request NewDownload(Id id, std::string url, std::string& into);

// An answer body as an error message may quote it: at most about 200 bytes,
// cut at a character boundary and marked as cut, with control characters
// other than newline and tab written as escapes.
std::string EchoBody(std::string_view body);

// The service's explanation in an error answer: the first non-empty string
// among `members` (trimmed when asked); empty when the body is no JSON object
// or one of those members is neither a string nor null.
std::string ErrorDetail(std::string_view body, std::initializer_list<const char*> members,
                        bool trim);

// The error kind an answer's HTTP status stands for: 401 and 403 refused
// credentials, 404 not found, 413 too large, 429 rate limited, 5xx a failed
// service; kOther for the rest.
ErrorKind KindOfAnswer(int status);

// The Retry-After of an answer as a message shows it: "30s" for seconds, the
// date (echoed, cut) otherwise; empty when there is none.
std::string RetryAfter(const http::Response& response);

// "HTTP <status>: <detail>", the detail being ErrorDetail or else the echoed
// body, with " (retry after ...)" for a 429 that says when, and the kind
// KindOfAnswer gives.
Error StatusError(const http::Response& response, std::initializer_list<const char*> members,
                  bool trim);

// "HTTP <status>" alone, with the kind KindOfAnswer gives, for the messages
// that show no detail of the answer or add it in their own words.
Error StatusError(const http::Response& response);

// The answer envelope of the account and model services:
// {"status":{"code":N,"message":"..."},"data":...}.
struct Envelope {
  bool has_data = false;  // a present "data": null counts as present
  const nlohmann::json* data = nullptr;
  std::int64_t code = 0;
  std::string message;
};

// Fails when the body is neither an object nor null, or its status has
// members of the wrong JSON type; the result points into `body`.
Result<Envelope> ReadEnvelope(const nlohmann::json& body);

}  // namespace lumora::service
