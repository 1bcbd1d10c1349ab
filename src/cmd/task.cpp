#include <memory>
#include <string>

#include "clierrors/clierrors.hpp"
#include "cmd/commands.hpp"
#include "config/config.hpp"
#include "generation/client.hpp"
#include "platform/term.hpp"

// The `task` group.
namespace lumora::cmd {
namespace {

struct TaskStatusOptions {
  std::string output;
};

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
  auto config = config::Load(context.credentials);
  if (!config) return Fail(std::move(config).error());
  if (config->APIKey.empty()) return Fail(clierrors::ErrNoAPIKey());
  auto task = generation::GetTask(config->APIKey, task_id);
  if (!task) return Fail(Error::Wrap("failed to fetch task " + task_id + ": ", task.error()));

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
  return task;
}

}  // namespace lumora::cmd
