#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "models/records.hpp"
#include "platform/env.hpp"
#include "platform/http.hpp"
#include "platform/result.hpp"

// The model-spec service client. It speaks backend model IDs and returns
// plain errors; the library functions in models/service.hpp map IDs and turn
// failures into CLIErrors.
namespace lumora::models {

class Client {
 public:
  // A client for `base_url` (trailing "/" allowed) that sends its requests
  // through `session` with `auth_token` as a bearer token when it is
  // non-empty, and routes spec endpoints for the managed runtime that
  // `environment` names. `session` and `environment` must outlive it.
  Client(http::Session& session, const env::Environment& environment, std::string base_url,
         std::string auth_token);
  Client(http::Session&, const env::Environment&&, std::string, std::string) = delete;

  // One GET of the base URL joined with `path`; the envelope's `data` goes to
  // `fill`. Fails on transport errors, a body that is no envelope, a status
  // code other than 0 and 200, a missing `data`, or whatever `fill` fails with.
  Status get(const std::string& path,
             const std::function<Status(const nlohmann::json& data)>& fill) const;

  // One page of models with IDs as the service sent them, or the error of get.
  Result<ModelsListResponse> List(std::int64_t page, std::int64_t page_size,
                                  const std::string& type, const std::string& keywords) const;

  // The spec of a backend model ID with its endpoint (and the endpoint's
  // mentions in the agent prompt) routed for the managed runtime; or the
  // error of get.
  Result<ModelSpec> GetSpec(const std::string& backend_id) const;

  // The pieces of GetSpec, for callers that fetch several specs at once on
  // the session: the request, and the reader of its answer.
  Result<http::Request> SpecRequest(const std::string& backend_id) const;
  Result<ModelSpec> ReadSpec(Result<http::Response> answer) const;

  const std::string& BaseURL() const { return base_url_; }
  const std::string& AuthToken() const { return auth_token_; }

 private:
  Result<http::Request> getRequest(const std::string& path) const;
  static Status readEnvelope(Result<http::Response> response,
                             const std::function<Status(const nlohmann::json& data)>& fill);

  std::string base_url_;
  std::string auth_token_;
  http::Session* session_;
  const env::Environment* environment_;
};

// A client for LUMORA_MODELS_URL (or the built-in address), routed through
// the managed-runtime proxy when it applies, with the managed token if any;
// all of them from `environment`.
Client NewClient(http::Session& session, const env::Environment& environment);
Client NewClient(http::Session&, const env::Environment&&) = delete;  // kept by reference

// True when the service said the model does not exist.
bool IsNotFound(const Error& error);

}  // namespace lumora::models
