#include <string>

#include "cmd/commands.hpp"
#include "cmd/flags.hpp"

// `skills add`: installs a skill from the catalogue.
namespace lumora::cmd {
namespace {

struct SkillsAddFlags {
  std::string version;  // -v/--version: this command's own flag, not the root's
  bool global = false;
  bool yes = false;
};
SkillsAddFlags skills_add_flags;

// `skills add <slug>`: reads skills_add_flags and DryRun(); args[0] is the slug.
Status runSkillsAdd(cli::Command& command, const std::vector<std::string>& /*args*/) {
  return NotAvailableYet(command);
}

}  // namespace

std::unique_ptr<cli::Command> NewSkillsAddCommand() {
  auto add = std::make_unique<cli::Command>("add <slug>", "Install a skill");
  add->SetLong("Install a skill from Ventaro to your local or global skills directory")
      .SetArgs(cli::ExactArgs(1))
      .SetHandler(runSkillsAdd);
  cli::FlagSet& flags = add->Flags();
  flags.StringP(&skills_add_flags.version, "version", 'v', "",
                "Specific version to install (default: latest)");
  flags.BoolP(&skills_add_flags.global, "global", 'g', false,
              "Install globally (auto-detects agent)");
  flags.BoolP(&skills_add_flags.yes, "yes", 'y', false, "Skip confirmation prompts");
  return add;
}

}  // namespace lumora::cmd
