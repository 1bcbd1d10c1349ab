#include <ostream>

#include "auth/client.hpp"
#include "auth/service.hpp"
#include "clierrors/clierrors.hpp"
#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "config/config.hpp"
#include "platform/format.hpp"

// The `auth` group.
namespace lumora::cmd {
namespace {

std::string managedRuntimeName(const config::Config& config) {
  return config.Runtime.empty() ? "managed" : config.Runtime;
}

std::string displayName(const auth::MeResponse& me) {
  return me.Email.empty() ? me.Account : me.Email;
}

bool validUTF8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (format::DecodeRune(text, pos) < 0) return false;
  }
  return true;
}

// Dry runs of the commands that write or delete credentials say what they
// would do on standard error and touch neither the store nor the network.
void printDryRun(cli::Command& command, const std::string& action, const std::string& verb) {
  command.Err() << "[dry-run] Would " << action << "\n"
                << "[dry-run] No changes made. Remove --dry-run to " << verb << ".\n";
  command.Err().flush();
}

Status runAuthLogin(cli::Command& command, const std::vector<std::string>& /*args*/) {
  // Under a managed runtime the command changes nothing anyway and says so.
  if (DryRun() && config::managedTokenFromEnv().token.empty()) {
    printDryRun(command,
                "log in with a device code in the browser and save the credentials in " +
                    config::StoreDescription(),
                "log in");
    return {};
  }
  auto config = config::Load();
  if (!config) return Fail(config.error());
  std::ostream& out = command.Out();
  if (config->Managed) {
    out << "Authentication is managed by the " << managedRuntimeName(*config)
        << " runtime. Interactive login skipped.\n";
    return {};
  }
  if (!config->AuthToken.empty()) {
    // A stored token that no longer works simply leads to a new login.
    if (auto me = auth::VerifyToken(config->AuthToken)) {
      out << "Already logged in as " << me->Email
          << ". Run lumora auth logout to switch accounts.\n";
      return {};
    }
  }

  auto login = auth::Login(auth::openBrowser, out);
  if (!login) return Fail(login.error());
  auto me = auth::VerifyToken(login->AccessToken);
  if (!me) return Fail(clierrors::ErrTokenVerification(me.error()));

  config::Config fresh;
  fresh.AuthToken = login->AccessToken;
  fresh.RefreshToken = login->RefreshToken;
  fresh.APIKey = login->APIKey;
  if (auto saved = config::Save(fresh); !saved) {
    return Fail(clierrors::ErrSaveConfig(saved.error()));
  }
  out << "\nLogged in as " << displayName(*me) << "\n";
  return {};
}

Status runAuthStatus(cli::Command& command, const std::vector<std::string>& /*args*/) {
  auto config = config::Load();
  if (!config) return Fail(config.error());
  std::ostream& out = command.Out();
  if (config->Managed) {
    out << "Authenticated via managed runtime: " << managedRuntimeName(*config) << "\n";
    if (!config->CredentialSource.empty()) {
      out << "Credential source: " << config->CredentialSource << "\n";
    }
    out << "Interactive login is disabled in this environment.\n";
    return {};
  }
  if (config->AuthToken.empty()) {
    out << "Not logged in.\n  Hint: Run: lumora auth login\n";
    return {};
  }
  auto me = auth::VerifyToken(config->AuthToken);
  if (!me) {
    out << "Token expired or invalid.\n  Hint: Run: lumora auth login\n";
    return {};
  }
  out << "Logged in as " << displayName(*me) << "\n";
  if (!me->Name.empty()) out << "Name: " << me->Name << "\n";
  return {};
}

Status runAuthLogout(cli::Command& command, const std::vector<std::string>& /*args*/) {
  if (DryRun() && config::managedTokenFromEnv().token.empty()) {
    printDryRun(command, "remove the credentials stored in " + config::StoreDescription(),
                "log out");
    return {};
  }
  auto config = config::Load();
  if (!config) return Fail(config.error());
  std::ostream& out = command.Out();
  if (config->Managed) {
    out << "Authentication is managed by the " << managedRuntimeName(*config)
        << " runtime. No local credentials were removed.\n";
    return {};
  }
  if (auto cleared = config::Clear(); !cleared) return Fail(clierrors::ErrLogout(cleared.error()));
  out << "Logged out.\n";
  return {};
}

Status runAuthSetKey(cli::Command& command, const std::vector<std::string>& args) {
  const std::string& key = args.at(0);
  if (key.empty()) return Fail("API key cannot be empty");
  // The keyring only holds text, and a key mangled into U+FFFD on the way
  // would fail every request later with no hint why.
  if (!validUTF8(key)) return Fail("API key is not valid UTF-8");
  if (DryRun()) {
    if (!config::managedTokenFromEnv().token.empty()) {
      return Fail(clierrors::ErrManagedCredentialsOverride());
    }
    printDryRun(command, "save the API key in " + config::StoreDescription(), "save it");
    return {};
  }
  auto config = config::Load();
  if (!config) return Fail(config.error());
  if (config->Managed) return Fail(clierrors::ErrManagedCredentialsOverride());
  config->APIKey = key;
  if (auto saved = config::Save(*config); !saved) {
    return Fail(clierrors::ErrSaveConfig(saved.error()));
  }
  command.Out() << "API key updated.\n";
  return {};
}

}  // namespace

std::unique_ptr<cli::Command> NewAuthCommand() {
  auto auth = std::make_unique<cli::Command>("auth", "Manage authentication");
  auth->AddCommand("login", "Log in to your Lumora account").SetHandler(runAuthLogin);
  auth->AddCommand("status", "Show current authentication status").SetHandler(runAuthStatus);
  auth->AddCommand("logout", "Log out of your Lumora account").SetHandler(runAuthLogout);
  auth->AddCommand("set-key <api-key>", "Set or replace the Lumora API key")
      .SetArgs(cli::ExactArgs(1))
      .SetHandler(runAuthSetKey);
  return auth;
}

}  // namespace lumora::cmd
