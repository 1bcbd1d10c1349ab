/*
 * Declares the `run` command. Its flags fill a shared RunOptions, and the handler passes those
 * options with the typed model ID to runRun. runRun first prepares the output filter. It then
 * hands --check to CheckRun and sends models that the image proxy answers at once to runSyncImage.
 * For every other model it fetches the model's spec, validates and coerces the parameters,
 * finishes every local check, submits once, records the task in the journal and polls until the
 * task ends. All local checks run before the submission, so a failure there costs nothing. After
 * the submission, the task ID is printed or written to the journal before anything later can fail.
 */
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "clierrors/clierrors.hpp"
#include "cmd/commands.hpp"
#include "cmd/cost.hpp"
#include "cmd/generate_images.hpp"
#include "cmd/jq_output.hpp"
#include "cmd/run_check.hpp"
#include "cmd/task_result.hpp"
#include "cmd/value_completion.hpp"
#include "config/config.hpp"
#include "generation/client.hpp"
#include "generation/params.hpp"
#include "generation/progress.hpp"
#include "images/client.hpp"
#include "images/executor.hpp"
#include "models/aliases.hpp"
#include "models/service.hpp"
#include "platform/format.hpp"
#include "platform/interrupt.hpp"
#include "platform/term.hpp"
#include "work/paid_work.hpp"
#include "work/param_check.hpp"
#include "work/task_journal.hpp"

