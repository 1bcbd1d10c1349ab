#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "clierrors/clierrors.hpp"
#include "cmd/commands.hpp"
#include "config/config.hpp"
#include "generation/client.hpp"
#include "generation/params.hpp"
#include "generation/progress.hpp"
#include "images/client.hpp"
#include "images/executor.hpp"
#include "models/aliases.hpp"
#include "models/service.hpp"
#include "platform/format.hpp"
#include "platform/term.hpp"

// The `run` command.
namespace lumora::cmd {
namespace {

struct RunOptions {
  std::vector<std::string> params;  // one element per --param, taken whole
  std::string output;
  std::int64_t timeout = 600;  // seconds
};

constexpr const char* kRunLong =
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
    "Exit codes:\n"
    "  0   task succeeded\n"
    "  1   error (validation, network, API, timeout)";

constexpr const char* kRunExample =
    "  lumora run kling_v2_6_i2v --param image=https://example.com/cat.jpg\n"
    "  lumora run seedance_2_0 --param prompt=\"a cat running\" --param duration=5\n"
    "  lumora run kling_v2_6_i2v --param mode=pro --output url\n"
    "  lumora run seedance_2_0 --param mode=pro --output json";

constexpr std::chrono::seconds kPollInterval{5};

// Models that answer at once go to the image proxy instead of becoming tasks.
Status runSyncImage(Context& context, const RunOptions& options, const std::string& typed) {
  auto flat = generation::ParseParams(options.params);
  if (!flat) return Fail(std::move(flat).error());
  auto request = images::RequestFromParams(typed, *flat);
  if (!request) return Fail(std::move(request).error());
  if (context.dry_run) {
    context.err << "[dry-run] Would execute: POST <proxy>/lumora-cli-proxy-api/images/generations\n"
                << "[dry-run] request=" << images::requestText(*request) << "\n";
    return {};
  }
  auto config = config::Load(context.credentials);
  if (!config) return Fail(std::move(config).error());
  if (config->APIKey.empty()) return Fail(clierrors::ErrNoAPIKey());
  return images::executeSyncImageRequest(config->APIKey, options.output,
                                         generation::durationFromSeconds(options.timeout), *request,
                                         context.out);
}

std::string failureReason(const generation::TaskStatus& task) {
  return task.error ? task.error->Message : "unknown error";
}

Status printTask(std::ostream& out, const std::string& output, const generation::TaskStatus& task) {
  if (output == "url") {
    for (const auto& url : task.URLs()) out << term::Printable(url) << "\n";
  } else if (output == "json") {
    json::Writer writer(/*indent=*/true);
    generation::WriteTaskStatus(writer, task);
    auto text = std::move(writer).Finish();
    if (!text) return Fail(std::move(text).error());
    out << *text << "\n";
  } else {
    out << "Status: " << term::Printable(task.status) << "\n";
    for (const auto& group : task.output) {
      if (!group.content) continue;
      for (const auto& item : *group.content) {
        if (!item.url.empty()) out << "URL: " << term::Printable(item.url) << "\n";
        if (item.img_id != 0) out << "ImgID: " << item.img_id << "\n";
      }
    }
  }
  out.flush();
  return {};
}

Status runRun(Context& context, const RunOptions& options, const std::string& typed) {
  const std::string resolved = models::ResolveModelID(typed);
  if (images::SupportsSyncModel(resolved)) return runSyncImage(context, options, typed);

  if (context.dry_run) {
    context.err << "[dry-run] Would execute: POST <spec.api.endpoint>\n"
                << "[dry-run] model=" << typed << " params=" << format::List(options.params) << "\n"
                << "[dry-run] Fetch spec first with: lumora models spec " << typed << "\n";
    return {};
  }
  auto config = config::Load(context.credentials);
  if (!config) return Fail(std::move(config).error());
  if (config->APIKey.empty()) return Fail(clierrors::ErrNoAPIKey());
  const std::string& key = config->APIKey;

  auto spec = models::GetSpec(typed);
  if (!spec) return Fail(std::move(spec).error());
  auto flat = generation::ParseParams(options.params);
  if (!flat) return Fail(std::move(flat).error());
  auto params = generation::ValidateAndCoerce(
      typed, *flat, spec->parameters ? *spec->parameters : std::vector<models::ModelParam>{});
  if (!params) return Fail(std::move(params).error());

  const std::string& endpoint = spec->api.endpoint;
  auto created = generation::Submit(key, endpoint, resolved, *params);
  if (!created) return Fail(clierrors::ErrSubmitFailed(created.error()));
  const std::string task_id = created->id;
  context.err << "Task submitted: " << term::Printable(task_id) << "\nWaiting for result...\n";
  context.err.flush();

  generation::ProgressPrinter progress(context.err);
  auto outcome = generation::PollTask(key, endpoint, task_id, kPollInterval,
                                      generation::durationFromSeconds(options.timeout),
                                      std::ref(progress), context.clock, PollWarnings(context.err));
  if (outcome.error) {
    if (outcome.task && outcome.task->status == "failed") {
      return Fail(clierrors::ErrTaskFailed(task_id, failureReason(*outcome.task)));
    }
    return Fail(clierrors::ErrTaskTimeout(task_id));
  }
  generation::TaskStatus& task = *outcome.task;
  if (task.status == "failed") return Fail(clierrors::ErrTaskFailed(task_id, failureReason(task)));
  // Users see the model ID as they typed it, not its backend form.
  if (task.model == resolved) task.model = typed;
  return printTask(context.out, options.output, task);
}

}  // namespace

std::unique_ptr<cli::Command> NewRunCommand(Context& context) {
  auto run =
      std::make_unique<cli::Command>("run <model_id>", "Run a model and wait for the result");
  auto options = std::make_shared<RunOptions>();
  run->SetLong(kRunLong)
      .SetExample(kRunExample)
      .SetArgs(cli::ExactArgs(1))
      .SetHandler([&context, options](cli::Command&, const std::vector<std::string>& args) {
        return runRun(context, *options, args.at(0));
      });
  cli::FlagSet& flags = run->Flags();
  flags.StringArray(&options->params, "param", {}, "Parameter as key=value (repeatable)");
  flags.String(&options->output, "output", "",
               "Output format: url (URLs only), json (full response)");
  flags.Int(&options->timeout, "timeout", 600,
            "Maximum seconds to wait for result (default 10 minutes)");
  return run;
}

}  // namespace lumora::cmd
