#include "cmd/reference.hpp"

#include <algorithm>
#include <ostream>

#include "buildinfo/buildinfo.hpp"
#include "cli/manpage.hpp"
#include "platform/fs.hpp"

namespace lumora::cmd {
namespace {

std::string withDefault(const char* meaning, const char* url) {
  return std::string(meaning) + " (default " + url + ")";
}

std::string aligned(const ReferenceRows& rows) {
  std::size_t width = 0;
  for (const auto& [name, meaning] : rows) width = std::max(width, name.size());
  std::string out;
  for (const auto& [name, meaning] : rows) {
    out += "  " + name + std::string(width - name.size() + 2, ' ') + meaning + "\n";
  }
  return out;
}

}  // namespace

const ReferenceRows& EnvironmentVariables() {
  static const ReferenceRows rows = {
      {"LUMORA_BASE_URL", withDefault("account API base URL", buildinfo::AccountBaseURL())},
      {"LUMORA_MODELS_URL", withDefault("model-spec service base URL", buildinfo::ModelsBaseURL())},
      {"LUMORA_GENERATION_URL",
       withDefault("base URL of task status lookups", buildinfo::GenerationBaseURL())},
      {"LUMORA_VASKIR_PROXY_URL", withDefault("image proxy base URL", buildinfo::ProxyBaseURL())},
      {"LUMORA_VENTARO_URL",
       withDefault("skill catalogue base URL, before the one set by skills config",
                   buildinfo::VentaroBaseURL())},
      {"LUMORA_NO_KEYCHAIN", "exactly 1: keep credentials in the file, never in the keyring"},
      {"LUMORA_DEBUG", "api: trace each request on standard error, credentials masked"},
      {"LUMORA_HTTP_VERSION", "1.1: speak HTTP/1.1 only, never HTTP/2"},
      {"LUMORA_MAX_RETRIES",
       "how often a failed request that is safe to send again is retried (default 0)"},
      {"SSL_CERT_FILE", "CA bundle (PEM) to trust instead of the system's"},
      {"CURL_CA_BUNDLE", "CA bundle when SSL_CERT_FILE is unset"},
      {"SSL_CERT_DIR", "hashed directory of CA certificates to trust"},
      {"DBUS_SESSION_BUS_ADDRESS", "session bus of the keyring; unset: credentials go to the file"},
      {"LUMORA_RUNTIME", "name of the managed runtime; vaskir routes requests through its proxy"},
      {"VASKIR_EXEC_TOKEN", "managed-runtime token, used instead of the stored credentials"},
      {"VASKIR_TOKEN", "managed-runtime token when VASKIR_EXEC_TOKEN is unset"},
      {"GATEWAY_URL",
       withDefault("the managed runtime's proxy gateway", buildinfo::DefaultVaskirProxyBaseURL())},
      {"VASKIR_SESSION_ID", "sent as X-Vaskir-Session-ID inside the managed runtime"},
      {"VASKIR_TURN_ID", "sent as X-Vaskir-Turn-ID inside the managed runtime"},
      {"VASKIR_MESSAGE_ID", "sent as X-Vaskir-Message-ID inside the managed runtime"},
      {"VASKIR_AGENT_UUID", "sent as X-Vaskir-Agent-UUID inside the managed runtime"},
      {"VASKIR_WORKSPACE_ID", "sent as X-Vaskir-Workspace-ID inside the managed runtime"},
      {"VASKIR_AGENT_TEMP_ID", "sent as X-Vaskir-Agent-Temp-ID inside the managed runtime"},
      {"VASKIR_SANDBOX_ID", "sent as X-Vaskir-Sandbox-ID inside the managed runtime"},
      {"HOME", "home directory: credential file, skill settings, skills and agent directories"},
      {"NO_COLOR", "any non-empty value: no colour in the output"},
      {"TERM", "dumb: no colour in the output"},
      {"BROWSER", "program (name or path, run without a shell) that opens the login page"},
      {"XDG_CACHE_HOME", "the completion cache lives in its lumora directory (default ~/.cache)"},
      {"XDG_STATE_HOME",
       "the task journal and unsaved pictures live in its lumora directory (default "
       "~/.local/state)"},
      {"LUMORA_NO_JOURNAL", "exactly 1: record no tasks in the task journal"},
      {"http_proxy", "proxy for http requests (read by libcurl)"},
      {"https_proxy, HTTPS_PROXY", "proxy for https requests (read by libcurl)"},
      {"ALL_PROXY, all_proxy", "proxy for every request (read by libcurl)"},
      {"NO_PROXY, no_proxy", "hosts reached without a proxy (read by libcurl)"},
  };
  return rows;
}

const ReferenceRows& FilesWritten() {
  static const ReferenceRows rows = {
      {"keyring items of service lumora-cli",
       "auth_token, refresh_token and api_key in the Secret Service (the system keyring)"},
      {"~/.config/lumora/config.yml",
       "the credentials when the keyring cannot be used (mode 0600); removed by auth logout"},
      {"~/.claude/lumora-skills-config.json", "skill catalogue settings written by skills config"},
      {"~/.agents/skills/SLUG",
       "skills installed by skills add, linked into each coding agent's skill directory"},
      {"~/.cache/lumora/model-ids, skill-slugs",
       "model IDs and skill slugs offered by shell completion"},
      {"DIR/<task id>-N.EXT, DIR/image-N.EXT", "results saved by --save DIR"},
      {"~/.local/state/lumora/tasks.jsonl",
       "the task journal: ID, model, times, status and output URLs of submitted tasks, no "
       "parameters (mode 0600)"},
      {"~/.local/state/lumora/unsaved/image-N.EXT",
       "pictures that --save could not write, kept because they cannot be fetched again"},
  };
  return rows;
}

std::unique_ptr<cli::Command> NewEnvironmentTopic() {
  auto topic = std::make_unique<cli::Command>(
      "environment", "Environment variables that lumora reads and files it writes");
  topic->SetLong("Environment variables that lumora reads:\n\n" + aligned(EnvironmentVariables()) +
                 "\nFiles that lumora writes:\n\n" + aligned(FilesWritten()));
  return topic;
}

std::unique_ptr<cli::Command> NewManPagesCommand() {
  auto command = std::make_unique<cli::Command>("__manpages <directory>",
                                                "Write the manual pages into a directory");
  command->SetHidden(true).SetArgs(cli::ExactArgs(1));
  command->SetHandler([](cli::Command& self, const std::vector<std::string>& args) -> Status {
    cli::ManPageCommon common{std::string(self.Root().Name()) + " " + buildinfo::Version(),
                              EnvironmentVariables(), FilesWritten()};
    LUMORA_TRY(fs::MkdirAll(args[0], 0755));
    for (cli::Command* command : cli::ManPageCommands(self.Root())) {
      const std::string path = fs::Join({args[0], cli::ManPageName(*command) + ".1"});
      LUMORA_TRY(fs::WriteFileAtomic(path, cli::ManPage(*command, common), 0644));
    }
    return {};
  });
  return command;
}

}  // namespace lumora::cmd
