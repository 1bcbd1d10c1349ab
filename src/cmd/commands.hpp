#pragma once

#include <memory>

#include "cli/command.hpp"
#include "platform/result.hpp"

// The command groups that root.cpp attaches to the tree; one constructor per
// file of src/cmd.
namespace lumora::cmd {

// The whole tree: the root with every group, command and flag declared.
std::unique_ptr<cli::Command> NewRootCommand();

std::unique_ptr<cli::Command> NewAuthCommand();
std::unique_ptr<cli::Command> NewModelsCommand();
std::unique_ptr<cli::Command> NewImagesCommand();
std::unique_ptr<cli::Command> NewRunCommand();
std::unique_ptr<cli::Command> NewTaskCommand();
std::unique_ptr<cli::Command> NewSkillsCommand();
std::unique_ptr<cli::Command> NewVersionCommand();

// The children of `skills`, one per file.
std::unique_ptr<cli::Command> NewSkillsFindCommand();
std::unique_ptr<cli::Command> NewSkillsAddCommand();
std::unique_ptr<cli::Command> NewSkillsListCommand();
std::unique_ptr<cli::Command> NewSkillsConfigCommand();
std::unique_ptr<cli::Command> NewSkillsInstalledCommand();
std::unique_ptr<cli::Command> NewSkillsRemoveCommand();

// The failure of a handler whose behaviour is not built yet:
// "<command path> is not available yet".
inline Status NotAvailableYet(const cli::Command& command) {
  return Fail(command.CommandPath() + " is not available yet");
}

}  // namespace lumora::cmd
