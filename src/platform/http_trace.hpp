#pragma once

#include <string>
#include <string_view>

#include "platform/mask.hpp"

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

// Whether a header or JSON member of this name holds a credential: its name
// says authorization, token, key, secret, password, passwd, passphrase,
// credential, cookie or session, in any case.
bool CredentialName(std::string_view name);

// A body as the trace shows it. Every occurrence of a credential of
// `secrets`, and in JSON text every string equal to one (escapes decoded),
// reads "[masked]"; so does every string under a member whose name says it is
// a credential (CredentialName), at any depth, inside arrays and objects too. Long Base64 texts (pictures) read "[base64, N bytes]"; the
// result is cut after kTraceBodyBytes with the full size named, and since
// the credentials are masked first, a cut never shows part of one. Bytes that
// are not UTF-8 text are summarised as "[binary, N bytes]". Control
// characters are left for the trace's printing to escape.
std::string TraceBody(std::string_view body, const mask::Secrets* secrets = nullptr);

// TraceBody() as trace lines, each starting with `prefix`.
std::string TraceBodyLines(std::string_view prefix, std::string_view body,
                           const mask::Secrets* secrets = nullptr);

struct Request;

// The trace lines of a request's body: the body itself, or the size of one
// that is produced in pieces; nothing when there is none.
std::string TraceRequestBody(const Request& request, const mask::Secrets* secrets = nullptr);

}  // namespace lumora::http
