#pragma once

#include "emulator/http_util.hpp"

namespace lumora::emulator {

// The model-spec service: a paged, filterable model list and each model's
// parameter spec, both in the envelope.
void RegisterModelService(Router& router);

}  // namespace lumora::emulator
