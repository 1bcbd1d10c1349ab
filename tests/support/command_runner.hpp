#pragma once

#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "platform/result.hpp"

namespace lumora::testing {

// What one in-process command run printed and returned.
struct CommandOutput {
  int status = 0;
  std::string out;
  std::string err;
};

// Runs the command tree in this process, as `lumora ARGS...` would, with a
// context of string streams (`input` as standard input), `environment` as
// the whole environment, `clock`, and the credential file under its HOME.
CommandOutput RunCommand(const std::vector<std::string>& args, const env::Environment& environment,
                         timing::Clock& clock, const std::string& input = "", bool color = false);

// The error text a failed run printed after "Error: ", up to the usage text;
// success when the run returned 0.
Status ErrorOf(const CommandOutput& output);

// The same with the real clock.
CommandOutput RunCommand(const std::vector<std::string>& args, const env::Environment& environment,
                         const std::string& input = "", bool color = false);

}  // namespace lumora::testing
