/*
 * Builds every call to the remote services from one table of per-service profiles indexed by Id,
 * and reads their answers back. BaseURL and JoinURL choose and join a service's address.
 * NewRequest fills in headers from the profile's rules, an optional credential and runtime
 * headers, and NewDownload adds a sink that streams a body into the caller's string under a size
 * cap. On the answer side, ErrorDetail, EchoBody and RetryAfter feed StatusError, which turns a
 * failed status into a message and an error kind, while ReadEnvelope checks the status/data
 * wrapper of a JSON answer.
 */
#include "service/service.hpp"

#include <algorithm>

#include "buildinfo/buildinfo.hpp"
#include "platform/format.hpp"
#include "platform/json_parse.hpp"
#include "platform/json_read.hpp"
#include "platform/term.hpp"

namespace lumora::service {
namespace {

using Value = HeaderRule::Value;

constexpr HeaderRule kUserAgent{"User-Agent", Value::kUserAgent};
constexpr HeaderRule kFromCLI{"X-Source", Value::kLiteral, "cli"};
constexpr HeaderRule kJSONBody{"Content-Type", Value::kLiteral, "application/json"};
constexpr HeaderRule kBearer{"Authorization", Value::kBearer};

// The services, in the order of Id.
const Profile kProfiles[] = {
    {"account",
     "LUMORA_BASE_URL",
     &buildinfo::AccountBaseURL,
     // The account API's base URL is taken verbatim: stored settings and
     // scripts rely on the exact request target.
     /*trim_trailing_slashes=*/false,
     {{"Accept", Value::kLiteral, "*/*"},
      kJSONBody,
      kUserAgent,
      kFromCLI,
      {"X-App-Id", Value::kLiteral, "@lumora/cli"},
      {"X-Version", Value::kVersion},
      {"X-Plat", Value::kLiteral, "cli"},
      {"X-Device-Type", Value::kLiteral, "cli"},
      {"X-Skip-Nextauth", Value::kLiteral, "true"}},
     {kBearer, {"X-Auth-Priority", Value::kLiteral, "auth_token"}},
     RuntimeHeaders::kNone,
     15'000,
     0,
     0},
    {"models",
     "LUMORA_MODELS_URL",
     &buildinfo::ModelsBaseURL,
     true,
     {kUserAgent, kFromCLI},
     {kBearer},
     RuntimeHeaders::kNone,
     30'000,
     0,
     0},
    {"generation",
     "LUMORA_GENERATION_URL",
     &buildinfo::GenerationBaseURL,
     true,
     {kJSONBody, kBearer, kUserAgent, kFromCLI},
     {},
     RuntimeHeaders::kAsNamed,
     30'000,
     0,
     0},
    // The image proxy's limit is the command's --timeout, 10 minutes unless set.
    {"images",
     "LUMORA_VASKIR_PROXY_URL",
     &buildinfo::ProxyBaseURL,
     true,
     {kJSONBody, kBearer, kUserAgent, kFromCLI},
     {},
     RuntimeHeaders::kCanonical,
     600'000,
     0,
     0},
    // The catalogue is used anonymously. A skill archive may be large and the
    // link slow: it may take any time as long as bytes keep coming.
    {"catalogue",
     "LUMORA_VENTARO_URL",
     &buildinfo::VentaroBaseURL,
     true,
     {},
     {},
     RuntimeHeaders::kNone,
     30'000,
     30,
     std::size_t{1} << 30},
};

// Resolves one rule to its value at request time: the build's user agent or version, or "Bearer "
// followed by the credential; kLiteral leaves the switch and returns the rule's literal.
std::string valueOf(const HeaderRule& rule, const std::string& credential) {
  switch (rule.value) {
    case Value::kUserAgent:
      return buildinfo::UserAgent();
    case Value::kVersion:
      return buildinfo::Version();
    case Value::kBearer:
      return "Bearer " + credential;
    case Value::kLiteral:
      break;
  }
  return rule.literal;
}

// Header names as the HTTP library of the service's other clients writes
// them: X-Vaskir-Session-Id.
std::string canonicalHeaderKey(std::string name) {
  // Upper-cases the first letter and each letter right after a '-', lower-cases every other
  // letter, and leaves non-letters alone, so "x-SESSION-id" becomes "X-Session-Id".
  bool upper = true;
  for (char& c : name) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return name;
}

// Removes every trailing '/', so "base//" becomes "base" and a value made only of slashes becomes
// empty.
void trimTrailingSlashes(std::string& text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
}

constexpr std::size_t kEchoLimit = 200;

// An echoed body stays on its lines and shows bytes that are not UTF-8 as
// the other readers do.
constexpr term::Escaping kEchoEscaping{.invalid = term::Escaping::Invalid::kReplacement,
                                       .c1_as_hex = true,
                                       .bidi = false,
                                       .line_separators = true};

// A download past its cap, in the words of the session's own cap.
Error tooLargeDownload(std::size_t cap) {
  // Shows the cap in MiB when it divides evenly, else in bytes: the catalogue's 1 << 30 reads
  // "over 1024 MiB", while 1500000 reads "over 1500000 bytes".
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const std::string size = cap % kMiB == 0 ? std::to_string(cap / kMiB) + " MiB"
                                           : std::to_string(cap) + " bytes";
  return Error("answer too large (over " + size + ")").SetKind(ErrorKind::kTooLarge);
}

}  // namespace

// Indexes kProfiles by the enum's integer value, so the table's rows must stay in the order of
// Id's enumerators.
const Profile& ProfileOf(Id id) { return kProfiles[static_cast<int>(id)]; }

std::string BuiltInBaseURL(Id id) { return ProfileOf(id).built_in_base_url(); }

// A non-empty environment value wins over the built-in address, and trimming applies to whichever
// is chosen.
std::string BaseURL(Id id, const env::Environment& environment) {
  const Profile& profile = ProfileOf(id);
  std::string base = environment.Get(profile.base_url_variable);
  if (base.empty()) base = BuiltInBaseURL(id);
  if (profile.trim_trailing_slashes) trimTrailingSlashes(base);
  return base;
}

// Trims again because base need not come from BaseURL; for a trimming service, "base/" and "/v1"
// give "base/v1". No slash is ever added between the two parts.
std::string JoinURL(Id id, std::string base, std::string_view path) {
  if (ProfileOf(id).trim_trailing_slashes) trimTrailingSlashes(base);
  base += path;
  return base;
}

// Headers go out in a fixed order: the profile's own rules, then the credential rules only when
// credential is non-empty, then the caller's runtime headers only when the profile takes them,
// renamed by canonicalHeaderKey under kCanonical and kept as given under kAsNamed.
http::Request NewRequest(Id id, std::string method, std::string url, const std::string& credential,
                         http::Headers runtime_headers) {
  const Profile& profile = ProfileOf(id);
  http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.timeout_ms = profile.timeout_ms;
  for (const HeaderRule& rule : profile.headers) {
    request.headers.emplace_back(rule.name, valueOf(rule, credential));
  }
  if (!credential.empty()) {
    for (const HeaderRule& rule : profile.credential_headers) {
      request.headers.emplace_back(rule.name, valueOf(rule, credential));
    }
  }
  if (profile.runtime_headers != RuntimeHeaders::kNone) {
    for (auto& [name, value] : runtime_headers) {
      request.headers.emplace_back(profile.runtime_headers == RuntimeHeaders::kCanonical
                                       ? canonicalHeaderKey(std::move(name))
                                       : std::move(name),
                                   std::move(value));
    }
  }
  return request;
}

// Starts from a GET with no credential, then swaps the overall limit for none and a stall limit in
// milliseconds: the catalogue's 30 seconds become 30000.
http::Request NewDownload(Id id, std::string url, std::string& into) {
  const Profile& profile = ProfileOf(id);
  http::Request request = NewRequest(id, "GET", std::move(url), "");
  request.timeout_ms = 0;
  request.stall_timeout_ms = profile.download_stall_s * 1000;
  // The file goes to the sink under the download's cap. An error answer is
  // collected by the session under its ordinary cap (max_body_bytes): were
  // the whole download collected, its cap would hold for error bodies too.
  const std::size_t cap = profile.download_max_bytes;
  // Captures into by reference, hence the rule that it outlive the request. While into is still
  // empty, a declared Content-Length above the cap fails before any byte is kept, and one within
  // the cap is reserved up front.
  request.sink = [&into, cap](const http::Response& head, std::string_view chunk) -> Status {
    if (into.empty()) {
      const auto length = http::ContentLength(head.headers);
      if (length && *length > cap) return Fail(tooLargeDownload(cap));
      if (length) into.reserve(static_cast<std::size_t>(*length));
    }
    // Compares against the room left instead of adding the sizes, so the check does not wrap: with
    // a 1 GiB cap and 1023 MiB held, a 2 MiB chunk fails.
    if (chunk.size() > cap - into.size()) return Fail(tooLargeDownload(cap));
    into.append(chunk);
    return {};
  };
  // Emptying into on rewind makes a restarted transfer begin from nothing and re-arms the
  // Content-Length check above, which runs only while into is empty.
  request.rewind = [&into]() -> Status {
    into.clear();
    return {};
  };
  return request;
}

// Steps over whole characters and keeps the last boundary at or below kEchoLimit: if characters
// end at bytes 199 and 202, cut is 199. Only a body longer than cut gets the marker with its full
// size.
std::string EchoBody(std::string_view body) {
  std::size_t pos = 0;
  std::size_t cut = 0;
  while (pos < body.size()) {
    format::DecodeRune(body, pos);
    if (pos > kEchoLimit) break;
    cut = pos;
  }
  std::string out = term::Printable(body.substr(0, cut), kEchoEscaping);
  if (cut < body.size()) {
    out += "... [cut, " + std::to_string(body.size()) + " bytes in all]";
  }
  return out;
}

// Scans members in order; absent and null ones are skipped, and the first string that is non-empty
// after optional trimming is kept. Any member of another type, even after a string was found,
// yields "". With trim, {"message":" ","error":"quota"} gives "quota".
std::string ErrorDetail(std::string_view body, std::initializer_list<const char*> members,
                        bool trim) {
  const auto parsed = json::ParseAnswer(body);
  if (!parsed || !parsed->is_object()) return "";
  const nlohmann::json& doc = *parsed;
  std::string found;
  for (const char* member : members) {
    const auto it = doc.find(member);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) return "";
    std::string text = it->get<std::string>();
    if (trim) text = std::string(format::TrimSpace(text));
    if (found.empty()) found = std::move(text);
  }
  return found;
}

