// Black-box tests of the command shell: dispatch, help and usage,
// argument and flag errors, version, and the completion scripts.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace lumora::testing {
namespace {

// The exact stdout of root help. The tests compare it byte for byte, so any change to a command's
// short text, its order or the root flags must be made here too; commands are listed in
// alphabetical order.
const std::string kRootHelp =
    "Lumora CLI lets you manage your account, browse models, and call multimodal AI services "
    "via API Key.\n"
    "\n"
    "Usage:\n"
    "  lumora [command]\n"
    "\n"
    "Available Commands:\n"
    "  auth        Manage authentication\n"
    "  batch       Run many generations from a JSON Lines file, resumably\n"
    "  completion  Generate the autocompletion script for the specified shell\n"
    "  help        Help about any command\n"
    "  images      Generate images through the Lumora proxy\n"
    "  mcp         Serve the tools to coding agents over MCP (stdio)\n"
    "  models      Browse available models\n"
    "  run         Run a model and wait for the result\n"
    "  skills      Manage agent skills from Ventaro\n"
    "  spend       Show what the generation tasks cost, from the local journal\n"
    "  task        Manage generation tasks\n"
    "  version     Show CLI version\n"
    "\n"
    "Flags:\n"
    "      --dry-run   Print what would be executed without making any changes\n"
    "  -h, --help      help for lumora\n"
    "  -v, --version   version for lumora\n"
    "\n"
    "Additional help topics:\n"
    "  environment Environment variables that lumora reads and files it writes\n"
    "  formatting  JSON output and --jq expressions\n"
    "\n"
    "Use \"lumora [command] --help\" for more information about a command.\n";

// Appended to every subcommand's help and usage, because --dry-run is defined on the root and
// inherited.
const std::string kGlobalFlags =
    "Global Flags:\n"
    "      --dry-run   Print what would be executed without making any changes\n";

// Help of the auth group. The group prints it alone, with --help, through help auth, and even when
// given stray words, as the Dispatch cases show.
const std::string kAuthHelp =
    "Manage authentication\n"
    "\n"
    "Usage:\n"
    "  lumora auth [command]\n"
    "\n"
    "Available Commands:\n"
    "  login       Log in to your Lumora account\n"
    "  logout      Log out of your Lumora account\n"
    "  set-key     Set or replace the Lumora API key\n"
    "  status      Show current authentication status\n"
    "  token       Print the API key in use\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for auth\n"
    "\n" +
    kGlobalFlags +
    "\n"
    "Use \"lumora auth [command] --help\" for more information about a command.\n";

// The long description of run. Only full help includes it; argument and flag errors print just
// kRunUsage.
const std::string kRunLong =
    "Submit a generation request and poll until the output is ready.\n"
    "\n"
    "Parameters are passed as --param key=value pairs (repeatable).\n"
    "Nested object fields use dot notation: --param camera_control.type=simple\n"
    "Array fields use a JSON string: --param content='[{\"type\":\"text\",\"text\":\"hello\"}]'\n"
    "\n"
    "Values are coerced to the type declared in the model spec\n"
    "(string / int / float / boolean / array). Enum and range constraints\n"
    "are validated before the request is sent.\n"
    "\n"
    "A text value @path uploads the local file at path (at most 50 MiB) to the\n"
    "asset store and sends its address instead: --param image=@cat.png\n"
    "A value that starts with @@ is sent with a single literal @.\n"
    "\n"
    "Exit codes:\n"
    "  0   task succeeded\n"
    "  1   error (validation, network, API, timeout)\n";

// The usage block of run, printed inside help and after run's errors. Flags are sorted by long
// name, and --timeout shows both its own text and the generated default.
const std::string kRunUsage =
    "Usage:\n"
    "  lumora run <model_id> [flags]\n"
    "\n"
    "Examples:\n"
    "  lumora run kling_v2_6_i2v --param image=https://example.com/cat.jpg --param "
    "prompt=\"the cat turns its head\"\n"
    "  lumora run seedance_2_0 --param prompt=\"a cat running\" --param duration=5\n"
    "  lumora run kling_v2_6_i2v --param image=https://example.com/cat.jpg --param "
    "prompt=\"the cat turns its head\" --param mode=pro --output url\n"
    "  lumora run seedance_2_0 --param prompt=\"a cat running\" --param mode=pro --output json\n"
    "\n"
    "Flags:\n"
    "      --check               Validate everything, print the request body and the expected "
    "cost; submit nothing\n"
    "  -h, --help                help for run\n"
    "  -q, --jq string           Apply this expression to the JSON output (see lumora help formatting)\n"
    "      --max-cost string     Refuse to submit when the task's expected cost is known and above "
    "AMOUNT\n"
    "      --no-wait             Submit the task, print its ID and exit (wait later with: lumora "
    "task wait)\n"
    "      --output string       Output format: url (URLs only), json (full response)\n"
    "      --param stringArray   Parameter as key=value (repeatable)\n"
    "      --save string         Download the output files into this directory\n"
    "      --strict-params       Fail on a --param the model's spec does not declare, before "
    "anything is sent\n"
    "      --timeout int         Maximum seconds to wait for result (default 10 minutes) "
    "(default 600)\n"
    "\n" +
    kGlobalFlags;

// Full help is the long text, an empty line, then the usage block.
const std::string kRunHelp = kRunLong + "\n" + kRunUsage;

// Usage of skills find, which accepts at most one query word; it is the expected tail of the
// SkillsFindTwoWords error.
const std::string kSkillsFindUsage =
    "Usage:\n"
    "  lumora skills find [query] [flags]\n"
    "\n"
    "Flags:\n"
    "  -c, --category string   Filter by category\n"
    "      --cursor string     Page cursor for pagination\n"
    "  -h, --help              help for find\n"
    "  -i, --interactive       Interactive mode (browse by category)\n"
    "  -q, --jq string         Apply this expression to the JSON output (see lumora help formatting)\n"
    "      --output string     Output format: json (one page of results)\n"
    "\n" +
    kGlobalFlags;

// Here -v is the local --version string flag of add, not the root's version flag.
const std::string kSkillsAddUsage =
    "Usage:\n"
    "  lumora skills add <slug> [flags]\n"
    "\n"
    "Flags:\n"
    "  -g, --global           Install globally (auto-detects agent)\n"
    "  -h, --help             help for add\n"
    "  -v, --version string   Specific version to install (default: latest)\n"
    "  -y, --yes              Skip confirmation prompts\n"
    "\n" +
    kGlobalFlags;

// Shared by ModelsListHelp, which prefixes the list of output fields, and by the --page,
// --page-size and --version errors.
const std::string kModelsListUsage =
    "Usage:\n"
    "  lumora models list [flags]\n"
    "\n"
    "Examples:\n"
    "  lumora models list\n"
    "  lumora models list --type video\n"
    "  lumora models list --keywords kirin\n"
    "  lumora models list --output id\n"
    "  lumora models list --output json\n"
    "\n"
    "Flags:\n"
    "  -h, --help              help for list\n"
    "  -q, --jq string         Apply this expression to the JSON output (see lumora help formatting)\n"
    "      --keywords string   Search by keyword\n"
    "      --output string     Output format: id (IDs only), json (full response)\n"
    "      --page int          Page number (default 1)\n"
    "      --page-size int     Results per page (default 20)\n"
    "      --type string       Filter by type (video, image, audio)\n"
    "\n" +
    kGlobalFlags;

// The model, response format and size flags show their quoted string defaults, and --timeout shows
// 600.
const std::string kImagesGenerateHelp =
    "Generate an image through the proxy-backed image API\n"
    "\n"
    "Usage:\n"
    "  lumora images generate [flags]\n"
    "\n"
    "Examples:\n"
    "  lumora images generate --prompt=\"a blue cat\" --output json\n"
    "  lumora images generate --model gpt-image-2 --prompt=\"a blue cat\" --size 1024x1024\n"
    "  lumora images generate --prompt=\"a blue cat\" --output url\n"
    "\n"
    "Flags:\n"
    "  -h, --help                     help for generate\n"
    "  -q, --jq string                Apply this expression to the JSON output (see lumora help formatting)\n"
    "      --model string             Image model ID (default \"gpt-image-2\")\n"
    "      --output string            Output format: url (assets CDN URLs), json (full "
    "response)\n"
    "      --prompt string            Prompt to generate\n"
    "      --response-format string   Response format (default \"b64_json\")\n"
    "      --save string              Save the pictures into this directory\n"
    "      --size string              Image size (default \"1024x1024\")\n"
    "      --timeout int              Maximum seconds to wait for image generation (default "
    "600)\n"
    "\n" +
    kGlobalFlags;

// In this command the exit-code section is part of the long text, so it comes before Usage.
const std::string kTaskStatusHelp =
    "Fetch the current status of a generation task by its ID.\n"
    "\n"
    "Exit codes:\n"
    "  0   request succeeded (task may still be in_progress)\n"
    "  1   error (network, API, missing credentials)\n"
    "\n"
    "Usage:\n"
    "  lumora task status <task_id> [flags]\n"
    "\n"
    "Examples:\n"
    "  lumora task status d758n65e878c73cmdg20\n"
    "  lumora task status d758n65e878c73cmdg20 --output url\n"
    "  lumora task status d758n65e878c73cmdg20 --output json\n"
    "\n"
    "Flags:\n"
    "  -h, --help            help for status\n"
    "  -q, --jq string       Apply this expression to the JSON output (see lumora help formatting)\n"
    "      --last            Use the newest task of the journal (see lumora task list)\n"
    "      --output string   Output format: url (URLs only), json (full response)\n"
    "      --save string     Download the output files into this directory\n"
    "\n" +
    kGlobalFlags;

// Help of skills config: a command with flags only and no examples.
const std::string kSkillsConfigHelp =
    "Configure Ventaro API URL and other settings\n"
    "\n"
    "Usage:\n"
    "  lumora skills config [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help             help for config\n"
    "      --set-url string   Set API base URL\n"
    "      --show             Show current configuration\n"
    "\n" +
    kGlobalFlags;

// Help of skills list, whose long text documents the JSON output fields ahead of the usage block.
const std::string kSkillsListHelp =
    "List all available skills from Ventaro\n"
    "\n"
    "Output fields (--output json):\n"
    "  results        The skills found, each with:\n"
    "    slug           Skill identifier, use this in \"lumora skills add <slug>\"\n"
    "    display_name   Human-readable skill name\n"
    "    description    What the skill does\n"
    "    updated_at     When the skill was last updated, as the catalogue gives it\n"
    "  next_cursor    The --cursor value of the next page, or null on the last page\n"
    "\n"
    "Usage:\n"
    "  lumora skills list [flags]\n"
    "\n"
    "Flags:\n"
    "  -c, --category string   Filter by category\n"
    "  -h, --help              help for list\n"
    "  -q, --jq string         Apply this expression to the JSON output (see lumora help formatting)\n"
    "      --output string     Output format: json (one page of results)\n"
    "  -s, --sort string       Sort by (stars, downloads, updated)\n"
    "\n" +
    kGlobalFlags;

// The stderr of a failure presented by the shell: the error line, the usage
// text and an empty line.
std::string presented(const std::string& message, const std::string& usage) {
  // Example: presented("unknown flag: --foo", kRunUsage) gives "Error: unknown flag: --foo\n",
  // then the usage, which already ends in a newline, then one more "\n", leaving an empty last
  // line.
  return "Error: " + message + "\n" + usage + "\n";
}

// One invocation together with its exact expected exit status, stdout and stderr; name labels the
// parameterized test.
struct Case {
  std::string name;
  std::vector<std::string> args;
  int exit_status;
  std::string out;
  std::string err;
};

// Lets gtest print a failing parameter as its case name instead of dumping the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ShellTest : public ::testing::TestWithParam<Case> {};

// Each case runs in its own CommandEnv, and both streams must match exactly, so extra whitespace
// counts as a failure.
TEST_P(ShellTest, ExactOutput) {
  const Case& c = GetParam();
  CommandEnv env;
  ProcessResult result = env.Run(c.args);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, c.exit_status);
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.err, c.err);
}

