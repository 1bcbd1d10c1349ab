#pragma once

#include <string>

#include "platform/env.hpp"
#include "platform/result.hpp"

// The credentials of one run: stored ones (keyring or configuration file),
// overridden by a managed-runtime token from the environment.
namespace lumora::config {

struct Config {
  std::string auth_token;
  std::string refresh_token;
  std::string api_key;
  bool managed = false;
  std::string runtime;            // set only when managed
  std::string credential_source;  // set only when managed
};

class TokenStore;

// The stored credentials of `store`, then the managed-runtime override from
// `environment`. In a dry run every store is left as it is: credentials left
// in the file are read from there but not moved into the keyring.
Result<Config> Load(TokenStore& store, const env::Environment& environment, bool dry_run);

// Stores the auth token, the refresh token and the API key; fails when nothing
// could be written.
Status Save(TokenStore& store, const Config& config);

// Removes the stored credentials; fails when the store could not remove them.
Status Clear(TokenStore& store);

// Where Save and Clear act for the store `environment` selects, in words:
// "the system keyring" or the file's path.
std::string StoreDescription(const env::Environment& environment);

// The managed token and the name of the variable it came from; both empty
// when neither VASKIR_EXEC_TOKEN nor VASKIR_TOKEN holds a non-blank value.
struct ManagedToken {
  std::string token;
  std::string source;
};
ManagedToken ManagedTokenFromEnv(const env::Environment& environment);

// The token part of ManagedTokenFromEnv().
std::string ExecTokenFromEnv(const env::Environment& environment);

// LUMORA_RUNTIME lower-cased and trimmed; empty when unset.
std::string RuntimeFromEnv(const env::Environment& environment);

// `home`/.config/lumora/config.yml; fails when `home` (the HOME variable) is empty.
Result<std::string> ConfigPath(const std::string& home);

}  // namespace lumora::config
