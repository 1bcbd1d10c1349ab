#pragma once

#include <memory>

#include "cli/command.hpp"
#include "cmd/context.hpp"

// The command groups that root.cpp attaches to the tree; one constructor per
// file of src/cmd. Each command owns its options; its handler reads them and
// works through `context`, which outlives the tree.
namespace lumora::cmd {

// The whole tree: the root, with each top-level command declared the first
// time a run reaches it.
std::unique_ptr<cli::Command> NewRootCommand(Context& context);

// The top-level commands, declared on first use: each fills in the body of a
// command that the root created with its name and summary.
void DeclareAuthCommand(cli::Command& auth, Context& context);
void DeclareModelsCommand(cli::Command& models, Context& context);
void DeclareImagesCommand(cli::Command& images, Context& context);
void DeclareRunCommand(cli::Command& run, Context& context);
void DeclareBatchCommand(cli::Command& batch, Context& context);
void DeclareTaskCommand(cli::Command& task, Context& context);
void DeclareSpendCommand(cli::Command& spend, Context& context);
void DeclareSkillsCommand(cli::Command& skills, Context& context);
void DeclareVersionCommand(cli::Command& version, Context& context);
void DeclareMcpCommand(cli::Command& mcp, Context& context);

// The children of `skills`, one per file.
std::unique_ptr<cli::Command> NewSkillsFindCommand(Context& context);
std::unique_ptr<cli::Command> NewSkillsAddCommand(Context& context);
std::unique_ptr<cli::Command> NewSkillsListCommand(Context& context);
std::unique_ptr<cli::Command> NewSkillsConfigCommand(Context& context);
std::unique_ptr<cli::Command> NewSkillsInstalledCommand(Context& context);
std::unique_ptr<cli::Command> NewSkillsRemoveCommand(Context& context);

}  // namespace lumora::cmd
