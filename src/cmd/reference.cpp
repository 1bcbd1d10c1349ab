/*
 * Builds the reference text that the help topics and the manual pages share: environment variables
 * read, files written, exit statuses and per-command examples. The tables are function-local
 * statics, built on the first call and then kept. Each row names an entry, what it means, and
 * which command paths use it. The environment topic prints two of the tables as aligned columns,
 * the formatting topic is fixed text about JSON output and --jq, and a hidden command writes one
 * manual page per command from the same tables.
 */
#include "cmd/reference.hpp"

#include <algorithm>
#include <ostream>

#include "buildinfo/buildinfo.hpp"
#include "cli/manpage.hpp"
#include "platform/fs.hpp"
#include "service/service.hpp"

namespace lumora::cmd {
namespace {

// Appends the built-in address to a meaning, giving "<meaning> (default <url>)".
std::string withDefault(const char* meaning, const std::string& url) {
  return std::string(meaning) + " (default " + url + ")";
}

// Pads every name to the length of the longest one plus two spaces, after a two-space indent. With
// the names HOME and NO_COLOR the width is 8, so HOME gets six spaces and NO_COLOR two before its
// meaning. Width is counted in bytes, and an empty table gives an empty string.
std::string aligned(const ReferenceRows& rows) {
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.name.size());
  std::string out;
  for (const auto& row : rows) {
    out += "  " + row.name + std::string(width - row.name.size() + 2, ' ') + row.meaning + "\n";
  }
  return out;
}

}  // namespace

namespace {

// Who reads what, by command path below the root; a group stands for all
// its commands. Made where the tables are built, never at start-up.
using Scope = std::vector<std::string>;
// Each member is a list of command paths. A Scopes value is built inside the functions that make
// the tables, and its lists are copied into the rows that use them.
struct Scopes {
  // Commands that call a service.
  Scope network = {"auth login", "auth status", "models",      "images",    "run",
                   "task",       "skills find", "skills list", "skills add"};
  // Commands that load the stored credentials.
  Scope credentials = {"auth", "models", "images", "run", "task"};
  // Commands that send the managed runtime's request headers.
  Scope runtime_headers = {"images", "run", "task"};
  // Commands that use the skill catalogue's settings.
  Scope catalogue = {"skills find", "skills list", "skills add", "skills config"};
  // Commands that remember values for shell completion.
  Scope completion_cache = {"completion", "models list", "skills find", "skills list"};
};

}  // namespace

