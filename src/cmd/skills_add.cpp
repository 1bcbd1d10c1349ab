/*
 * Installs one catalogue skill. AddSkill validates the slug and restores any copy a killed install
 * left aside. It fetches the skill's detail to pick a version, downloads and hashes the archive,
 * and detects the installed agents. Before overwriting an existing entry it asks, unless --yes is
 * given, and then it extracts. The Presenter announces each step before it runs.
 * NewSkillsAddCommand binds the flags to a shared option set and passes the version and --yes to
 * AddSkill.
 */
#include <memory>
#include <string>

#include "cmd/commands.hpp"
#include "cmd/confirm.hpp"
#include "cmd/skills_search.hpp"
#include "cmd/value_completion.hpp"
#include "platform/crypto.hpp"
#include "platform/format.hpp"
#include "platform/fs.hpp"
#include "ventaro/agent_detector.hpp"
#include "ventaro/client.hpp"
#include "ventaro/presenter.hpp"
#include "ventaro/service.hpp"

// `skills add`: installs a skill from the catalogue.
namespace lumora::cmd {
namespace {

struct SkillsAddOptions {
  std::string version;  // -v/--version: this command's own flag, not the root's
  bool global = false;  // accepted; every installation is global
  bool yes = false;
};

}  // namespace

// Takes plain arguments rather than the option set, so it can be called with a slug, a version
// (empty means the latest) and whether to skip the overwrite question.
Status AddSkill(Context& context, const std::string& slug, const std::string& version, bool yes) {
  const SkillsAddOptions options{version, false, yes};
  const std::string home = context.Home();
  // The dry run returns before CheckSlug, so even a slug that would be rejected gets a plan
  // printed.
  if (context.dry_run) {
    // The plan needs neither the catalogue nor the settings file.
    ventaro::PrintDryRunPlan(context.err, slug, options.version, home,
                             ventaro::DetectAllInstalledAgents(home));
    return {};
  }
  LUMORA_TRY(ventaro::CheckSlug(slug));
  const std::string entry = ventaro::SkillEntryPath(home, slug);
  // A killed earlier run may have left the installed copy hidden aside: it is
  // put back before anything else, so that a failure below leaves it in view.
  LUMORA_TRY(ventaro::TidyAfterInterruptedInstall(entry, slug));
  const ventaro::Client client = CatalogueClient(context);
  ventaro::Presenter show(context.out, context.color);

  show.InstallStarted(slug);
  auto detail = client.GetSkillDetail(slug);
  if (!detail) return Fail(std::move(detail).error());
  // Without --version the catalogue's latest is used: if the latest is 1.2.0, then 1.2.0 is
  // downloaded and shown as chosen.
  const std::string chosen =
      options.version.empty() ? detail->latest_version.version : options.version;
  show.SkillChosen(*detail, chosen);

  show.Downloading();
  auto archive = client.DownloadSkill(slug, chosen);
  if (!archive) return Fail(Error::Wrap("Download skill failed: ", std::move(archive).error()));
  // The hash is computed before the overwrite question so that it is already shown, with the
  // detected agents, when the user decides.
  auto sha = crypto::SHA256Hex(*archive);
  if (!sha) return Fail(std::move(sha).error());
  const std::vector<ventaro::AgentConfig> agents = ventaro::DetectAllInstalledAgents(home);
  show.Downloaded(*sha, agents);

  // Only an existing entry prompts. Any answer other than the word y cancels with a success status
  // and leaves the installed copy as it was.
  if (fs::Exists(entry) && !options.yes) {
    show.AskOverwrite(slug);
    if (ReadAnswerWord(context.in) != "y") {
      show.InstallCancelled();
      return {};
    }
  }

  show.Extracting();
  auto installed = ventaro::InstallSkill(*archive, entry, slug, agents);
  // A failed extraction is wrapped with its step name, like the download failure above, so the
  // message tells which stage failed.
  if (!installed) return Fail(Error::Wrap("Extract failed: ", std::move(installed).error()));
  show.Installed(*installed);
  return {};
}

std::unique_ptr<cli::Command> NewSkillsAddCommand(Context& context) {
  auto add = std::make_unique<cli::Command>("add <slug>", "Install a skill");
  auto options = std::make_shared<SkillsAddOptions>();
  add->SetLong("Install a skill from Ventaro to your local or global skills directory")
      .SetArgs(cli::ExactArgs(1))
      .SetHandler([&context, options](cli::Command&, const std::vector<std::string>& args) {
        return AddSkill(context, args.at(0), options->version, options->yes);
      })
      .SetArgCompleter(SkillSlugCompleter(context));
  cli::FlagSet& flags = add->Flags();
  flags.StringP(&options->version, "version", 'v', "",
                "Specific version to install (default: latest)");
  flags.BoolP(&options->global, "global", 'g', false, "Install globally (auto-detects agent)");
  flags.BoolP(&options->yes, "yes", 'y', false, "Skip confirmation prompts");
  return add;
}

}  // namespace lumora::cmd
