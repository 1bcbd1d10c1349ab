#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lumora::testing {

// Sets and unsets environment variables of this process and puts back the
// earlier values when it goes away.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const std::string& name, const std::string& value);
  void Unset(const std::string& name);

 private:
  void remember(const std::string& name);

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace lumora::testing
