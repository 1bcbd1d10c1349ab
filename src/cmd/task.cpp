#include <string>

#include "cmd/commands.hpp"

// The `task` group (Part 5.4).
namespace lumora::cmd {
namespace {

struct TaskStatusFlags {
  std::string output;
};
TaskStatusFlags task_status_flags;

constexpr const char* kStatusLong =
    "Fetch the current status of a generation task by its ID.\n"
    "\n"
    "Exit codes:\n"
    "  0   request succeeded (task may still be in_progress)\n"
    "  1   error (network, API, missing credentials)";

constexpr const char* kStatusExample =
    "  lumora task status d758n65e878c73cmdg20\n"
    "  lumora task status d758n65e878c73cmdg20 --output url\n"
    "  lumora task status d758n65e878c73cmdg20 --output json";

// `task status <task_id>`: reads task_status_flags; args[0] is the task ID.
Status runTaskStatus(cli::Command& command, const std::vector<std::string>& /*args*/) {
  return NotAvailableYet(command);
}

}  // namespace

std::unique_ptr<cli::Command> NewTaskCommand() {
  auto task = std::make_unique<cli::Command>("task", "Manage generation tasks");
  cli::Command& status =
      task->AddCommand("status <task_id>", "Get the current status of a generation task");
  status.SetLong(kStatusLong)
      .SetExample(kStatusExample)
      .SetArgs(cli::ExactArgs(1))
      .SetHandler(runTaskStatus);
  status.Flags().String(&task_status_flags.output, "output", "",
                        "Output format: url (URLs only), json (full response)");
  return task;
}

}  // namespace lumora::cmd
