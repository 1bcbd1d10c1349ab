#include "config/config.hpp"
#include "config/token_store.hpp"
#include "platform/env.hpp"
#include "platform/format.hpp"

namespace lumora::config {

ManagedToken managedTokenFromEnv() {
  if (auto token = env::GetTrimmed("VASKIR_EXEC_TOKEN"); !token.empty()) {
    return {std::move(token), "VASKIR_EXEC_TOKEN"};
  }
  if (auto token = env::GetTrimmed("VASKIR_TOKEN"); !token.empty()) {
    return {std::move(token), "VASKIR_TOKEN"};
  }
  return {};
}

std::string ExecTokenFromEnv() { return managedTokenFromEnv().token; }

std::string RuntimeFromEnv() {
  return std::string(format::TrimSpace(format::Lower(env::Get("LUMORA_RUNTIME"))));
}

Result<std::string> configPath() {
  const std::string home = env::Get("HOME");
  if (home.empty()) return Fail("cannot determine home directory: $HOME is not defined");
  return home + "/.config/lumora/config.yml";
}

Result<Config> Load() { return Load(newTokenStore()); }

Result<Config> Load(TokenStore& store) {
  auto stored = loadStored(store);
  if (!stored) return stored;
  Config config = std::move(*stored);
  if (auto managed = managedTokenFromEnv(); !managed.token.empty()) {
    config.AuthToken = managed.token;
    config.APIKey = managed.token;
    config.RefreshToken.clear();
    config.Managed = true;
    config.Runtime = RuntimeFromEnv();
    if (config.Runtime.empty()) config.Runtime = "vaskir";
    config.CredentialSource = managed.source;
  }
  return config;
}

}  // namespace lumora::config
