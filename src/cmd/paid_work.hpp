#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cmd/context.hpp"
#include "cmd/jq_output.hpp"
#include "generation/params.hpp"
#include "images/client.hpp"
#include "platform/result.hpp"

// What the commands that pay for a generation share: the local checks made
// before anything is paid for, and the synchronous picture generation with
// its fallback for pictures that cannot be saved.
namespace lumora::cmd {

// Fails when results cannot be saved into `dir` (see save::CheckDir), with a
// message that says nothing was submitted.
Status CheckSaveDir(const std::string& dir);

// `<state home>/lumora`: XDG_STATE_HOME when absolute, else ~/.local/state;
// empty when neither is known.
std::string StateDir(const Context& context);

// Whether the pictures of runs without --save are kept (LUMORA_KEEP_OUTPUTS:
// unset, empty or 1 yes, 0 no); any other value fails.
Result<bool> KeepOutputs(const env::Environment& environment);

// Generates the pictures of a built request and prints them in the filter's
// output form (through its expression), saving them into `save_dir` when
// given, else keeping them in `<state dir>/outputs` (unless
// LUMORA_KEEP_OUTPUTS=0). The output form, the save directory and
// LUMORA_KEEP_OUTPUTS are checked before the request is sent; pictures that
// cannot be saved or uploaded afterwards go to `<state dir>/unsaved`.
Status GenerateImages(Context& context, const std::string& api_key,
                      const images::GenerateRequest& request, const JsonFilter& filter,
                      std::int64_t timeout_seconds, const std::string& save_dir);

// Replaces every "@path" value of a text parameter with the address of the
// file, uploaded to the asset store. Warns about plain values that name a
// local file. Every file is checked before the first upload; a failure
// leaves nothing submitted.
Status UploadFileParams(Context& context, const std::string& api_key, std::int64_t timeout_seconds,
                        generation::Params& params,
                        const std::vector<models::ModelParam>& declared);

// Fails as UploadFileParams would for a "@path" value whose file cannot be
// sent (missing, not a regular file, too large), without uploading anything.
Status CheckFileParams(generation::Params params, const std::vector<models::ModelParam>& declared);

// Replaces every "@path" value with the address of the file, uploaded
// through `client`; a file already in `uploaded` (path -> address) is not
// sent again, and each one sent is added to it.
Status UploadFileParamsWith(const images::Client& client, generation::Params& params,
                            const std::vector<models::ModelParam>& declared,
                            std::map<std::string, std::string>& uploaded);

}  // namespace lumora::cmd
