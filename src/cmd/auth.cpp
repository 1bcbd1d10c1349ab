#include <ostream>

#include "auth/client.hpp"
#include "auth/service.hpp"
#include "clierrors/clierrors.hpp"
#include "cmd/commands.hpp"
#include "config/config.hpp"
#include "config/token_store.hpp"
#include "platform/format.hpp"
#include "platform/term.hpp"

// The `auth` group.
namespace lumora::cmd {
namespace {

std::string managedRuntimeName(const config::Config& config) {
  return config.Runtime.empty() ? "managed" : config.Runtime;
}

std::string displayName(const auth::MeResponse& me) {
  return term::Printable(me.Email.empty() ? me.Account : me.Email);
}

bool validUTF8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (format::DecodeRune(text, pos) < 0) return false;
  }
  return true;
}

// Dry runs of the commands that write or delete credentials say what they
// would do on standard error and touch neither the store nor the network.
void printDryRun(Context& context, const std::string& action, const std::string& verb) {
  context.err << "[dry-run] Would " << action << "\n"
              << "[dry-run] No changes made. Remove --dry-run to " << verb << ".\n";
  context.err.flush();
}

Status runAuthLogin(Context& context) {
  // Under a managed runtime the command changes nothing anyway and says so.
  if (context.dry_run && config::managedTokenFromEnv().token.empty()) {
    printDryRun(context,
                "log in with a device code in the browser and save the credentials in " +
                    config::StoreDescription(),
                "log in");
    return {};
  }
  auto config = config::Load(context.credentials);
  if (!config) return Fail(config.error());
  std::ostream& out = context.out;
  if (config->Managed) {
    out << "Authentication is managed by the " << managedRuntimeName(*config)
        << " runtime. Interactive login skipped.\n";
    return {};
  }
  if (!config->AuthToken.empty()) {
    // A stored token that no longer works simply leads to a new login.
    if (auto me = auth::VerifyToken(config->AuthToken)) {
      out << "Already logged in as " << term::Printable(me->Email)
          << ". Run lumora auth logout to switch accounts.\n";
      return {};
    }
  }

  auto login = auth::Login(auth::openBrowser, out, context.clock, PollWarnings(context.err));
  if (!login) return Fail(login.error());
  auto me = auth::VerifyToken(login->AccessToken);
  if (!me) return Fail(clierrors::ErrTokenVerification(me.error()));

  config::Config fresh;
  fresh.AuthToken = login->AccessToken;
  fresh.RefreshToken = login->RefreshToken;
  fresh.APIKey = login->APIKey;
  if (auto saved = config::Save(context.credentials, fresh); !saved) {
    return Fail(clierrors::ErrSaveConfig(saved.error()));
  }
  out << "\nLogged in as " << displayName(*me) << "\n";
  return {};
}

Status runAuthStatus(Context& context) {
  auto config = config::Load(context.credentials);
  if (!config) return Fail(config.error());
  std::ostream& out = context.out;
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
  if (!me->Name.empty()) out << "Name: " << term::Printable(me->Name) << "\n";
  return {};
}

Status runAuthLogout(Context& context) {
  if (context.dry_run && config::managedTokenFromEnv().token.empty()) {
    printDryRun(context, "remove the credentials stored in " + config::StoreDescription(),
                "log out");
    return {};
  }
  auto config = config::Load(context.credentials);
  if (!config) return Fail(config.error());
  std::ostream& out = context.out;
  if (config->Managed) {
    out << "Authentication is managed by the " << managedRuntimeName(*config)
        << " runtime. No local credentials were removed.\n";
    return {};
  }
  if (auto cleared = config::Clear(context.credentials); !cleared) {
    return Fail(clierrors::ErrLogout(cleared.error()));
  }
  out << "Logged out.\n";
  return {};
}

Status runAuthSetKey(Context& context, const std::string& key) {
  if (key.empty()) return Fail("API key cannot be empty");
  // The keyring only holds text, and a key mangled into U+FFFD on the way
  // would fail every request later with no hint why.
  if (!validUTF8(key)) return Fail("API key is not valid UTF-8");
  if (context.dry_run) {
    if (!config::managedTokenFromEnv().token.empty()) {
      return Fail(clierrors::ErrManagedCredentialsOverride());
    }
    printDryRun(context, "save the API key in " + config::StoreDescription(), "save it");
    return {};
  }
  auto config = config::Load(context.credentials);
  if (!config) return Fail(config.error());
  if (config->Managed) return Fail(clierrors::ErrManagedCredentialsOverride());
  config->APIKey = key;
  if (auto saved = config::Save(context.credentials, *config); !saved) {
    return Fail(clierrors::ErrSaveConfig(saved.error()));
  }
  context.out << "API key updated.\n";
  return {};
}

}  // namespace

std::unique_ptr<cli::Command> NewAuthCommand(Context& context) {
  auto auth = std::make_unique<cli::Command>("auth", "Manage authentication");
  auth->AddCommand("login", "Log in to your Lumora account")
      .SetHandler([&context](cli::Command&, const std::vector<std::string>&) {
        return runAuthLogin(context);
      });
  auth->AddCommand("status", "Show current authentication status")
      .SetHandler([&context](cli::Command&, const std::vector<std::string>&) {
        return runAuthStatus(context);
      });
  auth->AddCommand("logout", "Log out of your Lumora account")
      .SetHandler([&context](cli::Command&, const std::vector<std::string>&) {
        return runAuthLogout(context);
      });
  auth->AddCommand("set-key <api-key>", "Set or replace the Lumora API key")
      .SetArgs(cli::ExactArgs(1))
      .SetHandler([&context](cli::Command&, const std::vector<std::string>& args) {
        return runAuthSetKey(context, args.at(0));
      });
  return auth;
}

}  // namespace lumora::cmd
