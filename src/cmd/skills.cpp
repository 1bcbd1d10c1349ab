#include "cmd/commands.hpp"

// The `skills` group; its commands live in skills_*.cpp.
namespace lumora::cmd {

std::unique_ptr<cli::Command> NewSkillsCommand(Context& context) {
  auto skills = std::make_unique<cli::Command>("skills", "Manage agent skills from Ventaro");
  skills->SetLong("Search, install, and manage agent skills from Lumora Ventaro");
  skills->AddCommand(NewSkillsFindCommand(context));
  skills->AddCommand(NewSkillsAddCommand(context));
  skills->AddCommand(NewSkillsListCommand(context));
  skills->AddCommand(NewSkillsConfigCommand(context));
  skills->AddCommand(NewSkillsInstalledCommand(context));
  skills->AddCommand(NewSkillsRemoveCommand(context));
  return skills;
}

}  // namespace lumora::cmd
