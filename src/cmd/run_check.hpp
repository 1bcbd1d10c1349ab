#pragma once

#include <string>
#include <vector>

#include "cmd/context.hpp"
#include "platform/result.hpp"

// `run --check` and `run --max-cost`: what a run would send and may cost,
// known before anything is paid for.
namespace lumora::cmd {

struct RunCheckRequest {
  std::string typed;                // the model as typed
  std::vector<std::string> params;  // the --param values
  std::string save_dir;
  std::string max_cost;  // empty: no limit
};

// Checks a run as the real one would (spec, parameters with unknown names
// refused, @path files opened and measured, not uploaded), prints the
// request body on standard output and the expected cost on standard error.
// Sends no submission and no upload.
Status CheckRun(Context& context, const RunCheckRequest& request);

// Fails, before anything is submitted, when the expected cost of a task of
// the model (the highest the journal holds for it) is known and above
// `max_cost`; warns when it is not known.
Status CheckExpectedCost(Context& context, const std::string& typed, const std::string& max_cost);

}  // namespace lumora::cmd