// The first five rows take their variable names and defaults from the service profiles, so the
// table follows any change made there.
const ReferenceRows& EnvironmentVariables() {
  // Built on every call, but read only while the static below is first initialised.
  const Scopes scope;
  // Each row is a name, its meaning, and the command paths that read it; a list written inline is
  // used where no shared scope fits.
  static const ReferenceRows rows = {
      {service::ProfileOf(service::Id::kAccount).base_url_variable,
       withDefault("account API base URL", service::BuiltInBaseURL(service::Id::kAccount)),
       {"auth"}},
      {service::ProfileOf(service::Id::kModels).base_url_variable,
       withDefault("model-spec service base URL", service::BuiltInBaseURL(service::Id::kModels)),
       {"models", "run"}},
      {service::ProfileOf(service::Id::kGeneration).base_url_variable,
       withDefault("base URL of task status lookups",
                   service::BuiltInBaseURL(service::Id::kGeneration)),
       {"run", "task"}},
      {service::ProfileOf(service::Id::kImages).base_url_variable,
       withDefault("image proxy base URL", service::BuiltInBaseURL(service::Id::kImages)),
       {"images", "run"}},
      {service::ProfileOf(service::Id::kCatalogue).base_url_variable,
       withDefault("skill catalogue base URL, before the one set by skills config",
                   service::BuiltInBaseURL(service::Id::kCatalogue)),
       scope.catalogue},
      {"LUMORA_NO_KEYCHAIN", "exactly 1: keep credentials in the file, never in the keyring",
       scope.credentials},
      {"LUMORA_PROMPT_DISABLED",
       "any value but empty or 0: ask nothing, as without a terminal (skills remove, find -i)",
       {"skills find", "skills remove"}},
      {"LUMORA_DEBUG",
       "1, true or api: trace each request and its bodies on standard error, credentials masked",
       scope.network},
      {"LUMORA_HTTP_VERSION", "1.1: speak HTTP/1.1 only, never HTTP/2", scope.network},
      {"LUMORA_MAX_RETRIES",
       "how often a failed request that is safe to send again is retried (default 0)",
       scope.network},
      {"SSL_CERT_FILE", "CA bundle (PEM) to trust instead of the system's", scope.network},
      {"CURL_CA_BUNDLE", "CA bundle when SSL_CERT_FILE is unset", scope.network},
      {"SSL_CERT_DIR", "hashed directory of CA certificates to trust", scope.network},
      {"DBUS_SESSION_BUS_ADDRESS", "session bus of the keyring; unset: credentials go to the file",
       scope.credentials},
      {"LUMORA_RUNTIME", "name of the managed runtime; vaskir routes requests through its proxy",
       scope.network},
      {"VASKIR_EXEC_TOKEN", "managed-runtime token, used instead of the stored credentials",
       scope.credentials},
      {"VASKIR_TOKEN", "managed-runtime token when VASKIR_EXEC_TOKEN is unset", scope.credentials},
      {"GATEWAY_URL",
       withDefault("the managed runtime's proxy gateway", buildinfo::DefaultVaskirProxyBaseURL()),
       scope.network},
      {"VASKIR_SESSION_ID", "sent as X-Vaskir-Session-ID inside the managed runtime",
       scope.runtime_headers},
      {"VASKIR_TURN_ID", "sent as X-Vaskir-Turn-ID inside the managed runtime",
       scope.runtime_headers},
      {"VASKIR_MESSAGE_ID", "sent as X-Vaskir-Message-ID inside the managed runtime",
       scope.runtime_headers},
      {"VASKIR_AGENT_UUID", "sent as X-Vaskir-Agent-UUID inside the managed runtime",
       scope.runtime_headers},
      {"VASKIR_WORKSPACE_ID", "sent as X-Vaskir-Workspace-ID inside the managed runtime",
       scope.runtime_headers},
      {"VASKIR_AGENT_TEMP_ID", "sent as X-Vaskir-Agent-Temp-ID inside the managed runtime",
       scope.runtime_headers},
      {"VASKIR_SANDBOX_ID", "sent as X-Vaskir-Sandbox-ID inside the managed runtime",
       scope.runtime_headers},
      {"HOME",
       "home directory: credential file, skill settings, skills and agent directories",
       {"auth", "models", "images", "run", "task", "skills", "completion"}},
      {"NO_COLOR", "any non-empty value: no colour in the output", {"skills"}},
      {"TERM", "dumb: no colour in the output", {"skills"}},
      {"BROWSER",
       "program (name or path, run without a shell) that opens the login page",
       {"auth login"}},
      {"XDG_CACHE_HOME", "the completion cache lives in its lumora directory (default ~/.cache)",
       scope.completion_cache},
      {"XDG_STATE_HOME",
       "the task journal, kept and unsaved pictures live in its lumora directory (default "
       "~/.local/state)",
       {"run", "task", "images", "spend"}},
      {"LUMORA_NO_JOURNAL", "exactly 1: record no tasks in the task journal",
       {"run", "task", "spend"}},
      {"LUMORA_KEEP_OUTPUTS",
       "0: keep no copy of pictures generated without --save (default 1: keep them in "
       "~/.local/state/lumora/outputs, at most 1 GiB, oldest removed first)",
       {"images", "run"}},
      {"http_proxy", "proxy for http requests (read by libcurl)", scope.network},
      {"https_proxy, HTTPS_PROXY", "proxy for https requests (read by libcurl)", scope.network},
      {"ALL_PROXY, all_proxy", "proxy for every request (read by libcurl)", scope.network},
      {"NO_PROXY, no_proxy", "hosts reached without a proxy (read by libcurl)", scope.network},
  };
  return rows;
}

