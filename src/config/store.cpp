/*
 * Chooses and builds the credential store for a run, and moves the three credentials between a
 * TokenStore and a Config. The file store is picked when LUMORA_NO_KEYCHAIN is exactly "1" or no
 * session bus address is set; otherwise the keyring store is used. Both stores are rooted at HOME.
 */
#include <memory>

#include "config/config.hpp"
#include "config/token_store.hpp"

namespace lumora::config {

Status FileStore::ClearTokens() { return FileClearTokens(home_); }

Result<Tokens> FileStore::LoadTokens() { return FileLoadTokens(home_); }

Status FileStore::SaveTokens(const Tokens& tokens) {
  return FileSaveTokens(home_, tokens, warnings_);
}

StoreKind TokenStoreKindFromEnv(const env::Environment& environment) {
  // Only the exact text "1" opts out; "true" or " 1" keep the keyring.
  if (environment.Get("LUMORA_NO_KEYCHAIN") == "1") return StoreKind::kFile;
  // Without a session bus address there is nothing to give the keyring's options, so the file
  // store serves.
  if (environment.Get("DBUS_SESSION_BUS_ADDRESS").empty()) return StoreKind::kFile;
  return StoreKind::kKeychain;
}

std::unique_ptr<TokenStore> NewTokenStore(const env::Environment& environment,
                                          stream::Out warnings) {
  // An unset HOME passes through as an empty string to whichever store is built.
  std::string home = environment.Get("HOME");
  if (TokenStoreKindFromEnv(environment) == StoreKind::kFile) {
    return std::make_unique<FileStore>(std::move(home), warnings);
  }
  secret_service::Options options;
  options.bus_address = environment.Get("DBUS_SESSION_BUS_ADDRESS");
  return std::make_unique<KeychainStore>(std::move(options), std::move(home), warnings);
}

Result<Config> LoadStored(TokenStore& store, bool dry_run) {
  // A dry run reads through PeekTokens, which KeychainStore overrides so that credentials left in
  // the file are not moved.
  auto tokens = dry_run ? store.PeekTokens() : store.LoadTokens();
  if (!tokens) return Fail(std::move(tokens).error());
  Config config;
  config.auth_token = std::move(tokens->auth_token);
  config.refresh_token = std::move(tokens->refresh_token);
  config.api_key = std::move(tokens->api_key);
  // Every other Config field keeps its default; Load applies any managed token afterwards.
  return config;
}

Status Save(TokenStore& store, const Config& config) {
  return store.SaveTokens({config.auth_token, config.refresh_token, config.api_key});
}

Status Clear(TokenStore& store) { return store.ClearTokens(); }

std::string StoreDescription(const env::Environment& environment) {
  if (TokenStoreKindFromEnv(environment) == StoreKind::kKeychain) return "the system keyring";
  auto path = ConfigPath(environment.Get("HOME"));
  // When HOME is unset, ConfigPath fails and the path is described relative to "~" instead.
  return path ? *path : "~/.config/lumora/config.yml";
}

}  // namespace lumora::config
