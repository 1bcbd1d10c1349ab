/*
 * Lists the skills of the global repository and removes one of them. `installed` checks the output
 * form, reads the skills from the home directory, then either builds a JSON array handed to the jq
 * filter, or prints one text entry per skill. `remove` has two paths: a dry run that only checks
 * the slug and reports the directory, or a call to `ventaro::RemoveSkill`. That call gets the
 * `--yes` flag and a callback that asks on the terminal. Both commands keep their flag values in a
 * shared options object that their handler lambda holds.
 */
#include <memory>
#include <string>

#include "cmd/commands.hpp"
#include "cmd/confirm.hpp"
#include "cmd/jq_output.hpp"
#include "cmd/skills_search.hpp"
#include "cmd/value_completion.hpp"
#include "platform/format.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/term.hpp"
#include "ventaro/installed.hpp"
#include "ventaro/service.hpp"

// `skills installed` and `skills remove`: the skills in the global repository.
namespace lumora::cmd {
namespace {

// Filled by the `--yes` flag before the handler runs; passed as is to RemoveSkill.
struct SkillsRemoveOptions {
  bool yes = false;
};

// Both fields are set by flag parsing; an empty output means the text listing.
struct SkillsInstalledOptions {
  std::string output;
  std::string jq;
};

// Builds one object per skill, in the order ListInstalledSkills returns them, with the keys
// documented in the command's long help.
Result<std::string> installedJSON(const std::vector<ventaro::InstalledSkill>& skills) {
  json::Writer writer(/*indent=*/true);
  writer.BeginArray();
  for (const auto& skill : skills) {
    writer.BeginObject();
    writer.Key("slug");
    writer.String(skill.slug);
    writer.Key("version");
    // An empty version means the skill's SKILL.md gave none, so JSON shows null rather than an
    // empty string.
    if (skill.version.empty()) {
      writer.Null();
    } else {
      writer.String(skill.version);
    }
    // The key is "path" but the value is the skill's entry in the global repository, as the help
    // text describes.
    writer.Key("path");
    writer.String(skill.entry);
    writer.Key("agents");
    writer.BeginArray();
    for (const auto& agent : skill.linked_agents) {
      writer.BeginObject();
      writer.Key("name");
      writer.String(agent.name);
      writer.Key("display_name");
      writer.String(agent.display_name);
      writer.EndObject();
    }
    writer.EndArray();
    writer.EndObject();
  }
  writer.EndArray();
  auto text = std::move(writer).Finish();
  // The newline is added only on success, so the printed document ends its line; a writer error
  // passes through unchanged.
  if (text) *text += '\n';
  return text;
}

Status runSkillsInstalled(Context& context, const SkillsInstalledOptions& options) {
  // The output form is checked before the skills are read, so a bad `--output` fails without
  // touching the file system.
  LUMORA_TRY(CheckListingOutput(options.output));
  auto filter = JsonFilter::Prepare(options.jq, options.output);
  if (!filter) return Fail(std::move(filter).error());
  auto skills = ventaro::ListInstalledSkills(context.Home());
  if (!skills) return Fail(std::move(skills).error());
  std::ostream& out = context.out;
  // JSON is written even when no skill is installed; the "No skills installed." line belongs to
  // the text form only.
  if (filter->Output() == "json") {
    auto text = installedJSON(*skills);
    if (!text) return Fail(std::move(text).error());
    return filter->Print(out, *text);
  }
  const bool color = context.color;
  if (skills->empty()) {
    out << "No skills installed.\n";
    return {};
  }
  for (const auto& skill : *skills) {
    out << term::Paint(term::Style::kCyan, skill.slug, color);
    // The version is shown with a "v" prefix, for example "v1.2"; a skill without a version shows
    // the slug alone.
    if (!skill.version.empty()) {
      out << " " << term::Paint(term::Style::kGreen, "v" + skill.version, color);
    }
    out << "\n  " << term::Paint(term::Style::kGrey, "Agents:", color) << " ";
    // Prints "none" when no agent links to the skill; otherwise the display names are joined by ",
    // ".
    if (skill.linked_agents.empty()) out << "none";
    for (std::size_t i = 0; i < skill.linked_agents.size(); ++i) {
      out << (i == 0 ? "" : ", ") << skill.linked_agents[i].display_name;
    }
    out << "\n";
  }
  return {};
}

}  // namespace

// The options object is shared with the handler, so the flag values parsed into it are still there
// when the handler runs.
std::unique_ptr<cli::Command> NewSkillsInstalledCommand(Context& context) {
  auto installed = std::make_unique<cli::Command>("installed", "List installed skills");
  auto options = std::make_shared<SkillsInstalledOptions>();
  installed
      ->SetLong(
          "List the skills in the global repository (~/.agents/skills) with their\n"
          "version when known and the agents linked to each.\n"
          "\n"
          "Output fields (--output json), one object per skill:\n"
          "  slug           Skill identifier\n"
          "  version        Version from the skill's SKILL.md, or null when unknown\n"
          "  path           The skill's directory in the global repository\n"
          "  agents         The agents linked to it, each with name and display_name")
      .SetHandler([&context, options](cli::Command&, const std::vector<std::string>&) {
        return runSkillsInstalled(context, *options);
      });
  cli::FlagSet& flags = installed->Flags();
  flags.String(&options->output, "output", "", "Output format: json (one object per skill)");
  flags.Lookup("output")->complete = Words({"json"});
  DeclareJqFlag(flags, &options->jq);
  return installed;
}

// The slug argument is completed from the installed skills; exactly one argument is required.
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
        // A dry run still rejects a malformed slug before it prints a path built from it, and it
        // writes to stderr only.
        if (context.dry_run) {
          LUMORA_TRY(ventaro::CheckSlug(args.at(0)));
          context.err << "[dry-run] Would remove skill: "
                      << ventaro::SkillEntryPath(context.Home(), args.at(0))
                      << " and the agent links that point at it\n"
                      << "[dry-run] No changes made. Remove --dry-run to remove it.\n";
          context.err.flush();
          return Status{};
        }
        // This reference into args stays valid while RemoveSkill runs, because the confirm lambda
        // captures it and is only called during that call.
        const std::string& slug = args.at(0);
        // RemoveSkill gives the number of agent links it found. With 2 links the question reads
        // "Remove skill <slug> and 2 agent link(s)? [y/N] ".
        auto confirm = [&](std::size_t link_count) -> Result<bool> {
          const std::string question =
              "Remove skill " + term::Paint(term::Style::kCyan, slug, context.color) + " and " +
              std::to_string(link_count) + " agent link(s)? [y/N] ";
          // The second text names the action for Confirm's own messages.
          auto confirmed = Confirm(context, question, "remove skill " + format::Quote(slug));
          // A clear "no" prints the cancellation note; an error from Confirm and a "yes" are
          // passed back to RemoveSkill as they are.
          if (confirmed && !*confirmed) {
            context.err << term::Paint(term::Style::kYellow, "Removal cancelled.", context.color)
                        << "\n";
          }
          return confirmed;
        };
        // Results go to stdout and prompts to stderr, so a scripted removal keeps its output apart
        // from the question.
        return ventaro::RemoveSkill(context.Home(), slug, options->yes, confirm, context.out,
                                    context.color);
      });
  remove->Flags().BoolP(&options->yes, "yes", 'y', false, "Skip confirmation prompts");
  remove->SetArgCompleter(InstalledSkillCompleter(context));
  return remove;
}

}  // namespace lumora::cmd
