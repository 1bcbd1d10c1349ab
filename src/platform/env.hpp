#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace lumora::env {

// The variables a command reads: either the process environment, looked up
// when a value is asked for (nothing is copied at start-up, and the program
// never changes its own environment), or a fixed set that tests hand in.
class Environment {
 public:
  // An empty environment: every variable is unset.
  Environment() = default;
  explicit Environment(std::map<std::string, std::string, std::less<>> variables)
      : variables_(std::move(variables)) {}

  // The process environment, read on demand.
  static Environment FromProcess();

  // The value of a variable; empty when it is unset.
  std::string Get(std::string_view name) const;
  // The value stripped of surrounding white space; empty when unset or blank.
  std::string GetTrimmed(std::string_view name) const;

 private:
  std::map<std::string, std::string, std::less<>> variables_;
  bool from_process_ = false;  // look names up with getenv instead of in variables_
};

}  // namespace lumora::env
