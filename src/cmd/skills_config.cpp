/*
 * `skills config` edits or shows the catalogue settings file in the home directory. --set-url
 * stores a new API base URL, --show prints the loaded settings with the file's path, and a run
 * with neither flag fails. When both flags are given, --set-url is handled and --show is ignored.
 */
#include <memory>
#include <string>

#include "cmd/commands.hpp"
#include "ventaro/client.hpp"
#include "ventaro/presenter.hpp"

// `skills config`.
namespace lumora::cmd {
namespace {

struct SkillsConfigOptions {
  std::string set_url;
  bool show = false;
};

Status runSkillsConfig(Context& context, const SkillsConfigOptions& options) {
  // The dry run applies only to --set-url. With --show alone, --dry-run still loads and prints the
  // settings, since that changes nothing.
  if (context.dry_run && !options.set_url.empty()) {
    context.err << "[dry-run] Would set the API URL to " << options.set_url << " in "
                << ventaro::ConfigFilePath(context.Home()) << "\n"
                << "[dry-run] No changes made. Remove --dry-run to save it.\n";
    context.err.flush();
    return {};
  }
  auto settings = ventaro::LoadConfig(context.Home());
  if (!settings) return Fail(std::move(settings).error());
  ventaro::Presenter show(context.out, context.color);
  if (!options.set_url.empty()) {
    settings->api_base_url = options.set_url;
    // Only api_base_url is changed; the other loaded settings are written back as they were read.
    LUMORA_TRY(ventaro::SaveConfig(context.Home(), *settings));
    show.SettingsUpdated(options.set_url);
    return {};
  }
  // Reached only without --set-url, so printing needs --show; a run with no flag at all is an
  // error.
  if (!options.show) return Fail("use --set-url or --show");
  show.SettingsShown(*settings, ventaro::ConfigFilePath(context.Home()));
  return {};
}

}  // namespace

std::unique_ptr<cli::Command> NewSkillsConfigCommand(Context& context) {
  auto config = std::make_unique<cli::Command>("config", "Configure Ventaro CLI");
  auto options = std::make_shared<SkillsConfigOptions>();
  // Extra arguments are ignored.
  config->SetLong("Configure Ventaro API URL and other settings")
      .SetHandler([&context, options](cli::Command&, const std::vector<std::string>&) {
        return runSkillsConfig(context, *options);
      });
  cli::FlagSet& flags = config->Flags();
  flags.String(&options->set_url, "set-url", "", "Set API base URL");
  flags.Bool(&options->show, "show", false, "Show current configuration");
  return config;
}

}  // namespace lumora::cmd
