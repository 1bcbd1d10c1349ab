#pragma once

#include <string>
#include <vector>

#include "generation/params.hpp"
#include "models/records.hpp"

namespace lumora::work {

// A --param name that the model's spec does not declare, with the closest
// declared name at the same level (empty when none is close).
struct UnknownParam {
  std::string name;
  std::string suggestion;
};

// The keys of `flat` (dotted for nested fields) that `params` does not
// declare, in key order; suggestions follow the rule for mistyped commands.
std::vector<UnknownParam> FindUnknownParams(const generation::FlatParams& flat,
                                            const std::vector<models::ModelParam>& params);

// `parameter "x" is not in the spec of MODEL and is not sent` plus
// ` (did you mean "y"?)`: the warning, since the value is left out of the
// request. With `refused` (the run stops instead) the middle part is left out.
std::string UnknownParamText(const UnknownParam& unknown, const std::string& model_id,
                             bool refused = false);

}  // namespace lumora::work