// Has the same shape as the variable table: a path pattern, what is stored there, and which
// commands write or read it. Upper-case words such as SLUG, DIR, N and EXT stand for parts filled
// in at run time.
const ReferenceRows& FilesWritten() {
  const Scopes scope;
  // scope supplies the credential, catalogue and completion command lists, as it does in the
  // variable table.
  static const ReferenceRows rows = {
      {"keyring items of service lumora-cli",
       "auth_token, refresh_token and api_key in the Secret Service (the system keyring)",
       scope.credentials},
      {"~/.config/lumora/config.yml",
       "the credentials when the keyring cannot be used (mode 0600); removed by auth logout",
       scope.credentials},
      {"~/.claude/lumora-skills-config.json", "skill catalogue settings written by skills config",
       scope.catalogue},
      {"~/.agents/skills/SLUG",
       "skills installed by skills add, linked into each coding agent's skill directory",
       {"skills add", "skills installed", "skills remove"}},
      {"~/.cache/lumora/model-ids, skill-slugs",
       "model IDs and skill slugs offered by shell completion", scope.completion_cache},
      {"DIR/<task id>-N.EXT, DIR/image-N.EXT",
       "results saved by --save DIR",
       {"run", "task", "images"}},
      {"~/.local/state/lumora/tasks.jsonl",
       "the task journal: ID, model, times, status, output URLs and cost of submitted tasks, "
       "and per day and model the number and cost of those compaction dropped; no "
       "parameters (mode 0600)",
       {"run", "task", "batch", "spend"}},
      {"~/.local/state/lumora/unsaved/image-N.EXT",
       "pictures that --save could not write or whose upload failed, kept because they cannot "
       "be fetched again",
       {"images", "run"}},
      {"~/.local/state/lumora/outputs/image-DATE-TIME-N.EXT",
       "pictures generated without --save (at most 1 GiB, oldest removed first; "
       "LUMORA_KEEP_OUTPUTS=0: none)",
       {"images", "run"}},
  };
  return rows;
}

// Exit statuses with their meanings. 130 and 143 follow the shell convention of 128 plus the
// signal number (SIGINT is 2, SIGTERM is 15).
const std::vector<std::pair<std::string, std::string>>& ExitStatuses() {
  static const std::vector<std::pair<std::string, std::string>> rows = {
      {"0", "success"},
      {"1", "any failure, reported on standard error as \"Error: ...\""},
      {"130", "interrupted by Ctrl-C (SIGINT)"},
      {"143", "terminated (SIGTERM)"},
  };
  return rows;
}

// Examples keyed by command path below the root, in the same form as the scopes; each value is a
// block of indented lines.
const std::vector<std::pair<std::string, std::string>>& ManPageExamples() {
  static const std::vector<std::pair<std::string, std::string>> rows = {
      {"",
       "  lumora models list --type video\n"
       "  lumora run seedance_2_0 --param prompt=\"a cat running\"\n"
       "  lumora skills find video"},
      {"auth login", "  lumora auth login"},
      {"auth status", "  lumora auth status"},
      {"auth token", "  lumora auth token"},
      {"auth set-key", "  lumora auth set-key sk-your-key"},
      {"auth logout", "  lumora auth logout"},
      {"skills find",
       "  lumora skills find video\n"
       "  lumora skills find --category media"},
      {"skills list", "  lumora skills list --category development"},
      {"skills add",
       "  lumora skills add lumora-video\n"
       "  lumora skills add lumora-video --version 1.1.0 --yes"},
      {"skills config", "  lumora skills config --show"},
      {"skills installed", "  lumora skills installed"},
      {"skills remove", "  lumora skills remove lumora-video --yes"},
      {"version", "  lumora version"},
      {"completion bash", "  lumora completion bash"},
      {"completion zsh", "  lumora completion zsh"},
      {"completion fish", "  lumora completion fish"},
  };
  return rows;
}

// The topic has no handler; its long text comes from the lambda, with both tables under their own
// headings.
std::unique_ptr<cli::Command> NewEnvironmentTopic() {
  auto topic = std::make_unique<cli::Command>(
      "environment", "Environment variables that lumora reads and files it writes");
  // Built only when shown: every other run would pay for the tables.
  topic->SetLongFrom([] {
    // Both tables use the layout from aligned, and each is aligned on its own longest name, so the
    // two blocks can differ in width.
    return "Environment variables that lumora reads:\n\n" + aligned(EnvironmentVariables()) +
           "\nFiles that lumora writes:\n\n" + aligned(FilesWritten());
  });
  // Ownership passes to the caller with the unique_ptr, and the caller places the topic in the
  // command tree.
  return topic;
}

