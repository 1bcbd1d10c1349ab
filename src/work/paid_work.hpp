#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <iosfwd>

#include "generation/params.hpp"
#include "images/client.hpp"
#include "platform/env.hpp"
#include "platform/http.hpp"
#include "platform/result.hpp"

// What every front end that pays for a generation shares: the local checks
// made before anything is paid for, and the uploads of local files.
namespace lumora::work {

// Fails when results cannot be saved into `dir` (see save::CheckDir), with a
// message that says nothing was submitted.
Status CheckSaveDir(const std::string& dir);

// `<state home>/lumora`: XDG_STATE_HOME when absolute, else ~/.local/state;
// empty when neither is known.
std::string StateDir(const env::Environment& environment);

// Whether the pictures of runs without --save are kept (LUMORA_KEEP_OUTPUTS:
// unset, empty or 1 yes, 0 no); any other value fails.
Result<bool> KeepOutputs(const env::Environment& environment);

// Replaces every "@path" value of a text parameter with the address of the
// file, uploaded to the asset store. Warns about plain values that name a
// local file (on `warnings`). Every file is checked before the first upload;
// a failure leaves nothing submitted.
Status UploadFileParams(http::Session& session, const env::Environment& environment,
                        std::ostream& warnings, const std::string& api_key,
                        std::int64_t timeout_seconds, generation::Params& params,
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

}  // namespace lumora::work
