#pragma once

#include <chrono>
#include <ostream>
#include <string>

#include "images/client.hpp"
#include "platform/result.hpp"

namespace lumora::images {

// Generates the pictures of a built request and writes the answer to `out` as
// a summary (output ""), CDN addresses ("url") or JSON ("json"); generation
// and upload failures come back as ErrSubmitFailed, any other output form as
// a plain error after the generation.
Status executeSyncImageRequest(const std::string& api_key, const std::string& output,
                               std::chrono::nanoseconds timeout, const GenerateRequest& request,
                               std::ostream& out);

}  // namespace lumora::images
