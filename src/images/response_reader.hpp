#pragma once

#include <string>

#include "images/client.hpp"
#include "platform/result.hpp"

namespace lumora::images {

// Reads the proxy's answer strictly (unknown members ignored, a member of
// another JSON type fails the read). Pictures are decoded straight from the
// body into the record, so a large answer is held about twice at most.
Result<GenerateResponse> readGenerateResponse(std::string body);

}  // namespace lumora::images
