#pragma once

#include <string>
#include <vector>

#include "platform/result.hpp"

// Starting external programs.
namespace lumora::process {

// Starts `program` (looked up on PATH, no shell) with `args`, its standard
// streams on /dev/null and every other descriptor closed, and returns without
// waiting for it; the child is detached so that it never lingers as a zombie.
// Fails when the program cannot be started, for example when it is not
// installed or not executable.
Status StartDetached(const std::string& program, const std::vector<std::string>& args);

}  // namespace lumora::process
