#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace lumora::env {

// The value of an environment variable; empty when it is unset.
std::string Get(const char* name);

// The value stripped of surrounding white space; empty when unset or blank.
std::string GetTrimmed(const char* name);

// A copy of the environment taken once, so that a command reads one
// consistent set of values and tests can hand in their own.
class Environment {
 public:
  Environment() = default;
  explicit Environment(std::map<std::string, std::string, std::less<>> variables)
      : variables_(std::move(variables)) {}

  // The process environment as it is now.
  static Environment FromProcess();

  // The value of a variable; empty when it is unset.
  std::string Get(std::string_view name) const;
  // The value stripped of surrounding white space; empty when unset or blank.
  std::string GetTrimmed(std::string_view name) const;

 private:
  std::map<std::string, std::string, std::less<>> variables_;
};

}  // namespace lumora::env
