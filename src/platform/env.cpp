#include "platform/env.hpp"

#include <cstdlib>

#include "platform/format.hpp"

namespace lumora::env {

std::string Get(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

std::string GetTrimmed(const char* name) { return std::string(format::TrimSpace(Get(name))); }

Environment Environment::FromProcess() {
  Environment environment;
  environment.from_process_ = true;
  return environment;
}

std::string Environment::Get(std::string_view name) const {
  if (from_process_) {
    // getenv wants a terminated name.
    const std::string terminated(name);
    return env::Get(terminated.c_str());
  }
  const auto it = variables_.find(name);
  return it == variables_.end() ? std::string() : it->second;
}

std::string Environment::GetTrimmed(std::string_view name) const {
  return std::string(format::TrimSpace(Get(name)));
}

}  // namespace lumora::env
