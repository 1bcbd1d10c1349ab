/*
 * Environment reads a name either with getenv at the moment Get is called or from its own map;
 * FromProcess sets the flag that picks getenv, and GetTrimmed applies TrimSpace to Get's result.
 */
#include "platform/env.hpp"

#include <cstdlib>

#include "platform/format.hpp"

namespace lumora::env {

Environment Environment::FromProcess() {
  Environment environment;
  environment.from_process_ = true;
  return environment;
}

// Unset and set-but-empty both come back as an empty string.
std::string Environment::Get(std::string_view name) const {
  if (from_process_) {
    // getenv wants a terminated name.
    const std::string terminated(name);
    const char* value = std::getenv(terminated.c_str());
    return value != nullptr ? std::string(value) : std::string();
  }
  const auto it = variables_.find(name);
  return it == variables_.end() ? std::string() : it->second;
}

std::string Environment::GetTrimmed(std::string_view name) const {
  return std::string(format::TrimSpace(Get(name)));
}

}  // namespace lumora::env
