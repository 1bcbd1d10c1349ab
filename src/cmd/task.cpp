#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "clierrors/clierrors.hpp"
#include "cmd/commands.hpp"
#include "cmd/task_result.hpp"
#include "cmd/value_completion.hpp"
#include "config/config.hpp"
#include "generation/client.hpp"
#include "generation/progress.hpp"

// The `task` group.
namespace lumora::cmd {
namespace {

struct TaskStatusFlags {
  std::string output;
  std::string save_dir;
};
TaskStatusFlags task_status_flags;

struct TaskWaitFlags {
  std::string output;
  std::int64_t timeout = 600;  // seconds
  std::string save_dir;
};
TaskWaitFlags task_wait_flags;

constexpr std::chrono::seconds kPollInterval{5};

constexpr const char* kWaitLong =
    "Wait for an existing generation task, such as one started with\n"
    "lumora run --no-wait or one that lumora run stopped waiting for, and print\n"
    "its result as lumora run does.\n"
    "\n"
    "Exit codes:\n"
    "  0   task succeeded\n"
    "  1   error (network, API, task failed, timeout)";

constexpr const char* kWaitExample =
    "  lumora task wait d758n65e878c73cmdg20\n"
    "  lumora task wait d758n65e878c73cmdg20 --output url --timeout 1800\n"
    "  lumora task wait d758n65e878c73cmdg20 --save ./out";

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
Status runTaskStatus(cli::Command& command, const std::vector<std::string>& args) {
  const std::string& task_id = args[0];
  auto config = config::Load();
  if (!config) return Fail(std::move(config).error());
  if (config->APIKey.empty()) return Fail(clierrors::ErrNoAPIKey());
  auto task = generation::GetTask(config->APIKey, task_id);
  if (!task) return Fail(Error::Wrap("failed to fetch task " + task_id + ": ", task.error()));

  if (!task_status_flags.save_dir.empty()) {
    LUMORA_TRY(SaveTaskOutputs(task_status_flags.save_dir, *task, command.Err()));
  }
  std::ostream& out = command.Out();
  const std::string& output = task_status_flags.output;
  if (output == "url") {
    for (const auto& url : task->URLs()) out << url << "\n";
  } else if (output == "json") {
    json::Writer writer(/*indent=*/true);
    generation::WriteTaskStatus(writer, *task);
    auto text = std::move(writer).Finish();
    if (!text) return Fail(std::move(text).error());
    out << *text << "\n";
  } else {
    out << "Task:   " << task->id << "\n"
        << "Status: " << task->status << "\n";
    if (task->status == "failed" && task->error) out << "Error:  " << task->error->Message << "\n";
    for (const auto& url : task->URLs()) out << "URL:    " << url << "\n";
  }
  out.flush();
  return {};
}

// `task wait <task_id>`: polls like `run` after its submission.
Status runTaskWait(cli::Command& command, const std::vector<std::string>& args) {
  const std::string& task_id = args[0];
  auto config = config::Load();
  if (!config) return Fail(std::move(config).error());
  if (config->APIKey.empty()) return Fail(clierrors::ErrNoAPIKey());
  const generation::Client client = generation::NewClient(config->APIKey);
  // A task that cannot be looked up at all fails now rather than at the time-out.
  auto first = client.GetTask(task_id);
  if (!first) return Fail(Error::Wrap("failed to fetch task " + task_id + ": ", first.error()));

  command.Err() << "Waiting for result...\n";
  command.Err().flush();
  generation::ProgressPrinter progress(command.Err());
  auto outcome = client.WaitTask(task_id, kPollInterval,
                                 generation::durationFromSeconds(task_wait_flags.timeout),
                                 std::ref(progress), generation::SystemPollClock());
  auto task = TaskVerdict(std::move(outcome), task_id);
  if (!task) return Fail(std::move(task).error());
  if (!task_wait_flags.save_dir.empty()) {
    LUMORA_TRY(SaveTaskOutputs(task_wait_flags.save_dir, *task, command.Err()));
  }
  return PrintTaskResult(command.Out(), *task, task_wait_flags.output);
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
  status.Flags().Lookup("output")->complete = Words({"url", "json"});
  status.Flags().String(&task_status_flags.save_dir, "save", "",
                        "Download the output files into this directory");

  cli::Command& wait =
      task->AddCommand("wait <task_id>", "Wait for a generation task and print its result");
  wait.SetLong(kWaitLong)
      .SetExample(kWaitExample)
      .SetArgs(cli::ExactArgs(1))
      .SetHandler(runTaskWait);
  cli::FlagSet& flags = wait.Flags();
  flags.String(&task_wait_flags.output, "output", "",
               "Output format: url (URLs only), json (full response)");
  flags.Lookup("output")->complete = Words({"url", "json"});
  flags.Int(&task_wait_flags.timeout, "timeout", 600,
            "Maximum seconds to wait for result (default 10 minutes)");
  flags.String(&task_wait_flags.save_dir, "save", "",
               "Download the output files into this directory");
  return task;
}

}  // namespace lumora::cmd
