#include "cmd/root.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include "buildinfo/buildinfo.hpp"
#include "cmd/commands.hpp"
#include "cmd/reference.hpp"
#include "config/config.hpp"
#include "config/token_store.hpp"
#include "platform/format.hpp"
#include "platform/http_trace.hpp"
#include "platform/term.hpp"

namespace lumora::cmd {

namespace {

// Fails when LUMORA_MAX_RETRIES (a whole number from 0 to 100) or
// LUMORA_HTTP_VERSION (1.1 or 2) holds anything else; unset or empty is the
// default.
Status checkNetworkSettings(const env::Environment& environment) {
  const std::string retries(format::TrimSpace(environment.Get("LUMORA_MAX_RETRIES")));
  if (!retries.empty() &&
      (retries.size() > 3 || retries.find_first_not_of("0123456789") != std::string::npos ||
       std::stoi(retries) > 100)) {
    return Fail("LUMORA_MAX_RETRIES must be a whole number from 0 to 100, not " +
                format::Quote(retries));
  }
  const std::string version(format::TrimSpace(environment.Get("LUMORA_HTTP_VERSION")));
  if (!version.empty() && version != "1.1" && version != "2") {
    return Fail("LUMORA_HTTP_VERSION must be 1.1 or 2, not " + format::Quote(version));
  }
  return {};
}

}  // namespace

std::unique_ptr<cli::Command> NewRootCommand(Context& context) {
  auto root = std::make_unique<cli::Command>(
      "lumora", "Lumora CLI - Access multimodal AI with a single API Key");
  root->SetLong(
      "Lumora CLI lets you manage your account, browse models, and call multimodal AI services "
      "via API Key.");
  root->SetVersion(buildinfo::Version());
  root->PersistentFlags().Bool(&context.dry_run, "dry-run", false,
                               "Print what would be executed without making any changes");
  struct TopLevel {
    const char* use;
    const char* short_help;
    void (*declare)(cli::Command&, Context&);
  };
  static constexpr TopLevel kCommands[] = {
      {"auth", "Manage authentication", DeclareAuthCommand},
      {"models", "Browse available models", DeclareModelsCommand},
      {"images", "Generate images through the Lumora proxy", DeclareImagesCommand},
      {"run <model_id>", "Run a model and wait for the result", DeclareRunCommand},
      {"batch <file>", "Run many generations from a JSON Lines file, resumably",
       DeclareBatchCommand},
      {"task", "Manage generation tasks", DeclareTaskCommand},
      {"spend", "Show what the generation tasks cost, from the local journal", DeclareSpendCommand},
      {"mcp", "Serve the tools to coding agents over MCP (stdio)", DeclareMcpCommand},
      {"skills", "Manage agent skills from Ventaro", DeclareSkillsCommand},
      {"version", "Show CLI version", DeclareVersionCommand},
  };
  for (const TopLevel& command : kCommands) {
    root->AddCommand(
        command.use, command.short_help,
        [declare = command.declare, &context](cli::Command& self) { declare(self, context); });
  }
  root->AddCommand(NewEnvironmentTopic());
  root->AddCommand(NewFormattingTopic());
  root->AddCommand(NewManPagesCommand());
  // The program's own settings are checked before any command sends anything.
  root->SetPersistentPreRun([&context] {
    if (auto checked = checkNetworkSettings(context.env); !checked) {
      context.err << "Error: " << term::Printable(checked.error().text()) << "\n";
      context.err.flush();
      std::exit(1);
    }
  });
  root->SetOutput(context.out, context.err);
  // The libraries state what failed; the commands' words and hints are added
  // here, and the credentials in use are masked in them.
  root->SetErrorPresenter(
      [&context](const Error& error) { return PresentMasked(context, error); });
  return root;
}

namespace {

int withHandlerStatus(int status, const Context& context) {
  return status == 0 ? context.exit_status : status;
}

}  // namespace

int Execute(const std::vector<std::string>& args, Context& context) {
  context.exit_status = 0;
  return withHandlerStatus(NewRootCommand(context)->Execute(args), context);
}

int Execute(int argc, char** argv) {
  std::vector<std::string> args;
  args.reserve(argc > 1 ? static_cast<std::size_t>(argc - 1) : 0);
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // The process entry runs once. Its tree stays until the process ends:
  // taking it apart would cost every run more than a third of the time
  // spent building it.
  //
  // The only read of the process environment: everything below takes its
  // values from the context's copy. The store warns on the context's error
  // stream.
  const stream::Out err = stream::Out::Stderr();
  static env::Environment environment = env::Environment::FromProcess();
  static const std::unique_ptr<config::TokenStore> credentials =
      config::NewTokenStore(environment, err);
  static Context context{stream::Out::Stdout(), err,
                         stream::In::Stdin(),   std::move(environment),
                         timing::SystemClock(), *credentials};
  context.color = term::ColorEnabled(context.env);
  context.prompts = term::IsTerminal(0) && !PromptsDisabled(context.env);
  if (const auto debug = http::ParseDebugSetting(context.env.Get("LUMORA_DEBUG"));
      !debug.unknown.empty()) {
    context.err << "warning: LUMORA_DEBUG: unknown value " << format::Quote(debug.unknown)
                << " (use 1, true or api)\n";
  }
  static cli::Command* const root = NewRootCommand(context).release();
  return withHandlerStatus(root->Execute(args), context);
}

}  // namespace lumora::cmd
