#pragma once

#include <cstdint>
#include <string>

#include "models/client.hpp"
#include "models/records.hpp"
#include "platform/http.hpp"
#include "platform/result.hpp"

// What the commands call to browse the catalogue. Failures state their facts
// (Facts::Subject::kModelList, kModelSpec with the model as the user named it).
namespace lumora::models {

// One page of the catalogue with model IDs in display form.
Result<ModelsListResponse> List(const Client& client, std::int64_t page, std::int64_t page_size,
                                const std::string& type, const std::string& keywords);

// The parameter spec of the model the user named (display or backend form,
// blanks allowed), with model_id and agent_prompt in the form the user used
// and the endpoint routed for the managed runtime; a model the service does
// not know fails with kNotFound.
Result<ModelSpec> GetSpec(const Client& client, const std::string& model_id);

// The pieces of GetSpec, for fetching several specs at once on the session:
// the request for the model the user named, and the spec from its answer.
Result<http::Request> SpecRequest(const Client& client, const std::string& model_id);
Result<ModelSpec> SpecFromAnswer(const Client& client, const std::string& model_id,
                                 Result<http::Response> answer);

}  // namespace lumora::models
