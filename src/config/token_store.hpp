#pragma once

#include <iosfwd>
#include <memory>
#include <string>

#include "config/config.hpp"
#include "config/file_store.hpp"
#include "platform/result.hpp"
#include "platform/secret_service.hpp"

// The two places the credentials can live, and the choice between them.
namespace lumora::config {

// The storage of the three credentials (tokenStore).
class TokenStore {
 public:
  virtual ~TokenStore() = default;

  // Removes the stored credentials; fails when they could not be removed.
  virtual Status ClearTokens() = 0;

  // The stored credentials; missing or broken storage reads as empty values.
  // Credentials found where an older run left them move to where saves go now.
  virtual Result<Tokens> LoadTokens() = 0;

  // The same, leaving every store as it is (for a dry run).
  virtual Result<Tokens> PeekTokens() { return LoadTokens(); }

  // Stores the three credentials; fails when nothing could be written.
  virtual Status SaveTokens(const Tokens& tokens) = 0;
};

// The credential file ~/.config/lumora/config.yml.
class FileStore final : public TokenStore {
 public:
  // The file below `home` (the HOME variable; empty when unset); `warnings`
  // receives the notice of a broken file moved aside by a save.
  FileStore(std::string home, stream::Out warnings) : home_(std::move(home)), warnings_(warnings) {}

  Status ClearTokens() override;
  Result<Tokens> LoadTokens() override;
  Status SaveTokens(const Tokens& tokens) override;

 private:
  std::string home_;
  stream::Out warnings_;
};

// The system keyring, with the credential file as fallback while the keyring
// cannot be used and as the source of credentials left by the file store.
class KeychainStore final : public TokenStore {
 public:
  // The keyring that `options` reaches, and the credential file below `home`;
  // `warnings` receives the notice of a keyring write that fell back to the file.
  KeychainStore(secret_service::Options options, std::string home, stream::Out warnings);

  Status ClearTokens() override;
  Result<Tokens> LoadTokens() override;
  Result<Tokens> PeekTokens() override;
  Status SaveTokens(const Tokens& tokens) override;

 private:
  enum class Saved { kKeyring, kFile };

  Result<Tokens> load(bool move_file_credentials);
  Result<Saved> save(const Tokens& tokens);
  Status setItem(const char* account, const std::string& secret);
  Result<std::string> getItem(const char* account);

  secret_service::Options options_;
  std::string home_;
  stream::Out warnings_;
};

// Which of the two stores serves a run.
enum class StoreKind { kFile, kKeychain };

// The store that LUMORA_NO_KEYCHAIN and DBUS_SESSION_BUS_ADDRESS select in `environment`.
StoreKind TokenStoreKindFromEnv(const env::Environment& environment);

// The store `environment` selects, below its HOME, with `warnings` for the
// notices of its saves.
std::unique_ptr<TokenStore> NewTokenStore(const env::Environment& environment,
                                          stream::Out warnings);

// The stored credentials of `store` with Managed false; a dry run peeks.
Result<Config> LoadStored(TokenStore& store, bool dry_run);

}  // namespace lumora::config
