#pragma once

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lumora::testing {

// Sets or unsets environment variables of the test process and restores the
// earlier values when it goes away.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

  void Set(const std::string& name, const std::string& value) {
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  void Unset(std::initializer_list<const char*> names) {
    for (const char* name : names) {
      save(name);
      ::unsetenv(name);
    }
  }

  // Unsets every variable that steers the clients towards other services.
  void Isolate() {
    Unset({"LUMORA_GENERATION_URL",
           "LUMORA_VASKIR_PROXY_URL",
           "LUMORA_MODELS_URL",
           "LUMORA_RUNTIME",
           "VASKIR_EXEC_TOKEN",
           "VASKIR_TOKEN",
           "GATEWAY_URL",
           "VASKIR_SESSION_ID",
           "VASKIR_TURN_ID",
           "VASKIR_MESSAGE_ID",
           "VASKIR_AGENT_UUID",
           "VASKIR_WORKSPACE_ID",
           "VASKIR_AGENT_TEMP_ID",
           "VASKIR_SANDBOX_ID",
           "http_proxy",
           "HTTP_PROXY",
           "https_proxy",
           "HTTPS_PROXY",
           "all_proxy",
           "ALL_PROXY"});
  }

 private:
  void save(const std::string& name) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace lumora::testing
