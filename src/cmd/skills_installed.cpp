#include <memory>
#include <string>

#include "cmd/commands.hpp"
#include "cmd/confirm.hpp"
#include "cmd/value_completion.hpp"
#include "platform/format.hpp"
#include "platform/fs.hpp"
#include "platform/term.hpp"
#include "ventaro/installed.hpp"
#include "ventaro/service.hpp"

// `skills installed` and `skills remove`: the skills in the global repository.
namespace lumora::cmd {
namespace {

struct SkillsRemoveOptions {
  bool yes = false;
};

Status runSkillsInstalled(Context& context) {
  auto skills = ventaro::ListInstalledSkills(context.Home());
  if (!skills) return Fail(std::move(skills).error());
  std::ostream& out = context.out;
  const bool color = context.color;
  if (skills->empty()) {
    out << "No skills installed.\n";
    return {};
  }
  for (const auto& skill : *skills) {
    out << term::Paint(term::Style::kCyan, skill.slug, color);
    if (!skill.version.empty()) {
      out << " " << term::Paint(term::Style::kGreen, "v" + skill.version, color);
    }
    out << "\n  " << term::Paint(term::Style::kGrey, "Agents:", color) << " ";
    if (skill.linked_agents.empty()) out << "none";
    for (std::size_t i = 0; i < skill.linked_agents.size(); ++i) {
      out << (i == 0 ? "" : ", ") << skill.linked_agents[i].display_name;
    }
    out << "\n";
  }
  return {};
}

}  // namespace

std::unique_ptr<cli::Command> NewSkillsInstalledCommand(Context& context) {
  auto installed = std::make_unique<cli::Command>("installed", "List installed skills");
  installed
      ->SetLong(
          "List the skills in the global repository (~/.agents/skills) with their\n"
          "version when known and the agents linked to each.")
      .SetHandler([&context](cli::Command&, const std::vector<std::string>&) {
        return runSkillsInstalled(context);
      });
  return installed;
}

std::unique_ptr<cli::Command> NewSkillsRemoveCommand(Context& context) {
  auto remove = std::make_unique<cli::Command>("remove <slug>", "Remove an installed skill");
  auto options = std::make_shared<SkillsRemoveOptions>();
  remove
      ->SetLong(
          "Remove a skill's global copy and every agent link that points at it.\n"
          "Real directories or files at an agent's link path are left alone.\n"
          "Asks for confirmation on the terminal unless --yes is given; without a\n"
          "terminal to ask on it refuses to remove anything unless --yes is given.")
      .SetArgs(cli::ExactArgs(1))
      .SetHandler([&context, options](cli::Command&,
                                      const std::vector<std::string>& args) -> Status {
        if (context.dry_run) {
          LUMORA_TRY(ventaro::CheckSlug(args.at(0)));
          context.err << "[dry-run] Would remove skill: "
                      << ventaro::SkillEntryPath(context.Home(), args.at(0))
                      << " and the agent links that point at it\n"
                      << "[dry-run] No changes made. Remove --dry-run to remove it.\n";
          context.err.flush();
          return Status{};
        }
        const std::string& slug = args.at(0);
        auto confirm = [&](std::size_t link_count) -> Result<bool> {
          const std::string question =
              "Remove skill " + term::Paint(term::Style::kCyan, slug, context.color) + " and " +
              std::to_string(link_count) + " agent link(s)? [y/N] ";
          auto confirmed = Confirm(context, question, "remove skill " + format::Quote(slug));
          if (confirmed && !*confirmed) {
            context.err << term::Paint(term::Style::kYellow, "Removal cancelled.", context.color)
                        << "\n";
          }
          return confirmed;
        };
        return ventaro::RemoveSkill(context.Home(), slug, options->yes, confirm, context.out,
                                    context.color);
      });
  remove->Flags().BoolP(&options->yes, "yes", 'y', false, "Skip confirmation prompts");
  remove->SetArgCompleter(InstalledSkillCompleter(context));
  return remove;
}

}  // namespace lumora::cmd
