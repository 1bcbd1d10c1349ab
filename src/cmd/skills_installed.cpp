#include <iostream>
#include <string>

#include "cmd/commands.hpp"
#include "platform/fs.hpp"
#include "platform/term.hpp"
#include "ventaro/installed.hpp"

// `skills installed` and `skills remove`: the skills in the global repository.
namespace lumora::cmd {
namespace {

struct SkillsRemoveFlags {
  bool yes = false;
};
SkillsRemoveFlags skills_remove_flags;

Status runSkillsInstalled(cli::Command& command, const std::vector<std::string>& /*args*/) {
  auto skills = ventaro::ListInstalledSkills(fs::HomeDir());
  if (!skills) return Fail(std::move(skills).error());
  std::ostream& out = command.Out();
  const bool color = term::ColorEnabled();
  if (skills->empty()) {
    out << "No skills installed.\n";
    return {};
  }
  for (const auto& skill : *skills) {
    out << term::Paint(term::Style::kCyan, skill.slug, color);
    if (!skill.version.empty())
      out << " " << term::Paint(term::Style::kGreen, "v" + skill.version, color);
    out << "\n  " << term::Paint(term::Style::kGrey, "Agents:", color) << " ";
    if (skill.linked_agents.empty()) out << "none";
    for (std::size_t i = 0; i < skill.linked_agents.size(); ++i) {
      out << (i == 0 ? "" : ", ") << skill.linked_agents[i].DisplayName;
    }
    out << "\n";
  }
  return {};
}

Status runSkillsRemove(cli::Command& command, const std::vector<std::string>& args) {
  ventaro::Console console{command.Out(), command.Err(), std::cin, term::ColorEnabled()};
  return ventaro::RemoveSkill(fs::HomeDir(), args[0], skills_remove_flags.yes, console);
}

}  // namespace

std::unique_ptr<cli::Command> NewSkillsInstalledCommand() {
  auto installed = std::make_unique<cli::Command>("installed", "List installed skills");
  installed
      ->SetLong(
          "List the skills in the global repository (~/.agents/skills) with their\n"
          "version when known and the agents linked to each.")
      .SetHandler(runSkillsInstalled);
  return installed;
}

std::unique_ptr<cli::Command> NewSkillsRemoveCommand() {
  auto remove = std::make_unique<cli::Command>("remove <slug>", "Remove an installed skill");
  remove
      ->SetLong(
          "Remove a skill's global copy and every agent link that points at it.\n"
          "Real directories or files at an agent's link path are left alone.\n"
          "Asks for confirmation unless --yes is given.")
      .SetArgs(cli::ExactArgs(1))
      .SetHandler(runSkillsRemove);
  remove->Flags().BoolP(&skills_remove_flags.yes, "yes", 'y', false, "Skip confirmation prompts");
  return remove;
}

}  // namespace lumora::cmd
