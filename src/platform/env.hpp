#pragma once

#include <string>

namespace lumora::env {

// The value of an environment variable; empty when it is unset.
std::string Get(const char* name);

// The value stripped of surrounding white space; empty when unset or blank.
std::string GetTrimmed(const char* name);

}  // namespace lumora::env
