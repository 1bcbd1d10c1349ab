#include <iostream>
#include <string>

#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "cmd/value_completion.hpp"
#include "platform/term.hpp"
#include "ventaro/client.hpp"
#include "ventaro/service.hpp"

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
Status runSkillsAdd(cli::Command& /*command*/, const std::vector<std::string>& args) {
  ventaro::Console console{std::cout, std::cerr, std::cin, term::ColorEnabled()};
  const SkillsAddFlags& f = skills_add_flags;
  if (DryRun()) {
    // The plan needs neither the catalogue nor the settings file.
    ventaro::dryRunSkillAdd(args[0], f.version, f.global, console);
    return {};
  }
  return ventaro::NewClient().Add(args[0], f.version, f.global, f.yes, console);
}

}  // namespace

std::unique_ptr<cli::Command> NewSkillsAddCommand() {
  auto add = std::make_unique<cli::Command>("add <slug>", "Install a skill");
  add->SetLong("Install a skill from Ventaro to your local or global skills directory")
      .SetArgs(cli::ExactArgs(1))
      .SetHandler(runSkillsAdd)
      .SetArgCompleter(SkillSlugCompleter());
  cli::FlagSet& flags = add->Flags();
  flags.StringP(&skills_add_flags.version, "version", 'v', "",
                "Specific version to install (default: latest)");
  flags.BoolP(&skills_add_flags.global, "global", 'g', false,
              "Install globally (auto-detects agent)");
  flags.BoolP(&skills_add_flags.yes, "yes", 'y', false, "Skip confirmation prompts");
  return add;
}

}  // namespace lumora::cmd
