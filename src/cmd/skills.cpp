#include "cmd/commands.hpp"

// The `skills` group; its commands live in skills_*.cpp.
namespace lumora::cmd {

std::unique_ptr<cli::Command> NewSkillsCommand() {
  auto skills = std::make_unique<cli::Command>("skills", "Manage agent skills from Ventaro");
  skills->SetLong("Search, install, and manage agent skills from Lumora Ventaro");
  skills->AddCommand(NewSkillsFindCommand());
  skills->AddCommand(NewSkillsAddCommand());
  skills->AddCommand(NewSkillsListCommand());
  skills->AddCommand(NewSkillsConfigCommand());
  skills->AddCommand(NewSkillsInstalledCommand());
  skills->AddCommand(NewSkillsRemoveCommand());
  return skills;
}

}  // namespace lumora::cmd