// The unknown-command error offers no suggestion and prints no usage. UnknownCommandWithFlags
// shows that flags around the word do not change it.
const std::string kUnknownX =
    "Error: unknown command \"x\" for \"lumora\"\n"
    "Run 'lumora --help' for usage.\n";

// Dispatch outcomes: bare invocations and groups print help with status 0, even with stray words.
// Unknown commands fail with status 1 on stderr and suggest near names, for example modles gives
// models, the prefix ver gives version, and ash gives both auth and task.
INSTANTIATE_TEST_SUITE_P(
    Dispatch, ShellTest,
    ::testing::Values(
        Case{"NoArguments", {}, 0, kRootHelp, ""},
        Case{"RootHelpLong", {"--help"}, 0, kRootHelp, ""},
        Case{"RootHelpShort", {"-h"}, 0, kRootHelp, ""},
        Case{"HelpCommand", {"help"}, 0, kRootHelp, ""},
        Case{"DryRunAlone", {"--dry-run"}, 0, kRootHelp, ""},
        Case{"GroupAlone", {"auth"}, 0, kAuthHelp, ""},
        Case{"GroupWithStrayWord", {"auth", "nonsense"}, 0, kAuthHelp, ""},
        Case{"GroupWithStrayWords", {"auth", "foo", "bar"}, 0, kAuthHelp, ""},
        Case{"GroupHelpFlag", {"auth", "--help"}, 0, kAuthHelp, ""},
        Case{"HelpOfGroup", {"help", "auth"}, 0, kAuthHelp, ""},
        Case{"UnknownCommand", {"x"}, 1, "", kUnknownX},
        Case{"UnknownCommandWithFlags", {"--dry-run", "x", "--whatever"}, 1, "", kUnknownX},
        Case{"UnknownCommandSuggestion",
             {"modles"},
             1,
             "",
             "Error: unknown command \"modles\" for \"lumora\"\n"
             "\n"
             "Did you mean this?\n"
             "\tmodels\n"
             "\n"
             "Run 'lumora --help' for usage.\n"},
        Case{"UnknownCommandPrefixSuggestion",
             {"ver"},
             1,
             "",
             "Error: unknown command \"ver\" for \"lumora\"\n"
             "\n"
             "Did you mean this?\n"
             "\tversion\n"
             "\n"
             "Run 'lumora --help' for usage.\n"},
        Case{"UnknownCommandTwoSuggestions",
             {"ash"},
             1,
             "",
             "Error: unknown command \"ash\" for \"lumora\"\n"
             "\n"
             "Did you mean this?\n"
             "\tauth\n"
             "\ttask\n"
             "\n"
             "Run 'lumora --help' for usage.\n"},
        Case{"HelpOfRun", {"help", "run"}, 0, kRunHelp, ""},
        Case{"RunHelpFlag", {"run", "--help"}, 0, kRunHelp, ""},
        Case{"RunHelpShortAfterArg", {"run", "m", "-h"}, 0, kRunHelp, ""},
        Case{"ModelsListHelp",
             {"models", "list", "--help"},
             0,
             "List models available on lumora.\n"
             "\n"
             "Output fields (--output json):\n"
             "  id                 Model identifier, use this as <model_id> in \"lumora models "
             "spec <model_id>\"\n"
             "  name               Human-readable model name\n"
             "  type               Model type: Video | Image | Audio\n"
             "  description        What the model does\n"
             "  input_modalities   Accepted input types: Text | Image | Video | Audio\n"
             "  output_modalities  Output types produced by the model\n"
             "\n"
             "Pagination fields:\n"
             "  total              Total number of matching models\n"
             "  page               Current page\n"
             "  page_size          Results per page\n"
             "  total_pages        Total number of pages\n"
             "\n" +
                 kModelsListUsage,
             ""},
        Case{"ImagesGenerateHelp", {"images", "generate", "-h"}, 0, kImagesGenerateHelp, ""},
        Case{"TaskStatusHelp", {"help", "task", "status"}, 0, kTaskStatusHelp, ""},
        Case{"SkillsConfigHelp", {"skills", "config", "--help"}, 0, kSkillsConfigHelp, ""},
        Case{"SkillsListHelp", {"skills", "list", "--help"}, 0, kSkillsListHelp, ""}),
    [](const auto& info) { return info.param.name; });