// A help topic only: its long text is fixed, but it is still given as a lambda so the string is
// built only when the topic is shown.
std::unique_ptr<cli::Command> NewFormattingTopic() {
  auto topic = std::make_unique<cli::Command>("formatting", "JSON output and --jq expressions");
  topic->SetLongFrom([] {
    return std::string(
        "Commands with --output json print one JSON document: members in a fixed\n"
        "order, indented by two spaces; each command's help lists its fields.\n"
        "\n"
        "--jq EXPR (-q EXPR) runs the expression over exactly that document and\n"
        "prints each result on a line of its own:\n"
        "  a string        as text, without quotes\n"
        "  null            as an empty line\n"
        "  anything else   as compact JSON\n"
        "\n"
        "--jq implies --output json, and any other --output is refused. The\n"
        "expression is checked before anything is sent or paid for: one that does\n"
        "not compile fails with \"invalid --jq expression: ...\" and exit status 1.\n"
        "An expression that fails on the output ends the command with exit status 1\n"
        "after the results it made before; on a result that was paid for (run,\n"
        "images generate, task wait) the whole JSON is printed instead. On batch the\n"
        "expression runs on each final record.\n"
        "\n"
        "Examples:\n"
        "  lumora models list --jq '.models[].id'\n"
        "  lumora task list --jq '.[] | select(.status == \"failed\") | .id'\n"
        "  lumora run seedance_2_0 --param prompt=\"a cat\" --jq '.output[].content[].url'\n"
        "\n"
        "The expressions are those of libjq 1.6 (Debian's libjq1), loaded only when\n"
        "--jq is given. Newer versions of the language added things 1.6 lacks:\n"
        "  - the functions pick, abs, toarray, trim, ltrim, rtrim, trimstr,\n"
        "    have_decnum, have_literal_numbers, add/1, debug/1, scan/2, and the\n"
        "    formats @base32d and @urid;\n"
        "  - if without else (write \"else .\") and .a.[0] (write .a[0]);\n"
        "  - limit(0; f) gives f's first value instead of none, and a negative\n"
        "    limit gives all of them instead of an error;\n"
        "  - error(null) ends the output like empty instead of failing;\n"
        "  - sub and gsub with a pattern that matches the empty string never end.\n"
        "\n"
        "Numbers are read as doubles: integers past 2^53 (9007199254740992) lose\n"
        "their last digits once the expression holds them (9007199254740993 becomes\n"
        "9007199254740992), and a document nested deeper than 256 levels cannot be\n"
        "read at all. Modules are looked for in ~/.jq.");
  });
  return topic;
}

// Hidden from help, and given exactly one argument: the target directory.
std::unique_ptr<cli::Command> NewManPagesCommand() {
  auto command = std::make_unique<cli::Command>("__manpages <directory>",
                                                "Write the manual pages into a directory");
  command->SetHidden(true).SetArgs(cli::ExactArgs(1));
  // self is the hidden command itself; its root supplies the program name and the commands to
  // document.
  command->SetHandler([](cli::Command& self, const std::vector<std::string>& args) -> Status {
    // Every page shares a header of the root name and build version, and all pages get the same
    // tables.
    const cli::ManPageCommon common{std::string(self.Root().Name()) + " " + buildinfo::Version(),
                                    EnvironmentVariables(), FilesWritten(), ExitStatuses(),
                                    ManPageExamples()};
    // The directory and any missing parents are created first, with mode 0755, so a failure here
    // stops before any page is written.
    LUMORA_TRY(fs::MkdirAll(args[0], 0755));
    // ManPageCommands decides which commands get a page, and each page is named after its command
    // with the section suffix .1.
    for (cli::Command* command : cli::ManPageCommands(self.Root())) {
      const std::string path = fs::Join({args[0], cli::ManPageName(*command) + ".1"});
      // Each page is written atomically with mode 0644, so it is either complete or absent. The
      // first failure ends the loop, and pages already written stay in place.
      LUMORA_TRY(fs::WriteFileAtomic(path, cli::ManPage(*command, common), 0644));
    }
    return {};
  });
  return command;
}

}  // namespace lumora::cmd
