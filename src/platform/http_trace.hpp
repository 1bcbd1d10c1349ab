#pragma once

#include <string>
#include <string_view>

// What the request trace (LUMORA_DEBUG) shows of a body.
namespace lumora::http {

// The setting of LUMORA_DEBUG: a comma-separated list of topics. "1", "true"
// and "api" turn the request trace on; "0", "false" and an empty value leave
// it off. Anything else is unknown and named in `unknown` (the first such
// topic), so that the caller can warn once.
struct DebugSetting {
  bool trace = false;
  std::string unknown;
};
DebugSetting ParseDebugSetting(std::string_view value);

// At most this much of a body is shown.
inline constexpr std::size_t kTraceBodyBytes = 2048;

// A body as the trace shows it. In JSON text the string values of
// credential members (api_key, access_token, refresh_token, token and any
// member whose name says key, token, secret or password) read "[masked]",
// and long Base64 texts (pictures) read "[base64, N bytes]"; the result is
// cut after kTraceBodyBytes with the full size named. Bytes that are not
// UTF-8 text are summarised as "[binary, N bytes]". Control characters are
// left for the trace's printing to escape.
std::string TraceBody(std::string_view body);

// TraceBody() as trace lines, each starting with `prefix`.
std::string TraceBodyLines(std::string_view prefix, std::string_view body);

struct Request;

// The trace lines of a request's body: the body itself, or the size of one
// that is produced in pieces; nothing when there is none.
std::string TraceRequestBody(const Request& request);

}  // namespace lumora::http
