#include <iostream>
#include <string>

#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "platform/term.hpp"
#include "ventaro/client.hpp"

// `skills config`.
namespace lumora::cmd {
namespace {

struct SkillsConfigFlags {
  std::string set_url;
  bool show = false;
};
SkillsConfigFlags skills_config_flags;

// `skills config`: reads skills_config_flags; extra arguments are ignored.
Status runSkillsConfig(cli::Command& /*command*/, const std::vector<std::string>& /*args*/) {
  ventaro::Console console{std::cout, std::cerr, std::cin, term::ColorEnabled()};
  if (DryRun() && !skills_config_flags.set_url.empty()) {
    std::cerr << "[dry-run] Would set the API URL to " << skills_config_flags.set_url << " in "
              << ventaro::configFilePath() << "\n"
              << "[dry-run] No changes made. Remove --dry-run to save it.\n";
    std::cerr.flush();
    return {};
  }
  return ventaro::NewClient().Config(skills_config_flags.set_url, skills_config_flags.show,
                                     console);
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
