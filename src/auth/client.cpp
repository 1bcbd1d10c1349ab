#include "auth/client.hpp"

#include <nlohmann/json.hpp>

#include "clierrors/clierrors.hpp"
#include "platform/format.hpp"
#include "platform/json.hpp"
#include "platform/json_parse.hpp"
#include "platform/url.hpp"
#include "service/service.hpp"

namespace lumora::auth {
namespace {

using Json = nlohmann::json;

// Reading follows one rule for every record: unknown keys are ignored, missing
// keys and null leave the field empty, and a value of another JSON type fails.
Error typeError(std::string_view key, std::string_view want, const Json& got) {
  return Error("json: cannot read " + std::string(got.type_name()) + " into \"" + std::string(key) +
               "\" (want " + std::string(want) + ")");
}

Status expectObject(std::string_view what, const Json& value) {
  if (value.is_object() || value.is_null()) return {};
  return Fail(typeError(what, "object", value));
}

Status readString(const Json& object, const char* key, std::string& out) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(typeError(key, "string", *it));
  out = it->get<std::string>();
  return {};
}

Status readInt(const Json& object, const char* key, std::int64_t& out) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (it->is_number_unsigned()) {
    if (it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return Fail(typeError(key, "integer in range", *it));
    }
  } else if (!it->is_number_integer()) {
    return Fail(typeError(key, "integer", *it));
  }
  out = it->get<std::int64_t>();
  return {};
}

Result<Json> parseJSON(const std::string& body) {
  auto parsed = json::ParseAnswer(body);
  if (!parsed) return Fail(ErrorKind::kProtocol, "invalid JSON: " + parsed.error().text());
  return parsed;
}

Status readMe(const Json& value, MeResponse& me) {
  LUMORA_TRY(expectObject("user", value));
  LUMORA_TRY(readString(value, "id", me.UserID));
  LUMORA_TRY(readString(value, "email", me.Email));
  LUMORA_TRY(readString(value, "account", me.Account));
  LUMORA_TRY(readString(value, "name", me.Name));
  LUMORA_TRY(readString(value, "role", me.Role));
  return {};
}

Status envelopeError(std::int64_t code, const std::string& message) {
  if (code == 401) return Fail(clierrors::ErrTokenExpired());
  if (code == 403) return Fail(clierrors::ErrTokenInvalid());
  return Fail(message);
}

}  // namespace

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
  if (!url::Parse(request.url)) return Fail("parse \"" + request.url + "\": invalid URL");
  request.body = std::move(body);
  if (timeout_ms_) request.timeout_ms = *timeout_ms_;
  auto response = session_->Send(request);
  if (!response) {
    // A libcurl that cannot be loaded is no network failure; the cause names it.
    if (!http::Load()) return Fail(response.error());
    return Fail(clierrors::ErrTransport(response.error()));
  }
  return response;
}

namespace {

// An answer sent with HTTP 401 says the credentials were refused, whatever
// its body fails on.
Status withAnswerKind(Status status, int http_status) {
  if (!status && http_status == 401) status.error().SetKind(ErrorKind::kUnauthorized);
  return status;
}

}  // namespace

Status Client::post(const std::string& path, std::string body, const Decoder& decode) const {
  auto response = send("POST", path, std::move(body));
  if (!response) return Fail(response.error());
  return withAnswerKind(readPost(response->body, decode), response->status);
}

Status Client::readPost(const std::string& raw, const Decoder& decode) const {
  const auto unexpected = [&] {
    return Fail(ErrorKind::kProtocol, "unexpected response: " + service::EchoBody(raw));
  };
  auto parsed = parseJSON(raw);
  if (!parsed) return unexpected();
  auto envelope = service::ReadEnvelope(*parsed);
  if (!envelope) return unexpected();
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
  return withAnswerKind(readGet(response->body, decode), response->status);
}

Status Client::readGet(const std::string& raw, const Decoder& decode) const {
  auto parsed = parseJSON(raw);
  if (!parsed) return Fail(parsed.error());
  // An answer that is no envelope may be the bare record itself.
  auto envelope = service::ReadEnvelope(*parsed);
  if (!envelope) return decode(*parsed);
  switch (envelope->code) {
    case 0:
    case 200:
      return decode(envelope->has_data ? *envelope->data : *parsed);
    default:
      return envelopeError(envelope->code, envelope->message);
  }
}

Result<MeResponse> Client::Me() const {
  bool found = false;
  MeResponse me;
  LUMORA_TRY(get("/api/v1/auth/me", [&](const Json& data) -> Status {
    LUMORA_TRY(expectObject("data", data));
    if (!data.is_object()) return {};
    const auto it = data.find("user");
    if (it == data.end() || it->is_null()) return {};
    found = true;
    return readMe(*it, me);
  }));
  if (!found) return Fail("user not found in response");
  return me;
}

Result<DeviceCodeResponse> Client::RequestDeviceCode(const std::string& client_id,
                                                     const std::string& client_public_key) const {
  json::Writer writer(false);
  writer.BeginObject();
  writer.Key("client_id");
  writer.String(client_id);
  writer.Key("client_public_key");
  writer.String(client_public_key);
  writer.EndObject();
  auto body = std::move(writer).Finish();
  if (!body) return Fail(body.error());

  DeviceCodeResponse answer;
  LUMORA_TRY(post("/api/v1/cli/device/code", std::move(*body), [&](const Json& data) -> Status {
    LUMORA_TRY(expectObject("data", data));
    LUMORA_TRY(readString(data, "device_code", answer.DeviceCode));
    LUMORA_TRY(readString(data, "user_code", answer.UserCode));
    LUMORA_TRY(readString(data, "verification_uri", answer.VerificationURI));
    LUMORA_TRY(readInt(data, "expires_in", answer.ExpiresIn));
    LUMORA_TRY(readInt(data, "interval", answer.Interval));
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
  LUMORA_TRY(post("/api/v1/cli/token", std::move(*body), [&](const Json& data) -> Status {
    LUMORA_TRY(expectObject("data", data));
    LUMORA_TRY(readString(data, "status", answer.Status));
    LUMORA_TRY(readString(data, "access_token", answer.AccessToken));
    LUMORA_TRY(readString(data, "refresh_token", answer.RefreshToken));
    LUMORA_TRY(readString(data, "api_key", answer.APIKey));
    return {};
  }));
  return answer;
}

Client NewClient(http::Session& session, const env::Environment& environment,
                 const std::string& token) {
  return Client(session, service::BaseURL(service::Id::kAccount, environment), token);
}

}  // namespace lumora::auth