// Errors from argument counts, flag parsing and handlers print the error line plus the command's
// usage, with status 1. FlagErrorBeforeHelp shows that flags are parsed before --help is honoured,
// and UnknownRootFlag uses root help cut from "Usage:" on.
INSTANTIATE_TEST_SUITE_P(
    Errors, ShellTest,
    ::testing::Values(
        Case{"RunWithoutModel",
             {"run"},
             1,
             "",
             presented("accepts 1 arg(s), received 0", kRunUsage)},
        Case{"RunWithTwoModels",
             {"run", "a", "b"},
             1,
             "",
             presented("accepts 1 arg(s), received 2", kRunUsage)},
        Case{"SkillsFindTwoWords",
             {"skills", "find", "a", "b"},
             1,
             "",
             presented("accepts at most 1 arg(s), received 2", kSkillsFindUsage)},
        Case{"SkillsAddWithoutSlug",
             {"skills", "add"},
             1,
             "",
             presented("accepts 1 arg(s), received 0", kSkillsAddUsage)},
        Case{"UnknownFlag",
             {"run", "m", "--foo"},
             1,
             "",
             presented("unknown flag: --foo", kRunUsage)},
        Case{"UnknownShorthand",
             {"run", "m", "-x"},
             1,
             "",
             presented("unknown shorthand flag: 'x' in -x", kRunUsage)},
        Case{"FlagNeedsArgument",
             {"run", "m", "--output"},
             1,
             "",
             presented("flag needs an argument: --output", kRunUsage)},
        Case{"ShorthandNeedsArgument",
             {"skills", "add", "x", "-v"},
             1,
             "",
             presented("flag needs an argument: 'v' in -v", kSkillsAddUsage)},
        Case{"BadInt",
             {"models", "list", "--page", "abc"},
             1,
             "",
             presented("invalid argument \"abc\" for \"--page\" flag: invalid syntax",
                       kModelsListUsage)},
        Case{"BadIntEquals",
             {"models", "list", "--page-size=1.5"},
             1,
             "",
             presented("invalid argument \"1.5\" for \"--page-size\" flag: invalid syntax",
                       kModelsListUsage)},
        Case{"VersionFlagOnlyOnRoot",
             {"models", "list", "--version"},
             1,
             "",
             presented("unknown flag: --version", kModelsListUsage)},
        Case{"UnknownRootFlag",
             {"--foo"},
             1,
             "",
             presented("unknown flag: --foo", kRootHelp.substr(kRootHelp.find("Usage:")))},
        Case{"FlagErrorBeforeHelp",
             {"run", "--foo", "--help"},
             1,
             "",
             presented("unknown flag: --foo", kRunUsage)},
        Case{"HandlerError",
             {"run", "kling"},
             1,
             "",
             presented("API key not set\n  Hint: Run: lumora auth login to obtain an API key, or "
                       "inject VASKIR_EXEC_TOKEN in managed runtimes",
                       kRunUsage)}),
    [](const auto& info) { return info.param.name; });

