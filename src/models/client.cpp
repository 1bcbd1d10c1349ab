/*
 * Builds authenticated GET requests to the model-spec service, sends them through the shared
 * session, and unwraps the service's JSON envelope before handing its data to a reader. List and
 * GetSpec go through get, which joins getRequest and readEnvelope. SpecRequest and ReadSpec expose
 * those two halves so a caller can send several requests itself. ReadSpec also routes the spec's
 * endpoint through the managed-runtime proxy when that applies.
 */
#include "models/client.hpp"

#include <limits>
#include <optional>

#include "config/config.hpp"
#include "config/proxy.hpp"
#include "platform/format.hpp"
#include "platform/json_parse.hpp"
#include "platform/url.hpp"
#include "service/service.hpp"

namespace lumora::models {
namespace {

// Page numbers of zero or less and empty strings are left out. With every argument unset, the
// query is empty, and List adds no "?".
std::string buildQuery(std::int64_t page, std::int64_t page_size, const std::string& type,
                       const std::string& keywords) {
  url::Values values;
  if (page > 0) values["page"] = {std::to_string(page)};
  if (page_size > 0) values["page_size"] = {std::to_string(page_size)};
  if (!type.empty()) values["type"] = {type};
  if (!keywords.empty()) values["keywords"] = {keywords};
  return url::Encode(values);
}

}  // namespace

Client::Client(http::Session& session, const env::Environment& environment, std::string base_url,
               std::string auth_token)
    : base_url_(std::move(base_url)),
      auth_token_(std::move(auth_token)),
      session_(&session),
      environment_(&environment) {}

Result<http::Request> Client::getRequest(const std::string& path) const {
  // An unset base URL fails before any request is built or sent.
  if (base_url_.empty()) {
    return Fail(
        "models base URL not configured: set LUMORA_MODELS_URL, or rebuild with "
        "-DLUMORA_MODELS_BASE_URL=<url> to set the default base URL");
  }
  const service::Id kService = service::Id::kModels;
  return service::NewRequest(kService, "GET", service::JoinURL(kService, base_url_, path),
                             auth_token_);
}

Status Client::readEnvelope(Result<http::Response> response,
                            const std::function<Status(const nlohmann::json& data)>& fill) {
  if (!response) return Fail(std::move(response).error());

  const std::string& body = response->body;
  const auto parsed = json::ParseAnswer(body);
  if (!parsed) {
    return Fail(ErrorKind::kProtocol, "unexpected response: " + service::EchoBody(body));
  }
  const auto env = service::ReadEnvelope(*parsed);
  if (!env) return Fail(ErrorKind::kProtocol, "unexpected response: " + service::EchoBody(body));
  // Codes 0 and 200 both mean success. Any other code is treated as an HTTP status when choosing
  // the error kind, so the service's own code decides things such as whether IsNotFound holds.
  if (env->code != 0 && env->code != 200) {
    return Fail(Error("status " + std::to_string(env->code) + ": " + env->message)
                    .SetKind(http::KindOfStatus(static_cast<long>(env->code))));
  }
  // A missing `data` is a protocol error either way. With code 0, the message echoes the body;
  // with 200, it reads as an empty document.
  if (!env->has_data) {
    if (env->code == 0) {
      return Fail(ErrorKind::kProtocol, "unexpected response: " + service::EchoBody(body));
    }
    // A 200 envelope without data reads as an empty document.
    return Fail(ErrorKind::kProtocol, "unexpected end of JSON input");
  }
  auto filled = fill(*env->data);
  // A kOther failure from `fill` comes from reading the service's data, so it is relabelled as a
  // protocol error. Errors of any other kind keep their kind.
  if (!filled && filled.error().Is(ErrorKind::kOther)) filled.error().SetKind(ErrorKind::kProtocol);
  return filled;
}

Status Client::get(const std::string& path,
                   const std::function<Status(const nlohmann::json& data)>& fill) const {
  auto request = getRequest(path);
  if (!request) return Fail(std::move(request).error());
  return readEnvelope(session_->Send(*request), fill);
}

Result<ModelsListResponse> Client::List(std::int64_t page, std::int64_t page_size,
                                        const std::string& type,
                                        const std::string& keywords) const {
  std::string path = "/api/v1/skill/models";
  const std::string query = buildQuery(page, page_size, type, keywords);
  if (!query.empty()) path += "?" + query;

  ModelsListResponse list;
  // LUMORA_TRY returns early on failure, so `list` is only assigned from a successful read.
  LUMORA_TRY(get(path, [&](const nlohmann::json& data) -> Status {
    auto read = ReadModelsListResponse(data);
    if (!read) return Fail(std::move(read).error());
    list = std::move(*read);
    return {};
  }));
  return list;
}

Result<http::Request> Client::SpecRequest(const std::string& backend_id) const {
  return getRequest("/api/v1/skill/models/" + url::PathSegment(backend_id) + "/spec");
}

Result<ModelSpec> Client::ReadSpec(Result<http::Response> answer) const {
  ModelSpec spec;
  LUMORA_TRY(readEnvelope(std::move(answer), [&](const nlohmann::json& data) -> Status {
    auto read = ReadModelSpec(data);
    if (!read) return Fail(std::move(read).error());
    spec = std::move(*read);
    return {};
  }));
  // The prompt is rewritten before the endpoint is replaced, because ReplaceAll needs the old
  // endpoint text to find its mentions.
  const std::string routed = config::RewriteURLThroughVaskirProxy(*environment_, spec.api.endpoint);
  if (routed != spec.api.endpoint) {
    spec.agent_prompt = format::ReplaceAll(spec.agent_prompt, spec.api.endpoint, routed);
    spec.api.endpoint = routed;
  }
  return spec;
}

Result<ModelSpec> Client::GetSpec(const std::string& backend_id) const {
  auto request = SpecRequest(backend_id);
  if (!request) return Fail(std::move(request).error());
  return ReadSpec(session_->Send(*request));
}

// Both the base URL and the spec endpoints go through the same proxy rewrite. The token comes from
// the environment and may be empty.
Client NewClient(http::Session& session, const env::Environment& environment) {
  return Client(session, environment,
                config::RewriteURLThroughVaskirProxy(
                    environment, service::BaseURL(service::Id::kModels, environment)),
                config::ExecTokenFromEnv(environment));
}

bool IsNotFound(const Error& error) { return error.Is(ErrorKind::kNotFound); }

}  // namespace lumora::models
