#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "clierrors/clierrors.hpp"
#include "cmd/commands.hpp"
#include "cmd/task_result.hpp"
#include "cmd/value_completion.hpp"
#include "config/config.hpp"
#include "generation/client.hpp"
#include "generation/progress.hpp"
#include "platform/term.hpp"

// The `task` group.
namespace lumora::cmd {
namespace {

struct TaskStatusOptions {
  std::string output;
  std::string save_dir;
};

struct TaskWaitOptions {
  std::string output;
  std::int64_t timeout = 600;  // seconds
  std::string save_dir;
};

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

Status runTaskStatus(Context& context, const TaskStatusOptions& options,
                     const std::string& task_id) {
  auto config = LoadCredentials(context);
  if (!config) return Fail(std::move(config).error());
  if (config->APIKey.empty()) return Fail(clierrors::ErrNoAPIKey());
  auto task = generation::Client(config->APIKey, context.Session(), context.env).GetTask(task_id);
  if (!task) return Fail(Error::Wrap("failed to fetch task " + task_id + ": ", task.error()));

  if (!options.save_dir.empty()) {
    LUMORA_TRY(SaveTaskOutputs(context.Session(), options.save_dir, *task, context.err));
  }
  std::ostream& out = context.out;
  const std::string& output = options.output;
  if (output == "url") {
    for (const auto& url : task->URLs()) out << term::Printable(url) << "\n";
  } else if (output == "json") {
    json::Writer writer(/*indent=*/true);
    generation::WriteTaskStatus(writer, *task);
    auto text = std::move(writer).Finish();
    if (!text) return Fail(std::move(text).error());
    out << *text << "\n";
  } else {
    out << "Task:   " << term::Printable(task->id) << "\n"
        << "Status: " << term::Printable(task->status) << "\n";
    if (task->status == "failed" && task->error) {
      out << "Error:  " << term::Printable(task->error->Message) << "\n";
    }
    for (const auto& url : task->URLs()) out << "URL:    " << term::Printable(url) << "\n";
  }
  out.flush();
  return {};
}

// `task wait <task_id>`: polls like `run` after its submission.
Status runTaskWait(Context& context, const TaskWaitOptions& options, const std::string& task_id) {
  auto config = LoadCredentials(context);
  if (!config) return Fail(std::move(config).error());
  if (config->APIKey.empty()) return Fail(clierrors::ErrNoAPIKey());
  const generation::Client client(config->APIKey, context.Session(), context.env);
  // A task that cannot be looked up at all fails now rather than at the time-out.
  auto first = client.GetTask(task_id);
  if (!first) return Fail(Error::Wrap("failed to fetch task " + task_id + ": ", first.error()));

  context.err << "Waiting for result...\n";
  context.err.flush();
  generation::ProgressPrinter progress(context.err);
  auto outcome =
      client.WaitTask(task_id, kPollInterval, generation::durationFromSeconds(options.timeout),
                      std::ref(progress), context.clock, PollWarnings(context.err));
  auto task = TaskVerdict(std::move(outcome), task_id);
  if (!task) return Fail(std::move(task).error());
  if (!options.save_dir.empty()) {
    LUMORA_TRY(SaveTaskOutputs(context.Session(), options.save_dir, *task, context.err));
  }
  return PrintTaskResult(context.out, *task, options.output);
}

}  // namespace

std::unique_ptr<cli::Command> NewTaskCommand(Context& context) {
  auto task = std::make_unique<cli::Command>("task", "Manage generation tasks");
  cli::Command& status =
      task->AddCommand("status <task_id>", "Get the current status of a generation task");
  auto options = std::make_shared<TaskStatusOptions>();
  status.SetLong(kStatusLong)
      .SetExample(kStatusExample)
      .SetArgs(cli::ExactArgs(1))
      .SetHandler([&context, options](cli::Command&, const std::vector<std::string>& args) {
        return runTaskStatus(context, *options, args.at(0));
      });
  status.Flags().String(&options->output, "output", "",
                        "Output format: url (URLs only), json (full response)");
  status.Flags().Lookup("output")->complete = Words({"url", "json"});
  status.Flags().String(&options->save_dir, "save", "",
                        "Download the output files into this directory");

  cli::Command& wait =
      task->AddCommand("wait <task_id>", "Wait for a generation task and print its result");
  auto wait_options = std::make_shared<TaskWaitOptions>();
  wait.SetLong(kWaitLong)
      .SetExample(kWaitExample)
      .SetArgs(cli::ExactArgs(1))
      .SetHandler([&context, wait_options](cli::Command&, const std::vector<std::string>& args) {
        return runTaskWait(context, *wait_options, args.at(0));
      });
  cli::FlagSet& flags = wait.Flags();
  flags.String(&wait_options->output, "output", "",
               "Output format: url (URLs only), json (full response)");
  flags.Lookup("output")->complete = Words({"url", "json"});
  flags.Int(&wait_options->timeout, "timeout", 600,
            "Maximum seconds to wait for result (default 10 minutes)");
  flags.String(&wait_options->save_dir, "save", "",
               "Download the output files into this directory");
  return task;
}

}  // namespace lumora::cmd