// The root flags print the "lumora version" line, while the version command prints the bare string
// and ignores extra words and --dry-run.
INSTANTIATE_TEST_SUITE_P(
    Version, ShellTest,
    ::testing::Values(Case{"LongFlag", {"--version"}, 0, "lumora version v0.0.16\n", ""},
                      Case{"ShortFlag", {"-v"}, 0, "lumora version v0.0.16\n", ""},
                      Case{"Command", {"version"}, 0, "v0.0.16\n", ""},
                      Case{"CommandWithExtraWord", {"version", "extra"}, 0, "v0.0.16\n", ""},
                      Case{"CommandWithDryRun", {"version", "--dry-run"}, 0, "v0.0.16\n", ""}),
    [](const auto& info) { return info.param.name; });

// What matters here is that --dry-run is accepted on either side and reaches the same handler.
// The unknown word is quoted with the printability of the Unicode tables:
// unassigned, private-use, format and space-separator code points are escaped,
// printable ones (a combining mark here) are kept.
TEST(ShellUnknownCommand, QuotesTheWordByTheUnicodeTables) {
  const std::pair<std::string, std::string> cases[] = {
      {"\xcd\xb8", "\\u0378"},              // unassigned
      {"\xf3\xb0\x80\x80", "\\U000f0000"},  // private use, plane 15
      {"\xd8\x80", "\\u0600"},              // format characters
      {"\xdb\x9d", "\\u06dd"},
      {"\xf0\x91\x82\xbd", "\\U000110bd"},
      {"\xf0\x9d\x85\xb3", "\\U0001d173"},
      {"\xe1\x9a\x80", "\\u1680"},  // a space separator
      {"a\xcd\x8f", "a\xcd\x8f"},   // U+034F, a mark, kept
  };
  // One environment is reused for every word; nothing from one run affects the next.
  CommandEnv env;
  for (const auto& [word, quoted] : cases) {
    const auto r = env.Run({word});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: unknown command \"" + quoted +
                         "\" for \"lumora\"\nRun 'lumora --help' for usage.\n");
  }
}

