/*
 * Wraps the Client calls that the commands use, translating between the model ID the user typed
 * and the ID the backend expects. Failures are tagged through Error::About with the list or spec
 * subject; spec failures also carry the ID as the user wrote it. GetSpec does everything in one
 * call, while SpecRequest and SpecFromAnswer split the same work into building the request and
 * reading the answer. Both spec paths finish through finishSpec.
 */
#include "models/service.hpp"

#include "models/aliases.hpp"
#include "models/client.hpp"

namespace lumora::models {

Result<ModelsListResponse> List(const Client& client, std::int64_t page, std::int64_t page_size,
                                const std::string& type, const std::string& keywords) {
  auto list = client.List(page, page_size, type, keywords);
  if (!list) return Fail(std::move(list).error().About({.subject = Facts::Subject::kModelList}));
  if (list->models) {
    // IDs are rewritten in place after the fetch; a failed fetch returns before this.
    for (auto& model : *list->models) model.id = DisplayModelID(model.id);
  }
  return list;
}

namespace {

// A failure to fetch the spec of the model the user named.
Error specFailure(const std::string& model_id, Error cause) {
  return std::move(cause).About({.subject = Facts::Subject::kModelSpec, .model_id = model_id});
}

// The spec a client read for the model the user named, or its failure.
Result<ModelSpec> finishSpec(const std::string& model_id, Result<ModelSpec> spec) {
  // Resolved before the failure check, but used only when the answer carries no model_id of its
  // own.
  const std::string backend_id = ResolveModelID(model_id);
  if (!spec) return Fail(specFailure(model_id, std::move(spec).error()));
  // `returned` is taken before model_id is overwritten; the prompt rewrite on the next lines needs
  // the ID the service actually used.
  const std::string returned = spec->model_id.empty() ? backend_id : spec->model_id;
  spec->model_id = PreferredModelID(model_id, returned);
  // Occurrences of the service's ID in the prompt are rewritten to the same form that model_id now
  // holds.
  spec->agent_prompt = RewriteModelIDText(spec->agent_prompt, returned, spec->model_id);
  return spec;
}

}  // namespace

Result<ModelSpec> GetSpec(const Client& client, const std::string& model_id) {
  return finishSpec(model_id, client.GetSpec(ResolveModelID(model_id)));
}

Result<http::Request> SpecRequest(const Client& client, const std::string& model_id) {
  auto request = client.SpecRequest(ResolveModelID(model_id));
  if (!request) return Fail(specFailure(model_id, std::move(request).error()));
  return request;
}

// Must be given the same model_id that was passed to SpecRequest, so that the ID forms and the
// failure facts match that request.
Result<ModelSpec> SpecFromAnswer(const Client& client, const std::string& model_id,
                                 Result<http::Response> answer) {
  return finishSpec(model_id, client.ReadSpec(std::move(answer)));
}

}  // namespace lumora::models
