#include "cmd/commands.hpp"

// The `auth` group (Part 3.3). The handlers below are replaced by the Part
// that owns them; each reads only its arguments.
namespace lumora::cmd {
namespace {

Status runAuthLogin(cli::Command& command, const std::vector<std::string>& /*args*/) {
  return NotAvailableYet(command);
}

Status runAuthStatus(cli::Command& command, const std::vector<std::string>& /*args*/) {
  return NotAvailableYet(command);
}

Status runAuthLogout(cli::Command& command, const std::vector<std::string>& /*args*/) {
  return NotAvailableYet(command);
}

Status runAuthSetKey(cli::Command& command, const std::vector<std::string>& /*args*/) {
  return NotAvailableYet(command);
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