// --dry-run is accepted before the group, after the subcommand and between them, and all three
// give the same not-logged-in message on stdout with status 0.
TEST(ShellDryRun, AcceptedBeforeAndAfterAuthStatus) {
  CommandEnv env;
  for (const auto& args : {std::vector<std::string>{"--dry-run", "auth", "status"},
                           std::vector<std::string>{"auth", "status", "--dry-run"},
                           std::vector<std::string>{"auth", "--dry-run", "status"}}) {
    ProcessResult result = env.Run(args);
    EXPECT_EQ(result.out, "Not logged in.\n  Hint: Run: lumora auth login\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_status, 0);
  }
}

// The -v of `skills add` is its own string flag: it takes "1.2" as its value
// and leaves exactly one positional argument, so the handler is reached.
TEST(ShellLocalFlags, SkillsAddShortVersionIsItsOwnFlag) {
  // Three spellings: a separate value, an attached value, and --version=1.2 combined with -gy,
  // which joins the shorthands of --global and --yes.
  CommandEnv env;
  for (const auto& args :
       {std::vector<std::string>{"skills", "add", "-v", "1.2", "x", "--dry-run"},
        std::vector<std::string>{"skills", "add", "-v1.2", "x", "--dry-run"},
        std::vector<std::string>{"skills", "add", "x", "--version=1.2", "-gy", "--dry-run"}}) {
    // The dry run shows the version that reached the handler without any request.
    ProcessResult result = env.Run(args);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, "");
    // The dry-run report goes to stderr and stdout stays empty; the target path is built from the
    // environment's home.
    EXPECT_EQ(result.err,
              "[dry-run] Would install skill: x\n"
              "[dry-run]   Version: 1.2\n"
              "[dry-run]   Target: " +
                  env.home().string() +
                  "/.agents/skills/x\n"
                  "[dry-run] No changes made. Remove --dry-run to install.\n");
  }
}

