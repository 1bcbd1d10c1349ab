#include "platform/env.hpp"

#include <cstdlib>

#include "platform/format.hpp"

namespace lumora::env {

std::string Get(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

std::string GetTrimmed(const char* name) { return std::string(format::TrimSpace(Get(name))); }

}  // namespace lumora::env
