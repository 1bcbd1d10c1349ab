/*
 * Talks to the account API: each call builds its path and body, send makes the request through
 * service::NewRequest and the shared session, and the answer is read by one of two paths. POST
 * answers must be the service's envelope, while GET answers may also be a bare record; both hand
 * the record to a decoder lambda that fills the caller's result by reference. Envelope codes 401
 * and 403 become unauthorized errors, an HTTP 401 marks any read failure the same way, and a GET
 * whose body fails under a busy or failing status is reported as an unanswered request.
 */
#include "auth/client.hpp"

#include <nlohmann/json.hpp>

#include "platform/format.hpp"
#include "platform/json.hpp"
#include "platform/json_parse.hpp"
#include "platform/json_read.hpp"
#include "platform/url.hpp"
#include "service/service.hpp"

namespace lumora::auth {
namespace {

using Json = nlohmann::json;

// Reading follows one rule for every record: unknown keys are ignored, missing
// keys and null leave the field empty, and a value of another JSON type fails.
json::Reader recordReader(const char* name) {
  // Every record reader shares these settings; only the record name passed in differs between
  // callers.
  return json::Reader({name, json::Wording::kInto, "integer in range"});
}

Result<Json> parseJSON(const std::string& body) {
  auto parsed = json::ParseAnswer(body);
  // The parse error's own text follows the prefix, and the failure is given the protocol kind.
  if (!parsed) return Fail(ErrorKind::kProtocol, "invalid JSON: " + parsed.error().text());
  return parsed;
}

// Members are read in order and the first failure returns at once, leaving the fields read before
// it set.
Status readMe(const Json& value, MeResponse& me) {
  json::Reader r = recordReader("user");
  LUMORA_TRY(r.Object(value));
  LUMORA_TRY(r.Member(value, "id", me.user_id));
  LUMORA_TRY(r.Member(value, "email", me.email));
  LUMORA_TRY(r.Member(value, "account", me.account));
  LUMORA_TRY(r.Member(value, "name", me.name));
  LUMORA_TRY(r.Member(value, "role", me.role));
  return {};
}

Status envelopeError(std::int64_t code, const std::string& message) {
  // Only 401 and 403 become unauthorized credential errors carrying the code as status; any other
  // code, such as 500, fails with the envelope's own message.
  if (code == 401 || code == 403) {
    return Fail(Error(code == 401 ? "session expired" : "invalid token")
                    .SetKind(ErrorKind::kUnauthorized)
                    .About({.subject = Facts::Subject::kCredentials, .status = code}));
  }
  return Fail(message);
}

// A request the service gave no usable answer to.
Error unanswered(Error cause) { return std::move(cause).About({.subject = Facts::Subject::kRequest}); }

}  // namespace

// The session is kept as a pointer, so it must outlive the client.
Client::Client(http::Session& session, std::string base_url, std::string token,
               std::optional<long> timeout_ms)
    : base_url_(std::move(base_url)),
      token_(std::move(token)),
      timeout_ms_(timeout_ms),
      session_(&session) {}

Result<http::Response> Client::send(const std::string& method, const std::string& path,
                                    std::string body) const {
  const service::Id kService = service::Id::kAccount;
  http::Request request =
      service::NewRequest(kService, method, service::JoinURL(kService, base_url_, path), token_);
  // A base URL that joins into an unparseable address fails here, before anything is sent.
  if (!url::Parse(request.url)) return Fail("parse \"" + request.url + "\": invalid URL");
  request.body = std::move(body);
  if (timeout_ms_) request.timeout_ms = *timeout_ms_;
  auto response = session_->Send(request);
  if (!response) {
    // A libcurl that cannot be loaded is no network failure; the cause names it.
    if (!http::Load()) return Fail(response.error());
    // Any other transport failure is tagged as a request the service gave no answer to.
    return Fail(unanswered(std::move(response).error()));
  }
  return response;
}

namespace {

// An answer sent with HTTP 401 says the credentials were refused, whatever
// its body fails on.
Status withAnswerKind(Status status, int http_status) {
  // Success passes unchanged; a failed read under HTTP 200 stays whatever kind the read gave it.
  if (!status && http_status == 401) status.error().SetKind(ErrorKind::kUnauthorized);
  return status;
}

// A lookup whose body fails to read under 429 or 5xx got the busy or failing
// service's page, not an answer: it is reported as such, never as a missing
// user. A refusal the envelope states still wins.
Status withTransientFailure(Status status, const http::Response& response) {
  // Success and unauthorized errors pass through, so a refusal stated in the envelope is never
  // turned into a busy-service error.
  if (status || status.error().Is(ErrorKind::kUnauthorized)) return status;
  const ErrorKind kind = service::KindOfAnswer(response.status);
  // Only a status that service::KindOfAnswer maps to rate-limited or unavailable replaces the
  // error; under any other status the read's own error stays.
  if (kind != ErrorKind::kRateLimited && kind != ErrorKind::kUnavailable) return status;
  // The replacement error is built from the response itself, looking for a message member in its
  // body.
  return Fail(unanswered(service::StatusError(response, {"message"}, true)));
}

}  // namespace

Status Client::post(const std::string& path, std::string body, const Decoder& decode) const {
  auto response = send("POST", path, std::move(body));
  if (!response) return Fail(response.error());
  // The body is read first and the HTTP 401 mark is applied to the read's result afterwards.
  return withAnswerKind(readPost(response->body, decode), response->status);
}

Status Client::readPost(const std::string& raw, const Decoder& decode) const {
  // Every malformed answer, whether not JSON, no envelope or code 0 without data, fails with the
  // body echoed.
  const auto unexpected = [&] {
    return Fail(ErrorKind::kProtocol, "unexpected response: " + service::EchoBody(raw));
  };
  auto parsed = parseJSON(raw);
  if (!parsed) return unexpected();
  auto envelope = service::ReadEnvelope(*parsed);
  if (!envelope) return unexpected();
  // For example, code 0 with no data member is unexpected, while code 200 with no data succeeds
  // without calling the decoder.
  switch (envelope->code) {
    case 0:
      if (!envelope->has_data) return unexpected();
      [[fallthrough]];
    case 200:
      if (decode && envelope->has_data) return decode(*envelope->data);
      return {};
    default:
      return envelopeError(envelope->code, envelope->message);
  }
}

Status Client::get(const std::string& path, const Decoder& decode) const {
  auto response = send("GET", path, "");
  if (!response) return Fail(response.error());
  // The 401 mark is applied first, so an unauthorized error then passes withTransientFailure
  // untouched.
  return withTransientFailure(withAnswerKind(readGet(response->body, decode), response->status),
                              *response);
}

Status Client::readGet(const std::string& raw, const Decoder& decode) const {
  auto parsed = parseJSON(raw);
  if (!parsed) return Fail(parsed.error());
  // An answer that is no envelope may be the bare record itself.
  auto envelope = service::ReadEnvelope(*parsed);
  // decode is called on every path that reaches it, so GET callers must always pass one.
  if (!envelope) return decode(*parsed);
  switch (envelope->code) {
    case 0:
    case 200:
      // An envelope without data hands the whole parsed answer to the decoder.
      return decode(envelope->has_data ? *envelope->data : *parsed);
    default:
      return envelopeError(envelope->code, envelope->message);
  }
}

Result<MeResponse> Client::Me() const {
  MeResponse me;
  // A missing user fails inside the read, so that the answer's status can
  // tell a busy service from a wrong answer.
  LUMORA_TRY(get("/api/v1/auth/me", [&](const Json& data) -> Status {
    LUMORA_TRY(recordReader("data").Object(data));
    // The lookup checks is_object itself, so any data the object check let through that is not an
    // object, as well as a missing or null user, ends in the not-found failure.
    const auto it = data.is_object() ? data.find("user") : data.end();
    if (!data.is_object() || it == data.end() || it->is_null()) {
      return Fail("user not found in response");
    }
    return readMe(*it, me);
  }));
  return me;
}

Result<DeviceCodeResponse> Client::RequestDeviceCode(const std::string& client_id,
                                                     const std::string& client_public_key) const {
  // A writer built with false writes the compact, unindented request body.
  json::Writer writer(false);
  writer.BeginObject();
  writer.Key("client_id");
  writer.String(client_id);
  writer.Key("client_public_key");
  writer.String(client_public_key);
  writer.EndObject();
  auto body = std::move(writer).Finish();
  // A body that fails to build is returned before any request is sent.
  if (!body) return Fail(body.error());

  DeviceCodeResponse answer;
  // The decoder fills answer by reference; answer is returned only when post succeeded.
  LUMORA_TRY(post("/api/v1/cli/device/code", std::move(*body), [&](const Json& data) -> Status {
    json::Reader r = recordReader("data");
    LUMORA_TRY(r.Object(data));
    LUMORA_TRY(r.Member(data, "device_code", answer.device_code));
    LUMORA_TRY(r.Member(data, "user_code", answer.user_code));
    LUMORA_TRY(r.Member(data, "verification_uri", answer.verification_uri));
    LUMORA_TRY(r.Member(data, "expires_in", answer.expires_in));
    LUMORA_TRY(r.Member(data, "interval", answer.interval));
    return {};
  }));
  return answer;
}

Result<TokenResponse> Client::PollToken(const std::string& device_code,
                                        const std::string& timestamp, const std::string& nonce,
                                        const std::string& proof) const {
  json::Writer writer(false);
  writer.BeginObject();
  writer.Key("device_code");
  writer.String(device_code);
  writer.Key("timestamp");
  writer.String(timestamp);
  writer.Key("nonce");
  writer.String(nonce);
  writer.Key("proof");
  writer.String(proof);
  writer.EndObject();
  auto body = std::move(writer).Finish();
  if (!body) return Fail(body.error());

  TokenResponse answer;
  // Absent or null members leave the token fields empty; telling a pending poll from a finished
  // one is left to the caller's reading of status.
  LUMORA_TRY(post("/api/v1/cli/token", std::move(*body), [&](const Json& data) -> Status {
    json::Reader r = recordReader("data");
    LUMORA_TRY(r.Object(data));
    LUMORA_TRY(r.Member(data, "status", answer.status));
    LUMORA_TRY(r.Member(data, "access_token", answer.access_token));
    LUMORA_TRY(r.Member(data, "refresh_token", answer.refresh_token));
    LUMORA_TRY(r.Member(data, "api_key", answer.api_key));
    return {};
  }));
  return answer;
}

Client NewClient(http::Session& session, const env::Environment& environment,
                 const std::string& token) {
  // No timeout is given, so the service's own limit applies.
  return Client(session, service::BaseURL(service::Id::kAccount, environment), token);
}

}  // namespace lumora::auth