// The `run` command.
namespace lumora::cmd {
namespace {

// Flag values for one invocation, written through the pointers the flag set holds and read only by
// runRun and runSyncImage. max_cost stays text here; an empty value means no limit, because
// CheckExpectedCost returns before parsing it.
struct RunOptions {
  std::vector<std::string> params;  // one element per --param, taken whole
  std::string output;
  std::string jq;
  // The same number bounds the polling wait, the @path uploads and the image proxy request, so one
  // flag governs every wait the command does.
  std::int64_t timeout = 600;  // seconds
  bool no_wait = false;
  std::string save_dir;
  bool strict_params = false;
  bool check = false;
  std::string max_cost;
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
    "A text value @path uploads the local file at path (at most 50 MiB) to the\n"
    "asset store and sends its address instead: --param image=@cat.png\n"
    "A value that starts with @@ is sent with a single literal @.\n"
    "\n"
    "Exit codes:\n"
    "  0   task succeeded\n"
    "  1   error (validation, network, API, timeout)";

constexpr const char* kRunExample =
    "  lumora run kling_v2_6_i2v --param image=https://example.com/cat.jpg --param prompt=\"the "
    "cat turns its head\"\n"
    "  lumora run seedance_2_0 --param prompt=\"a cat running\" --param duration=5\n"
    "  lumora run kling_v2_6_i2v --param image=https://example.com/cat.jpg --param prompt=\"the "
    "cat turns its head\" --param mode=pro --output url\n"
    "  lumora run seedance_2_0 --param prompt=\"a cat running\" --param mode=pro --output json";

// Handed to client.PollTask as the pause between status requests for a submitted task.
constexpr std::chrono::seconds kPollInterval{5};

// Models that answer at once go to the image proxy instead of becoming tasks.
Status runSyncImage(Context& context, const RunOptions& options, const JsonFilter& filter,
                    const std::string& typed) {
  // Refused before anything is parsed: an image model answers at once, with no task ID that
  // --no-wait could print.
  if (options.no_wait) {
    return Fail("--no-wait does not apply to " + typed +
                ": image models answer at once, without a task");
  }
  // No spec is fetched for image models. RequestFromParams alone turns the flat key=value pairs
  // into the proxy request and reports what it rejects.
  auto flat = generation::ParseParams(options.params);
  if (!flat) return Fail(std::move(flat).error());
  auto request = images::RequestFromParams(typed, *flat);
  if (!request) return Fail(std::move(request).error());
  // The dry run stops after the request is built, so malformed parameters still fail, but it loads
  // no credentials and sends nothing.
  if (context.dry_run) {
    context.err << "[dry-run] Would execute: POST <proxy>/lumora-cli-proxy-api/images/generations\n"
                << "[dry-run] request=" << images::RequestText(*request) << "\n";
    return {};
  }
  auto config = LoadCredentials(context);
  if (!config) return Fail(std::move(config).error());
  LUMORA_TRY(clierrors::CheckAPIKey(config->api_key));
  // The cost limit is checked after the key is known to be present and right before the paid
  // request.
  LUMORA_TRY(CheckExpectedCost(context, typed, options.max_cost));
  return GenerateImages(context, config->api_key, *request, filter, options.timeout,
                        options.save_dir);
}

Status runRun(Context& context, const RunOptions& options, const std::string& typed) {
  // Prepared first, so a bad --jq or --output fails before any other work, including under
  // --check.
  auto filter = JsonFilter::Prepare(options.jq, options.output);
  if (!filter) return Fail(std::move(filter).error());
  // With --dry-run as well, --check falls through to the plain dry-run summaries below instead of
  // CheckRun, which would load credentials and fetch the spec.
  if (options.check && !context.dry_run) {
    return CheckRun(context, {typed, options.params, options.save_dir, options.max_cost});
  }
  // The backend ID decides the route and is what gets submitted. The typed form is still used for
  // the spec lookup, the journal and every message.
  const std::string resolved = models::ResolveModelID(typed);
  if (images::SupportsSyncModel(resolved)) return runSyncImage(context, options, *filter, typed);
  // Both refusals come before the dry run and the submission. With --no-wait only the task ID is
  // printed, so a filter or a save directory would have no finished task to work on.
  if (options.no_wait && filter->Active()) {
    return Fail("--jq needs the finished task: leave out --no-wait, which prints only the task ID");
  }
  if (options.no_wait && !options.save_dir.empty()) {
    return Fail(
        "--save needs the finished task: leave out --no-wait, or save with lumora task wait");
  }

  // The summary is printed without fetching the spec, so the real endpoint is unknown and is shown
  // as a placeholder.
  if (context.dry_run) {
    context.err << "[dry-run] Would execute: POST <spec.api.endpoint>\n"
                << "[dry-run] model=" << typed << " params=" << format::List(options.params) << "\n"
                << "[dry-run] Fetch spec first with: lumora models spec " << typed << "\n";
    return {};
  }
  auto config = LoadCredentials(context);
  if (!config) return Fail(std::move(config).error());
  LUMORA_TRY(clierrors::CheckAPIKey(config->api_key));
  const std::string& key = config->api_key;

  auto spec = models::GetSpec(models::NewClient(context.Session(), context.env), typed);
  if (!spec) return Fail(std::move(spec).error());
  RememberModelParams(context, typed, *spec);
  auto flat = generation::ParseParams(options.params);
  if (!flat) return Fail(std::move(flat).error());
  const std::vector<models::ModelParam> none;
  // A spec without a parameter list is checked against an empty list rather than failing.
  const std::vector<models::ModelParam>& declared = spec->parameters ? *spec->parameters : none;
  auto params = generation::ValidateAndCoerce(typed, *flat, declared);
  if (!params) return Fail(std::move(params).error());
  // Service-side parameters may be missing from the spec, so a name the spec
  // does not know is only a warning unless the user asks for strictness.
  for (const auto& unknown : work::FindUnknownParams(*flat, declared)) {
    if (options.strict_params) {
      return Fail(work::UnknownParamText(unknown, typed, /*refused=*/true));
    }
    context.err << "warning: " << work::UnknownParamText(unknown, typed) << "\n";
  }
  // Everything local that could fail once the task is paid for fails now.
  if (!options.save_dir.empty()) LUMORA_TRY(work::CheckSaveDir(options.save_dir));
  // The cost check comes before the uploads, so a run refused by --max-cost uploads no @path file.
  LUMORA_TRY(CheckExpectedCost(context, typed, options.max_cost));
  // Uploads each @path file named in params, as the long help describes, so the submission below
  // sends stored addresses rather than local paths. This is the last step before paying.
  LUMORA_TRY(work::UploadFileParams(context.Session(), context.env, context.err.Stream(), key,
                                    options.timeout, *params, declared));

  const std::string& endpoint = spec->api.endpoint;
  const generation::Client client(key, context.Session(), context.env);
  // SubmitOnce makes a single attempt. An unanswered request (kUnknown) is reported apart from one
  // that was refused, and only kCreated goes on with a task.
  generation::SubmitOutcome created = client.SubmitOnce(endpoint, resolved, *params);
  if (created.kind == generation::Submission::kUnknown) {
    return Fail(clierrors::ErrSubmitUnanswered(*created.error));
  }
  if (created.kind != generation::Submission::kCreated) {
    return Fail(clierrors::ErrSubmitFailed(*created.error));
  }
  const std::string task_id = created.task.id;
  // What was paid for is printed first; the journal is optional and may wait.
  work::TaskJournal journal(context.env, context.clock, context.err.Stream());
  // The ID goes to standard output and is flushed before the journal is written, so a script still
  // receives the ID if the journal write stalls or fails.
  if (options.no_wait) {
    context.out << term::Printable(task_id) << "\n" << std::flush;
    journal.Submitted(task_id, typed);
    return {};
  }
  // Progress text goes to standard error, which leaves standard output for the final result alone.
  context.err << "Task submitted: " << term::Printable(task_id) << "\nWaiting for result...\n";
  context.err.flush();
  journal.Submitted(task_id, typed);

  // WaitForTask drives the polling through this callback and supplies the progress reporter and
  // the poll report. The --timeout seconds, converted to a duration, bound the whole wait.
  generation::PollOutcome outcome = WaitForTask(
      context, task_id, options.save_dir,
      [&](const generation::ProgressCallback& progress, const timing::PollReport& report) {
        return client.PollTask(endpoint, task_id, kPollInterval,
                               generation::DurationFromSeconds(options.timeout), progress,
                               context.clock, report);
      });
  // The journal records whatever state was last seen, even for a task that then turns out failed,
  // before TaskVerdict can turn the outcome into an error.
  if (outcome.task) {
    journal.Learnt(task_id, outcome.task->status, outcome.task->URLs(), CostOf(*outcome.task));
  }
  auto task = TaskVerdict(std::move(outcome), task_id, options.save_dir);
  if (!task) return Fail(std::move(task).error());
  // Users see the model ID as they typed it, not its backend form.
  if (task->model == resolved) task->model = typed;
  // Saving into --save and printing through the filter come last, only for a task that TaskVerdict
  // accepted.
  return SaveAndPrintTask(context, *task, *filter, options.save_dir);
}

}  // namespace

void DeclareRunCommand(cli::Command& run, Context& context) {
  // The options live in a shared_ptr that the handler captures, so the raw pointers handed to the
  // flag set stay valid as long as the command keeps its handler.
  auto options = std::make_shared<RunOptions>();
  run.SetLong(kRunLong)
      .SetExample(kRunExample)
      .SetArgs(cli::ExactArgs(1))
      .SetHandler([&context, options](cli::Command&, const std::vector<std::string>& args) {
        // ExactArgs(1) ensures the argument is there, so at(0) does not throw.
        return runRun(context, *options, args.at(0));
      })
      .SetArgCompleter(ModelIDCompleter(context));
  cli::FlagSet& flags = run.Flags();
  flags.StringArray(&options->params, "param", {}, "Parameter as key=value (repeatable)");
  flags.String(&options->output, "output", "",
               "Output format: url (URLs only), json (full response)");
  flags.Lookup("output")->complete = Words({"url", "json"});
  DeclareJqFlag(flags, &options->jq);
  flags.Lookup("param")->complete = ParamCompleter(context);
  // The default is the same 600 seconds that RunOptions starts with.
  flags.Int(&options->timeout, "timeout", 600,
            "Maximum seconds to wait for result (default 10 minutes)");
  flags.Bool(&options->no_wait, "no-wait", false,
             "Submit the task, print its ID and exit (wait later with: lumora task wait)");
  flags.String(&options->save_dir, "save", "", "Download the output files into this directory");
  flags.Bool(&options->strict_params, "strict-params", false,
             "Fail on a --param the model's spec does not declare, before anything is sent");
  flags.Bool(&options->check, "check", false,
             "Validate everything, print the request body and the expected cost; submit nothing");
  // Kept as text and parsed only when the command runs, so a malformed amount fails at run time,
  // before anything is sent.
  flags.String(&options->max_cost, "max-cost", "",
               "Refuse to submit when the task's expected cost is known and above AMOUNT");
}

}  // namespace lumora::cmd