TEST(ShellCompletion, ScriptsForAllShells) {
  CommandEnv env;
  // One marker per shell proves that the right script was generated; every script must also call
  // back into the binary.
  const std::vector<std::pair<std::string, std::string>> shells = {
      {"bash", "complete -F __lumora_complete lumora\n"},
      {"zsh", "#compdef lumora\n"},
      {"fish", "complete -c lumora -f -a '(__lumora_complete)'\n"},
      {"powershell", "Register-ArgumentCompleter -CommandName 'lumora' -Native"},
  };
  for (const auto& [shell, marker] : shells) {
    ProcessResult result = env.Run({"completion", shell});
    EXPECT_EQ(result.exit_status, 0) << shell;
    EXPECT_EQ(result.err, "") << shell;
    EXPECT_NE(result.out.find(marker), std::string::npos) << shell << "\n" << result.out;
    // The spaces around __complete match a call of the hidden completion command from inside the
    // script, not some longer name.
    EXPECT_NE(result.out.find(" __complete "), std::string::npos) << shell;
  }
}

TEST(ShellCompletion, CompleteCommandListsCandidates) {
  CommandEnv env;
  // __complete prints one candidate per line as word, tab and description, then a final directive
  // line; here the directive is :4.
  ProcessResult result = env.Run({"__complete", "mo"});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, "models\tBrowse available models\n:4\n");

  // A trailing "--" lists the long flags of add, including the inherited --dry-run, in sorted
  // order, with no shorthands.
  result = env.Run({"__complete", "skills", "add", "--"});
  EXPECT_EQ(result.out,
            "--dry-run\tPrint what would be executed without making any changes\n"
            "--global\tInstall globally (auto-detects agent)\n"
            "--help\thelp for add\n"
            "--version\tSpecific version to install (default: latest)\n"
            "--yes\tSkip confirmation prompts\n"
            ":4\n");

  // The value of a flag without offered words leaves the shell free to offer
  // file names.
  result = env.Run({"__complete", "run", "--timeout", ""});
  // --timeout declares no values, so only the directive line is printed.
  EXPECT_EQ(result.out, ":0\n");
}

