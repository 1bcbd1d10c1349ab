#pragma once

#include <map>
#include <string>
#include <utility>

#include "platform/env.hpp"

namespace lumora::testing {

// The environment handed to the code under test: the variables a test sets
// and nothing else, so that no test depends on the environment it runs in or
// changes the one of this process. Code keeps a reference to env(), which
// stays the same object while variables are set and unset.
class EnvMap {
 public:
  EnvMap() = default;
  explicit EnvMap(std::map<std::string, std::string, std::less<>> variables)
      : variables_(std::move(variables)), environment_(variables_) {}
  EnvMap(const EnvMap&) = delete;
  EnvMap& operator=(const EnvMap&) = delete;

  void Set(const std::string& name, const std::string& value) {
    variables_[name] = value;
    environment_ = env::Environment(variables_);
  }
  void Unset(const std::string& name) {
    variables_.erase(name);
    environment_ = env::Environment(variables_);
  }

  const env::Environment& env() const { return environment_; }
  operator const env::Environment&() const { return environment_; }  // NOLINT: handed on as is
  const std::map<std::string, std::string, std::less<>>& variables() const { return variables_; }

 private:
  std::map<std::string, std::string, std::less<>> variables_;
  env::Environment environment_;
};

}  // namespace lumora::testing
