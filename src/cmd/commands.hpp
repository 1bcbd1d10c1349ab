#pragma once

#include <memory>

#include "cli/command.hpp"
#include "cmd/context.hpp"

// The command groups that root.cpp attaches to the tree; one constructor per
// file of src/cmd. Each command owns its options; its handler reads them and
// works through `context`, which outlives the tree.
namespace lumora::cmd {

// The whole tree: the root with every group, command and flag declared.
std::unique_ptr<cli::Command> NewRootCommand(Context& context);

std::unique_ptr<cli::Command> NewAuthCommand(Context& context);
std::unique_ptr<cli::Command> NewModelsCommand(Context& context);
std::unique_ptr<cli::Command> NewImagesCommand(Context& context);
std::unique_ptr<cli::Command> NewRunCommand(Context& context);
std::unique_ptr<cli::Command> NewBatchCommand(Context& context);
std::unique_ptr<cli::Command> NewTaskCommand(Context& context);
std::unique_ptr<cli::Command> NewSkillsCommand(Context& context);
std::unique_ptr<cli::Command> NewVersionCommand(Context& context);

// The children of `skills`, one per file.
std::unique_ptr<cli::Command> NewSkillsFindCommand(Context& context);
std::unique_ptr<cli::Command> NewSkillsAddCommand(Context& context);
std::unique_ptr<cli::Command> NewSkillsListCommand(Context& context);
std::unique_ptr<cli::Command> NewSkillsConfigCommand(Context& context);
std::unique_ptr<cli::Command> NewSkillsInstalledCommand(Context& context);
std::unique_ptr<cli::Command> NewSkillsRemoveCommand(Context& context);

}  // namespace lumora::cmd