// Sources the bash script into a non-interactive bash with the binary on
// PATH, fills COMP_WORDS/COMP_CWORD as readline would, and calls the
// completion function.
ProcessResult completeInBash(const CommandEnv& env, const std::string& words, int cword) {
  // The binary's directory goes first on PATH, so the script's own calls to lumora reach the
  // binary under test.
  const std::string bin_dir = std::filesystem::path(LumoraBinary()).parent_path().string();
  ProcessSpec spec;
  // Exit 3 means sourcing failed and exit 4 means no completion was registered, so a non-zero
  // status separates setup trouble from wrong candidates. words is spliced unquoted into a bash
  // array literal, so callers write '' for an empty word.
  spec.argv = {"/bin/bash", "--norc", "--noprofile", "-c",
               "source <(lumora completion bash) || exit 3\n"
               "complete -p lumora >/dev/null || exit 4\n"
               "COMP_WORDS=(" +
                   words +
                   ")\n"
                   "COMP_CWORD=" +
                   std::to_string(cword) +
                   "\n"
                   "__lumora_complete lumora \"${COMP_WORDS[COMP_CWORD]}\"\n"
                   "printf '%s\\n' \"${COMPREPLY[@]}\"\n"};
  spec.env = env.vars;
  // PATH holds only the binary's directory and the system directories, so no other lumora on the
  // machine can be picked up.
  spec.env["PATH"] = bin_dir + ":/usr/bin:/bin";
  spec.working_dir = env.home();
  return RunProcess(spec);
}

TEST(ShellCompletion, BashCompletesCommandNames) {
  CommandEnv env;
  // cword indexes the word being completed in COMP_WORDS: in "lumora mo" index 1 is "mo", which
  // matches only models.
  ProcessResult result = completeInBash(env, "lumora mo", 1);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, "models\n");

  // The empty word at index 2 matches every skills subcommand, and they come back sorted.
  result = completeInBash(env, "lumora skills ''", 2);
  EXPECT_EQ(result.out, "add\nconfig\nfind\ninstalled\nlist\nremove\n") << result.err;

  // A leading --dry-run still counts as a word, so "l" sits at index 3 and completes to list.
  result = completeInBash(env, "lumora --dry-run models l", 3);
  EXPECT_EQ(result.out, "list\n") << result.err;

  result = completeInBash(env, "lumora run --ti", 2);
  EXPECT_EQ(result.out, "--timeout\n") << result.err;

  // A runnable command's argument falls back to file names.
  result = completeInBash(env, "lumora run x /bi", 3);
  EXPECT_EQ(result.out, "/bin\n") << result.err;
}

// Runs a shell script with the binary on PATH.
ProcessResult runShell(const CommandEnv& env, const std::string& shell,
                       std::vector<std::string> args) {
  // Same PATH and working directory as completeInBash, but runs any shell with the given
  // arguments.
  const std::string bin_dir = std::filesystem::path(LumoraBinary()).parent_path().string();
  ProcessSpec spec;
  spec.argv = {shell};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = env.vars;
  spec.env["PATH"] = bin_dir + ":/usr/bin:/bin";
  spec.working_dir = env.home();
  return RunProcess(spec);
}