// Overrides http::KindOfStatus for 403, 429 and the whole 5xx range, and defers to it for every
// other status.
ErrorKind KindOfAnswer(int status) {
  if (status == 403) return ErrorKind::kUnauthorized;
  if (status == 429) return ErrorKind::kRateLimited;
  if (status >= 500 && status <= 599) return ErrorKind::kUnavailable;
  return http::KindOfStatus(status);
}

// At most nine digits counts as seconds, few enough that std::stol cannot overflow even with a
// 32-bit long, and leading zeros drop out: "0030" shows as "30s". Any other value is escaped by
// EchoBody before it can reach the terminal.
std::string RetryAfter(const http::Response& response) {
  const std::string value(format::TrimSpace(http::HeaderValue(response.headers, "Retry-After")));
  if (value.empty()) return "";
  const bool seconds = value.size() <= 9 && std::all_of(value.begin(), value.end(), [](char c) {
                         return c >= '0' && c <= '9';
                       });
  if (seconds) return std::to_string(std::stol(value)) + "s";
  // An HTTP date is about 30 characters; anything longer is cut.
  return EchoBody(value.substr(0, 64));
}

Error StatusError(const http::Response& response) {
  return Error("HTTP " + std::to_string(response.status)).SetKind(KindOfAnswer(response.status));
}

