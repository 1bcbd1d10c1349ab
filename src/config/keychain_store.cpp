#include <ostream>

#include "config/config.hpp"
#include "config/token_store.hpp"

namespace lumora::config {
namespace {

constexpr char kKeyringService[] = "lumora-cli";
constexpr char kAuthToken[] = "auth_token";
constexpr char kRefreshToken[] = "refresh_token";
constexpr char kAPIKey[] = "api_key";

std::string labelFor(const char* account) {
  return std::string("Password for '") + account + "' on '" + kKeyringService + "'";
}

}  // namespace

KeychainStore::KeychainStore(secret_service::Options options, std::string home,
                             stream::Out warnings)
    : options_(std::move(options)), home_(std::move(home)), warnings_(warnings) {}

Status KeychainStore::setItem(const char* account, const std::string& secret) {
  return secret_service::Set(options_, kKeyringService, account, labelFor(account), secret);
}

Result<std::string> KeychainStore::getItem(const char* account) {
  return secret_service::Get(options_, kKeyringService, account);
}

Result<KeychainStore::Saved> KeychainStore::save(const Tokens& tokens) {
  if (auto written = setItem(kAuthToken, tokens.auth_token); !written) {
    warnings_ << "warning: keychain write failed (" << written.error().text()
              << "), falling back to file storage\n";
    LUMORA_TRY(FileSaveTokens(home_, tokens, warnings_));
    return Saved::kFile;
  }
  // Failures of these two are ignored: the auth token decides where the
  // credentials live.
  if (!tokens.refresh_token.empty()) setItem(kRefreshToken, tokens.refresh_token);
  if (!tokens.api_key.empty()) setItem(kAPIKey, tokens.api_key);
  return Saved::kKeyring;
}

Status KeychainStore::SaveTokens(const Tokens& tokens) {
  LUMORA_TRY(save(tokens));
  return {};
}

Result<Tokens> KeychainStore::LoadTokens() { return load(/*move_file_credentials=*/true); }

Result<Tokens> KeychainStore::PeekTokens() { return load(/*move_file_credentials=*/false); }

Result<Tokens> KeychainStore::load(bool move_file_credentials) {
  auto auth = getItem(kAuthToken);
  if (auth) {
    Tokens tokens;
    tokens.auth_token = std::move(*auth);
    tokens.refresh_token = getItem(kRefreshToken).value_or("");
    tokens.api_key = getItem(kAPIKey).value_or("");
    return tokens;
  }
  auto loaded = FileLoadTokens(home_);
  if (!loaded) return Fail(std::move(loaded).error());
  Tokens legacy = std::move(*loaded);
  if (legacy.auth_token.empty()) {
    // While the keyring cannot be used every save lands in the file, so the
    // file holds the current credentials even without an auth token.
    if (!secret_service::IsNotFound(auth.error())) return legacy;
    return Tokens{};
  }
  if (!move_file_credentials) return legacy;
  auto saved = save(legacy);
  if (!saved) return Tokens{};
  if (*saved == Saved::kKeyring) {
    FileWriteEmpty(home_, warnings_);  // a failed rewrite leaves only a copy of what the keyring holds
  }
  return legacy;
}

Status KeychainStore::ClearTokens() {
  for (const char* account : {kAuthToken, kRefreshToken, kAPIKey}) {
    secret_service::Delete(options_, kKeyringService, account);  // failures ignored
  }
  // Saves fall back to the file while the keyring cannot be used, so the
  // credentials may live there too; without a home there is no such file.
  if (home_.empty()) return {};
  return FileClearTokens(home_);
}

}  // namespace lumora::config
