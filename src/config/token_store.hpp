#pragma once

#include <iosfwd>

#include "config/config.hpp"
#include "config/file_store.hpp"
#include "platform/result.hpp"
#include "platform/secret_service.hpp"

// The two places the credentials can live, and the once-per-process choice
// between them.
namespace lumora::config {

// The storage of the three credentials (tokenStore).
class TokenStore {
 public:
  virtual ~TokenStore() = default;

  // Removes the stored credentials; fails when they could not be removed.
  virtual Status clearTokens() = 0;

  // The stored credentials; missing or broken storage reads as empty values.
  virtual Result<Tokens> loadTokens() = 0;

  // Stores the three credentials; fails when nothing could be written.
  virtual Status saveTokens(const Tokens& tokens) = 0;
};

// The credential file ~/.config/lumora/config.yml.
class FileStore final : public TokenStore {
 public:
  // `warnings` receives the notice of a broken file moved aside by a save.
  explicit FileStore(std::ostream& warnings) : warnings_(warnings) {}

  Status clearTokens() override;
  Result<Tokens> loadTokens() override;
  Status saveTokens(const Tokens& tokens) override;

 private:
  std::ostream& warnings_;
};

// The system keyring, with the credential file as fallback while the keyring
// cannot be used and as the source of credentials left by the file store.
class KeychainStore final : public TokenStore {
 public:
  // `warnings` receives the notice of a keyring write that fell back to the file.
  KeychainStore(secret_service::Options options, std::ostream& warnings);

  Status clearTokens() override;
  Result<Tokens> loadTokens() override;
  Status saveTokens(const Tokens& tokens) override;

 private:
  enum class Saved { kKeyring, kFile };

  Result<Saved> save(const Tokens& tokens);
  Status setItem(const char* account, const std::string& secret);
  Result<std::string> getItem(const char* account);

  secret_service::Options options_;
  std::ostream& warnings_;
};

// Which of the two stores serves the process.
enum class StoreKind { kFile, kKeychain };

// The store that LUMORA_NO_KEYCHAIN and DBUS_SESSION_BUS_ADDRESS select now.
StoreKind tokenStoreKindFromEnv();

// Whether SetDryRun(true) was called.
bool dryRun();

// The process-wide store, chosen from the environment on first use.
TokenStore& newTokenStore();

// The stored credentials of `store`, as LoadStored reads them.
Result<Config> loadStored(TokenStore& store);

}  // namespace lumora::config
