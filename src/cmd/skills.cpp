/*
 * Gathers the six `skills` subcommands under the group command, each built by its own factory with
 * the shared context.
 */
#include "cmd/commands.hpp"

// The `skills` group; its commands live in skills_*.cpp.
namespace lumora::cmd {

void DeclareSkillsCommand(cli::Command& skills, Context& context) {
  skills.SetLong("Search, install, and manage agent skills from Lumora Ventaro");
  skills.AddCommand(NewSkillsFindCommand(context));
  skills.AddCommand(NewSkillsAddCommand(context));
  skills.AddCommand(NewSkillsListCommand(context));
  skills.AddCommand(NewSkillsConfigCommand(context));
  skills.AddCommand(NewSkillsInstalledCommand(context));
  skills.AddCommand(NewSkillsRemoveCommand(context));
}

}  // namespace lumora::cmd
