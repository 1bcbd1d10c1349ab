#pragma once

#include "support/scoped_env.hpp"

namespace lumora::testing {

// Unsets every variable that steers the service clients elsewhere (base URLs,
// managed runtime, gateway, runtime headers, HTTP proxies), so that tests do
// not depend on the environment they run in.
inline void IsolateServiceEnv(ScopedEnv& env) {
  for (const char* name :
       {"LUMORA_GENERATION_URL", "LUMORA_VASKIR_PROXY_URL", "LUMORA_MODELS_URL", "LUMORA_RUNTIME",
        "VASKIR_EXEC_TOKEN", "VASKIR_TOKEN", "GATEWAY_URL", "VASKIR_SESSION_ID", "VASKIR_TURN_ID",
        "VASKIR_MESSAGE_ID", "VASKIR_AGENT_UUID", "VASKIR_WORKSPACE_ID", "VASKIR_AGENT_TEMP_ID",
        "VASKIR_SANDBOX_ID", "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
        "ALL_PROXY"}) {
    env.Unset(name);
  }
}

}  // namespace lumora::testing
