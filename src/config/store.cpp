#include <memory>

#include "config/config.hpp"
#include "config/token_store.hpp"

namespace lumora::config {

Status FileStore::clearTokens() { return fileClearTokens(home_); }

Result<Tokens> FileStore::loadTokens() { return fileLoadTokens(home_); }

Status FileStore::saveTokens(const Tokens& tokens) {
  return fileSaveTokens(home_, tokens, warnings_);
}

StoreKind tokenStoreKindFromEnv(const env::Environment& environment) {
  // Only the exact text "1" opts out; "true" or " 1" keep the keyring.
  if (environment.Get("LUMORA_NO_KEYCHAIN") == "1") return StoreKind::kFile;
  if (environment.Get("DBUS_SESSION_BUS_ADDRESS").empty()) return StoreKind::kFile;
  return StoreKind::kKeychain;
}

std::unique_ptr<TokenStore> NewTokenStore(const env::Environment& environment,
                                          std::ostream& warnings) {
  std::string home = environment.Get("HOME");
  if (tokenStoreKindFromEnv(environment) == StoreKind::kFile) {
    return std::make_unique<FileStore>(std::move(home), warnings);
  }
  secret_service::Options options;
  options.bus_address = environment.Get("DBUS_SESSION_BUS_ADDRESS");
  return std::make_unique<KeychainStore>(std::move(options), std::move(home), warnings);
}

Result<Config> loadStored(TokenStore& store, bool dry_run) {
  auto tokens = dry_run ? store.peekTokens() : store.loadTokens();
  if (!tokens) return Fail(std::move(tokens).error());
  Config config;
  config.AuthToken = std::move(tokens->auth_token);
  config.RefreshToken = std::move(tokens->refresh_token);
  config.APIKey = std::move(tokens->api_key);
  return config;
}

Status Save(TokenStore& store, const Config& config) {
  return store.saveTokens({config.AuthToken, config.RefreshToken, config.APIKey});
}

Status Clear(TokenStore& store) { return store.clearTokens(); }

std::string StoreDescription(const env::Environment& environment) {
  if (tokenStoreKindFromEnv(environment) == StoreKind::kKeychain) return "the system keyring";
  auto path = configPath(environment.Get("HOME"));
  return path ? *path : "~/.config/lumora/config.yml";
}

}  // namespace lumora::config
