#pragma once

#include <optional>
#include <string>

namespace lumora::testing {

// Sets (or, given nullopt, unsets) an environment variable of the test process
// and restores the previous state when the object goes away.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace lumora::testing
