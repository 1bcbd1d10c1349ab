/*
 * Derives the run's credentials from the environment. A managed token is taken first from
 * VASKIR_EXEC_TOKEN and then from VASKIR_TOKEN, and it overrides whatever the token store holds.
 * The runtime name comes from LUMORA_RUNTIME.
 */
#include "config/config.hpp"
#include "config/token_store.hpp"
#include "platform/format.hpp"

namespace lumora::config {

ManagedToken ManagedTokenFromEnv(const env::Environment& environment) {
  // The order sets precedence: when both variables are non-empty after trimming, the exec token
  // wins and its variable name is reported as the source.
  if (auto token = environment.GetTrimmed("VASKIR_EXEC_TOKEN"); !token.empty()) {
    return {std::move(token), "VASKIR_EXEC_TOKEN"};
  }
  if (auto token = environment.GetTrimmed("VASKIR_TOKEN"); !token.empty()) {
    return {std::move(token), "VASKIR_TOKEN"};
  }
  // An empty token means there is no managed credential; callers test token.empty().
  return {};
}

std::string ExecTokenFromEnv(const env::Environment& environment) {
  return ManagedTokenFromEnv(environment).token;
}

std::string RuntimeFromEnv(const env::Environment& environment) {
  return std::string(format::TrimSpace(format::Lower(environment.Get("LUMORA_RUNTIME"))));
}

Result<std::string> ConfigPath(const std::string& home) {
  if (home.empty()) return Fail("cannot determine home directory: $HOME is not defined");
  return home + "/.config/lumora/config.yml";
}

Result<Config> Load(TokenStore& store, const env::Environment& environment, bool dry_run) {
  auto stored = LoadStored(store, dry_run);
  if (!stored) return stored;
  Config config = std::move(*stored);
  if (auto managed = ManagedTokenFromEnv(environment); !managed.token.empty()) {
    // The managed token serves as both auth token and API key.
    config.auth_token = managed.token;
    config.api_key = managed.token;
    // The stored refresh token is dropped, so no stored credential stays beside the managed one.
    config.refresh_token.clear();
    config.managed = true;
    config.runtime = RuntimeFromEnv(environment);
    // An unset or blank LUMORA_RUNTIME falls back to "vaskir" for managed runs.
    if (config.runtime.empty()) config.runtime = "vaskir";
    config.credential_source = managed.source;
  }
  return config;
}

}  // namespace lumora::config
