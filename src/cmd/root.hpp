#pragma once

namespace lumora::cmd {

// Builds the command tree, runs the command the arguments name and returns the
// process exit status (0 on success, 1 on any failure).
int Execute(int argc, char** argv);

}  // namespace lumora::cmd
