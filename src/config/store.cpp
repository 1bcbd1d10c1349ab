#include "config/config.hpp"
#include "config/file_store.hpp"

namespace lumora::config {

Result<Config> LoadStored() {
  Tokens tokens = fileLoadTokens();
  Config config;
  config.AuthToken = std::move(tokens.auth_token);
  config.RefreshToken = std::move(tokens.refresh_token);
  config.APIKey = std::move(tokens.api_key);
  return config;
}

Status Save(const Config& config) {
  return fileSaveTokens({config.AuthToken, config.RefreshToken, config.APIKey});
}

Status Clear() { return fileClearTokens(); }

}  // namespace lumora::config
