#include <string>

#include "cmd/commands.hpp"

// `skills list`.
namespace lumora::cmd {
namespace {

struct SkillsListFlags {
  std::string category;
  std::string sort;  // accepted, no effect
};
SkillsListFlags skills_list_flags;

// `skills list`: reads skills_list_flags; extra arguments are ignored.
Status runSkillsList(cli::Command& command, const std::vector<std::string>& /*args*/) {
  return NotAvailableYet(command);
}

}  // namespace

std::unique_ptr<cli::Command> NewSkillsListCommand() {
  auto list = std::make_unique<cli::Command>("list", "List skills");
  list->SetLong("List all available skills from Ventaro").SetHandler(runSkillsList);
  cli::FlagSet& flags = list->Flags();
  flags.StringP(&skills_list_flags.category, "category", 'c', "", "Filter by category");
  flags.StringP(&skills_list_flags.sort, "sort", 's', "", "Sort by (stars, downloads, updated)");
  return list;
}

}  // namespace lumora::cmd
