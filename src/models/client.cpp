#include "models/client.hpp"

#include <limits>
#include <optional>

#include "buildinfo/buildinfo.hpp"
#include "config/config.hpp"
#include "config/proxy.hpp"
#include "platform/env.hpp"
#include "platform/format.hpp"
#include "platform/http.hpp"
#include "platform/json_parse.hpp"
#include "platform/url.hpp"

namespace lumora::models {
namespace {

constexpr long kTimeoutMs = 30'000;

std::string buildQuery(std::int64_t page, std::int64_t page_size, const std::string& type,
                       const std::string& keywords) {
  url::Values values;
  if (page > 0) values["page"] = {std::to_string(page)};
  if (page_size > 0) values["page_size"] = {std::to_string(page_size)};
  if (!type.empty()) values["type"] = {type};
  if (!keywords.empty()) values["keywords"] = {keywords};
  return url::Encode(values);
}

// The envelope around every answer; `data` points into the parsed body.
struct authAPIResponse {
  std::int64_t code = 0;
  std::string message;
  const nlohmann::json* data = nullptr;
};

// Nullopt when the body does not have the envelope's shape.
std::optional<authAPIResponse> readEnvelope(const nlohmann::json& body) {
  if (!body.is_object()) return std::nullopt;
  authAPIResponse env;
  if (auto it = body.find("data"); it != body.end()) env.data = &*it;
  auto status = body.find("status");
  if (status == body.end() || status->is_null()) return env;
  if (!status->is_object()) return std::nullopt;
  if (auto code = status->find("code"); code != status->end() && !code->is_null()) {
    if (!code->is_number_integer()) return std::nullopt;
    if (code->is_number_unsigned() &&
        code->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    env.code = code->get<std::int64_t>();
  }
  if (auto msg = status->find("message"); msg != status->end() && !msg->is_null()) {
    if (!msg->is_string()) return std::nullopt;
    env.message = msg->get<std::string>();
  }
  return env;
}

}  // namespace

Client::Client(std::string base_url, std::string auth_token)
    : base_url_(std::move(base_url)), auth_token_(std::move(auth_token)) {}

Status Client::get(const std::string& path,
                   const std::function<Status(const nlohmann::json& data)>& fill) const {
  if (base_url_.empty()) {
    return Fail(
        "models base URL not configured: set LUMORA_MODELS_URL, or rebuild with "
        "-DLUMORA_MODELS_BASE_URL=<url> to set the default base URL");
  }
  std::string base = base_url_;
  while (!base.empty() && base.back() == '/') base.pop_back();

  http::Request request;
  request.method = "GET";
  request.url = base + path;
  request.headers = {{"User-Agent", buildinfo::UserAgent()}, {"X-Source", "cli"}};
  if (!auth_token_.empty()) request.headers.emplace_back("Authorization", "Bearer " + auth_token_);
  request.timeout_ms = kTimeoutMs;

  auto response = http::Send(request);
  if (!response) return Fail(std::move(response).error());

  const std::string& body = response->body;
  auto parsed = json::ParseAnswer(body);
  const auto env = parsed ? readEnvelope(*parsed) : std::nullopt;
  if (!env) return Fail("unexpected response: " + format::ValidUTF8(body));
  if (env->code != 0 && env->code != 200) {
    return Fail("status " + std::to_string(env->code) + ": " + env->message);
  }
  if (!env->data) {
    if (env->code == 0) return Fail("unexpected response: " + format::ValidUTF8(body));
    // A 200 envelope without data reads as an empty document.
    return Fail("unexpected end of JSON input");
  }
  return fill(*env->data);
}

Result<ModelsListResponse> Client::List(std::int64_t page, std::int64_t page_size,
                                        const std::string& type,
                                        const std::string& keywords) const {
  std::string path = "/api/v1/skill/models";
  const std::string query = buildQuery(page, page_size, type, keywords);
  if (!query.empty()) path += "?" + query;

  ModelsListResponse list;
  LUMORA_TRY(get(path, [&](const nlohmann::json& data) -> Status {
    auto read = ReadModelsListResponse(data);
    if (!read) return Fail(std::move(read).error());
    list = std::move(*read);
    return {};
  }));
  return list;
}

Result<ModelSpec> Client::GetSpec(const std::string& backend_id) const {
  ModelSpec spec;
  LUMORA_TRY(get("/api/v1/skill/models/" + url::PathSegment(backend_id) + "/spec",
                 [&](const nlohmann::json& data) -> Status {
                   auto read = ReadModelSpec(data);
                   if (!read) return Fail(std::move(read).error());
                   spec = std::move(*read);
                   return {};
                 }));
  const std::string routed = config::RewriteURLThroughVaskirProxy(spec.api.endpoint);
  if (routed != spec.api.endpoint) {
    spec.agent_prompt = format::ReplaceAll(spec.agent_prompt, spec.api.endpoint, routed);
    spec.api.endpoint = routed;
  }
  return spec;
}

Client NewClient() {
  std::string base = env::Get("LUMORA_MODELS_URL");
  if (base.empty()) base = buildinfo::ModelsBaseURL();
  return Client(config::RewriteURLThroughVaskirProxy(base), config::ExecTokenFromEnv());
}

bool isNotFound(const Error& error) { return error.text().starts_with("status 404"); }

}  // namespace lumora::models
