/*
 * Declares the `mcp` command, which runs a tool server over the process's standard input and
 * output. The handler turns the --max-tasks and --max-cost flags into server options. It then
 * hands the server its dependencies as callbacks into the shared context, so the HTTP session, the
 * error stream and the API key are reached only when a tool needs them. A dry run only announces
 * the server and returns.
 */
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

#include "buildinfo/buildinfo.hpp"
#include "clierrors/clierrors.hpp"
#include "cmd/commands.hpp"
#include "cmd/cost.hpp"
#include "config/config.hpp"
#include "mcp/server.hpp"

// The `mcp` command: the tool server for coding agents.
namespace lumora::cmd {
namespace {

struct McpOptions {
  // A value of -1 means no limit on how many tasks the server may create, matching the flag's
  // default.
  std::int64_t max_tasks = -1;
  std::string max_cost;
};

constexpr const char* kMcpLong =
    "Serve lumora's abilities as Model Context Protocol (MCP) tools over standard\n"
    "input and output, for coding agents. The agent starts the server itself: give\n"
    "it the command lumora with the arguments [\"mcp\"].\n"
    "\n"
    "Messages are JSON-RPC 2.0, one per line. Standard output carries protocol\n"
    "messages only; diagnostics go to standard error. Both protocol revisions\n"
    "2025-11-25 (initialize handshake) and 2026-07-28 (per-request _meta,\n"
    "server/discover) are spoken.\n"
    "\n"
    "Tools: list_models, get_model, generate, wait_task, get_task, list_tasks,\n"
    "generate_image. generate and generate_image cost money. generate waits at most\n"
    "50 seconds and returns a task still running by its ID, for wait_task; a\n"
    "request_id makes it happen at most once, across restarts too (the task journal\n"
    "keeps it). Every task created is recorded in the journal.\n"
    "\n"
    "Credentials are found as for every other command. The server ends at the end\n"
    "of its input, on SIGINT or SIGTERM; waits end, tasks keep running.";

constexpr const char* kMcpExample =
    "  lumora mcp\n"
    "  lumora mcp --max-tasks 20\n"
    "  lumora mcp --max-cost 5.00";

}  // namespace

void DeclareMcpCommand(cli::Command& command, Context& context) {
  auto options = std::make_shared<McpOptions>();
  command.SetLong(kMcpLong)
      .SetExample(kMcpExample)
      .SetArgs(cli::ExactArgs(0))
      .SetHandler([&context, options](cli::Command&, const std::vector<std::string>&) -> Status {
        if (context.dry_run) {
          context.err << "[dry-run] Would serve MCP tools on standard input and output\n";
          return {};
        }
        mcp::ServerOptions server_options;
        // An empty --max-cost leaves the server's max_cost at its default. An amount that does not
        // parse or is negative fails before the server starts.
        if (!options->max_cost.empty()) {
          auto most = ParseMaxCost(options->max_cost);
          if (!most) return Fail(std::move(most).error());
          server_options.max_cost = *most;
        }
        server_options.version = buildinfo::Version();
        server_options.max_tasks = options->max_tasks;
        // Each callback captures the context by reference. The context outlives the server because
        // Serve runs inside this handler.
        mcp::ServerDeps deps{
            [&context]() -> http::Session& { return context.Session(); },
            context.env,
            context.clock,
            [&context]() -> std::ostream& { return context.err.Stream(); },
            [&context]() -> Result<std::string> {
              // Credentials are loaded and the key is checked each time the server asks, not once
              // at startup. The server therefore starts without a key, and a failed load reaches
              // the tool that asked for the key.
              auto config = LoadCredentials(context);
              if (!config) return Fail(std::move(config).error());
              LUMORA_TRY(clierrors::CheckAPIKey(config->api_key));
              return config->api_key;
            },
            [&context](const Error& error) { return PresentMasked(context, error).text(); }};
        mcp::Server server(std::move(deps), server_options);
        return server.Serve(STDIN_FILENO, STDOUT_FILENO);
      });
  command.Flags().Int(&options->max_tasks, "max-tasks", -1,
                      "Refuse generate and generate_image once this many tasks were created "
                      "(-1: no limit)");
  command.Flags().String(&options->max_cost, "max-cost", "",
                         "Refuse generate and generate_image when the cost of this server's "
                         "tasks could pass AMOUNT");
}

}  // namespace lumora::cmd