// fish and zsh are optional on build machines; the tests run where they exist.
TEST(ShellCompletion, FishCompletesCommandsAndFlags) {
  // The assertion stops the test at once with a setup hint when fish is absent.
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/fish"))
      << "fish is not installed (scripts/setup installs it)";
  CommandEnv env;
  // complete -C prints the candidates for a command line. The second line ends in a space, so it
  // lists every task subcommand.
  ProcessResult result = runShell(
      env, "/usr/bin/fish",
      {"--no-config", "-c",
       "lumora completion fish | source; complete -C 'lumora mo'; complete -C 'lumora task '"});
  EXPECT_EQ(result.out,
            "models\tBrowse available models\n"
            "list\tList the tasks submitted from this machine\n"
            "status\tGet the current status of a generation task\n"
            "wait\tWait for a generation task and print its result\n")
      << result.err;
}

TEST(ShellCompletion, ZshFunctionDescribesCandidates) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/zsh"))
      << "zsh is not installed (scripts/setup installs it)";
  CommandEnv env;
  // _describe and _files are the completion system's; stand-ins record what
  // the function hands them.
  ProcessResult result = runShell(env, "/usr/bin/zsh",
                                  {"-f", "-c",
                                   "compdef() { print -r -- \"compdef $*\"; }\n"
                                   "_describe() { print -rl -- \"${(@P)4}\"; }\n"
                                   "_files() { print -r -- FILES; }\n"
                                   "source <(lumora completion zsh)\n"
                                   "words=(lumora mo); CURRENT=2; _lumora\n"
                                   "words=(lumora run x ''); CURRENT=4; _lumora\n"});
  EXPECT_EQ(result.out,
            "compdef _lumora lumora\n"
            "models:Browse available models\n"
            "FILES\n")
      << result.err;
}

// A value without a description is handed over without a trailing colon,
// which zsh would show as a dangling "--"; values that go on ("key=") are
// handed over without a space after them.
TEST(ShellCompletion, ZshValuesWithoutDescriptionAndValuesThatGoOn) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/zsh"))
      << "zsh is not installed (scripts/setup installs it)";
  CommandEnv env;
  // The param-names cache for model m1 holds one name per line, with an optional tab-separated
  // description; size has none.
  WriteFile(env.home() / ".cache/lumora/param-names/m1", "prompt\tWhat to draw\nsize\n");
  // This _describe prints all its arguments first, so the output shows the tag, and shows that
  // value candidates are passed with -S and an empty suffix.
  ProcessResult result =
      runShell(env, "/usr/bin/zsh",
               {"-f", "-c",
                "compdef() { :; }\n"
                "_describe() { print -r -- \"$*\"; print -rl -- \"${(@P)4}\"; }\n"
                "source <(lumora completion zsh)\n"
                "words=(lumora run x --output ''); CURRENT=5; _lumora\n"
                "words=(lumora run m1 --param ''); CURRENT=5; _lumora\n"});
  // The --output values url and json carry no description and so no colon. The parameter names get
  // "=" appended, and a colon with a description only when one was cached.
  EXPECT_EQ(result.out,
            "-t commands lumora candidates\n"
            "url\n"
            "json\n"
            "-t values lumora candidates -S \n"
            "prompt=:What to draw\n"
            "size=\n")
      << result.err;
}

// readline splits "key=value" at "=": the script puts the word back together
// and replaces only what follows the "=".
TEST(ShellCompletion, BashCompletesAfterTheEqualsSign) {
  CommandEnv env;
  // Besides the name size, the cache lists size=1024 and size=512, which become the candidate
  // values after "size=".
  WriteFile(env.home() / ".cache/lumora/param-names/m1", "size\nsize=1024\nsize=512\n");
  // readline-style splitting gives "size", "=" and "5", with "5" at index 6. Only 512 starts with
  // 5, and the reply holds just the part after the "=".
  ProcessResult result = completeInBash(env, "lumora run m1 --param size = 5", 6);
  EXPECT_EQ(result.out, "512\n") << result.err;
  // The same splitting applies to a flag: --output = j puts "j" at index 5, which completes to
  // json.
  result = completeInBash(env, "lumora run m1 --output = j", 5);
  EXPECT_EQ(result.out, "json\n") << result.err;
}

}  // namespace
}  // namespace lumora::testing
