#include <iostream>
#include <memory>

#include "config/config.hpp"
#include "config/token_store.hpp"
#include "platform/env.hpp"

namespace lumora::config {
namespace {

std::unique_ptr<TokenStore> initTokenStore() {
  if (tokenStoreKindFromEnv() == StoreKind::kFile) return std::make_unique<FileStore>(std::cerr);
  secret_service::Options options;
  options.bus_address = env::Get("DBUS_SESSION_BUS_ADDRESS");
  return std::make_unique<KeychainStore>(std::move(options), std::cerr);
}

bool& dryRunFlag() {
  static bool dry_run = false;
  return dry_run;
}

}  // namespace

void SetDryRun(bool dry_run) { dryRunFlag() = dry_run; }

bool dryRun() { return dryRunFlag(); }

Status FileStore::clearTokens() { return fileClearTokens(); }

Result<Tokens> FileStore::loadTokens() { return fileLoadTokens(); }

Status FileStore::saveTokens(const Tokens& tokens) { return fileSaveTokens(tokens, warnings_); }

StoreKind tokenStoreKindFromEnv() {
  // Only the exact text "1" opts out; "true" or " 1" keep the keyring.
  if (env::Get("LUMORA_NO_KEYCHAIN") == "1") return StoreKind::kFile;
  if (env::Get("DBUS_SESSION_BUS_ADDRESS").empty()) return StoreKind::kFile;
  return StoreKind::kKeychain;
}

TokenStore& newTokenStore() {
  // A function-local static is initialised exactly once, even across threads.
  static const std::unique_ptr<TokenStore> store = initTokenStore();
  return *store;
}

Result<Config> LoadStored() { return loadStored(newTokenStore()); }

Result<Config> loadStored(TokenStore& store) {
  auto tokens = store.loadTokens();
  if (!tokens) return Fail(std::move(tokens).error());
  Config config;
  config.AuthToken = std::move(tokens->auth_token);
  config.RefreshToken = std::move(tokens->refresh_token);
  config.APIKey = std::move(tokens->api_key);
  return config;
}

Status Save(const Config& config) { return Save(newTokenStore(), config); }

Status Save(TokenStore& store, const Config& config) {
  return store.saveTokens({config.AuthToken, config.RefreshToken, config.APIKey});
}

Status Clear() { return Clear(newTokenStore()); }

Status Clear(TokenStore& store) { return store.clearTokens(); }

std::string StoreDescription() {
  if (tokenStoreKindFromEnv() == StoreKind::kKeychain) return "the system keyring";
  auto path = configPath();
  return path ? *path : "~/.config/lumora/config.yml";
}

}  // namespace lumora::config
