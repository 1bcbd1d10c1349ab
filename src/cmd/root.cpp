#include "cmd/root.hpp"

#include <string>
#include <vector>

#include "buildinfo/buildinfo.hpp"
#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "cmd/reference.hpp"
#include "config/config.hpp"

namespace lumora::cmd {

bool& DryRun() {
  static bool dry_run = false;
  return dry_run;
}

std::unique_ptr<cli::Command> NewRootCommand() {
  auto root = std::make_unique<cli::Command>(
      "lumora", "Lumora CLI - Access multimodal AI with a single API Key");
  root->SetLong(
      "Lumora CLI lets you manage your account, browse models, and call multimodal AI services "
      "via API Key.");
  root->SetVersion(buildinfo::Version());
  root->PersistentFlags().Bool(&DryRun(), "dry-run", false,
                               "Print what would be executed without making any changes");
  // A dry run must not change the credential stores either, whatever the command.
  root->SetPersistentPreRun([] { config::SetDryRun(DryRun()); });
  root->AddCommand(NewAuthCommand());
  root->AddCommand(NewModelsCommand());
  root->AddCommand(NewImagesCommand());
  root->AddCommand(NewRunCommand());
  root->AddCommand(NewTaskCommand());
  root->AddCommand(NewSkillsCommand());
  root->AddCommand(NewVersionCommand());
  root->AddCommand(NewEnvironmentTopic());
  root->AddCommand(NewManPagesCommand());
  return root;
}

int Execute(int argc, char** argv) {
  std::vector<std::string> args;
  args.reserve(argc > 1 ? static_cast<std::size_t>(argc - 1) : 0);
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return NewRootCommand()->Execute(args);
}

}  // namespace lumora::cmd
