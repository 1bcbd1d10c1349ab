#include <string>

#include "cmd/commands.hpp"

// `skills config`.
namespace lumora::cmd {
namespace {

struct SkillsConfigFlags {
  std::string set_url;
  bool show = false;
};
SkillsConfigFlags skills_config_flags;

// `skills config`: reads skills_config_flags; extra arguments are ignored.
Status runSkillsConfig(cli::Command& command, const std::vector<std::string>& /*args*/) {
  return NotAvailableYet(command);
}

}  // namespace

std::unique_ptr<cli::Command> NewSkillsConfigCommand() {
  auto config = std::make_unique<cli::Command>("config", "Configure Ventaro CLI");
  config->SetLong("Configure Ventaro API URL and other settings").SetHandler(runSkillsConfig);
  cli::FlagSet& flags = config->Flags();
  flags.String(&skills_config_flags.set_url, "set-url", "", "Set API base URL");
  flags.Bool(&skills_config_flags.show, "show", false, "Show current configuration");
  return config;
}

}  // namespace lumora::cmd
