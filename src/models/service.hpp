#pragma once

#include <cstdint>
#include <string>

#include "models/client.hpp"
#include "models/records.hpp"
#include "platform/result.hpp"

// What the commands call to browse the catalogue. Failures are CLIErrors.
namespace lumora::models {

// One page of the catalogue with model IDs in display form, or a CLIError.
Result<ModelsListResponse> List(const Client& client, std::int64_t page, std::int64_t page_size,
                                const std::string& type, const std::string& keywords);

// The parameter spec of the model the user named (display or backend form,
// blanks allowed), with model_id and agent_prompt in the form the user used
// and the endpoint routed for the managed runtime; or a CLIError.
Result<ModelSpec> GetSpec(const Client& client, const std::string& model_id);

}  // namespace lumora::models
