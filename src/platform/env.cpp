#include "platform/env.hpp"

#include <cstdlib>

#include "platform/format.hpp"

extern char** environ;

namespace lumora::env {

std::string Get(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

std::string GetTrimmed(const char* name) { return std::string(format::TrimSpace(Get(name))); }

Environment Environment::FromProcess() {
  std::map<std::string, std::string, std::less<>> variables;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    // The first definition wins, as getenv sees it.
    variables.emplace(text.substr(0, eq), text.substr(eq + 1));
  }
  return Environment(std::move(variables));
}

std::string Environment::Get(std::string_view name) const {
  const auto it = variables_.find(name);
  return it == variables_.end() ? std::string() : it->second;
}

std::string Environment::GetTrimmed(std::string_view name) const {
  return std::string(format::TrimSpace(Get(name)));
}

}  // namespace lumora::env
