#pragma once

#include <cstdint>
#include <string>

#include "cmd/context.hpp"
#include "cmd/jq_output.hpp"
#include "images/client.hpp"
#include "platform/result.hpp"

// The synchronous picture generation of `run` and `images generate`, with
// its fallback for pictures that cannot be saved.
namespace lumora::cmd {

// Generates the pictures of a built request and prints them in the filter's
// output form (through its expression), saving them into `save_dir` when
// given, else keeping them in `<state dir>/outputs` (unless
// LUMORA_KEEP_OUTPUTS=0). The output form, the save directory and
// LUMORA_KEEP_OUTPUTS are checked before the request is sent; pictures that
// cannot be saved or uploaded afterwards go to `<state dir>/unsaved`.
Status GenerateImages(Context& context, const std::string& api_key,
                      const images::GenerateRequest& request, const JsonFilter& filter,
                      std::int64_t timeout_seconds, const std::string& save_dir);

}  // namespace lumora::cmd