// Reuses the plain overload's text and kind, so both agree; a 429 that says when becomes, for
// example, "HTTP 429: slow down (retry after 30s)".
Error StatusError(const http::Response& response, std::initializer_list<const char*> members,
                  bool trim) {
  std::string detail = ErrorDetail(response.body, members, trim);
  if (detail.empty()) detail = EchoBody(response.body);
  std::string suffix = ": " + detail;
  if (response.status == 429) {
    if (const std::string after = RetryAfter(response); !after.empty()) {
      suffix += " (retry after " + after + ")";
    }
  }
  const Error status = StatusError(response);
  return Error(status.text() + suffix).SetKind(status.kind());
}

// A JSON null yields an empty envelope rather than a failure. A missing or null status leaves code
// 0 and an empty message; data, even when null, is taken as a pointer into body.
Result<Envelope> ReadEnvelope(const nlohmann::json& body) {
  Envelope envelope;
  if (body.is_null()) return envelope;
  if (!body.is_object()) return Fail(ErrorKind::kProtocol, "the answer is no object");
  if (const auto it = body.find("data"); it != body.end()) {
    envelope.has_data = true;
    envelope.data = &*it;
  }
  const auto status = body.find("status");
  if (status == body.end() || status->is_null()) return envelope;
  if (!status->is_object()) return Fail(ErrorKind::kProtocol, "the status is no object");
  if (const auto code = status->find("code"); code != status->end() && !code->is_null()) {
    if (!json::FitsInt64(*code)) return Fail(ErrorKind::kProtocol, "the status code is no integer");
    envelope.code = code->get<std::int64_t>();
  }
  if (const auto message = status->find("message");
      message != status->end() && !message->is_null()) {
    if (!message->is_string()) return Fail(ErrorKind::kProtocol, "the status message is no text");
    envelope.message = message->get<std::string>();
  }
  return envelope;
}

}  // namespace lumora::service
