#pragma once

#include <string>
#include <vector>

#include "cmd/context.hpp"

namespace lumora::cmd {

// Builds the command tree, runs the command the arguments name and returns the
// process exit status (0 on success, 1 on any failure).
int Execute(int argc, char** argv);

// Runs the command that `args` (without the program name) name, with `context`;
// returns the exit status.
int Execute(const std::vector<std::string>& args, Context& context);

}  // namespace lumora::cmd
