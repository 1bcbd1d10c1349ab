#pragma once

#include <string>

#include "platform/result.hpp"

// The credentials of one run: stored ones (keyring or configuration file),
// overridden by a managed-runtime token from the environment.
namespace lumora::config {

struct Config {
  std::string AuthToken;
  std::string RefreshToken;
  std::string APIKey;
  bool Managed = false;
  std::string Runtime;           // set only when Managed
  std::string CredentialSource;  // set only when Managed
};

class TokenStore;

// The three stored credentials; Managed is false. Stores read missing or
// broken storage as empty credentials, so this fails only in theory.
Result<Config> LoadStored();

// LoadStored, then the managed-runtime override from the environment.
Result<Config> Load();

// In a dry run, loading leaves every store as it is: credentials left in the
// file are read from there but not moved into the keyring.
void SetDryRun(bool dry_run);

// Stores AuthToken, RefreshToken and APIKey; fails when nothing could be written.
Status Save(const Config& config);

// Removes the stored credentials; fails when the store could not remove them.
Status Clear();

// Where Save and Clear act, in words: "the system keyring" or the file's path.
std::string StoreDescription();

// The same operations on a given store instead of the process-wide one.
Result<Config> Load(TokenStore& store);
Status Save(TokenStore& store, const Config& config);
Status Clear(TokenStore& store);

// The managed token and the name of the variable it came from; both empty
// when neither VASKIR_EXEC_TOKEN nor VASKIR_TOKEN holds a non-blank value.
struct ManagedToken {
  std::string token;
  std::string source;
};
ManagedToken managedTokenFromEnv();

// The token part of managedTokenFromEnv().
std::string ExecTokenFromEnv();

// LUMORA_RUNTIME lower-cased and trimmed; empty when unset.
std::string RuntimeFromEnv();

// ~/.config/lumora/config.yml from HOME; fails when HOME is unset or empty.
Result<std::string> configPath();

}  // namespace lumora::config
