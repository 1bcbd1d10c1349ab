/*
 * Implements the `task` group: `status` fetches one task once, `wait` polls a task until it ends
 * or the timeout runs out, and `list` shows the tasks of the local journal. `status` and `wait`
 * pass through `prepareLookup`, which settles the task ID (or the newest with `--last`), the API
 * key and the save folder before any request. Every status learnt from the service is recorded in
 * the journal with `Learnt`. `RefreshTasks`, defined here and also used by `spend`, looks up many
 * tasks at once over the context's HTTP session and updates both the given entries and the
 * journal.
 */
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clierrors/clierrors.hpp"
#include "cmd/commands.hpp"
#include "cmd/cost.hpp"
#include "cmd/jq_output.hpp"
#include "cmd/task_refresh.hpp"
#include "cmd/task_result.hpp"
#include "cmd/value_completion.hpp"
#include "config/config.hpp"
#include "generation/client.hpp"
#include "generation/progress.hpp"
#include "money/decimal.hpp"
#include "platform/format.hpp"
#include "platform/http.hpp"
#include "platform/interrupt.hpp"
#include "platform/json.hpp"
#include "platform/term.hpp"
#include "save/saver.hpp"
#include "term/terminal.hpp"
#include "work/task_journal.hpp"

// The `task` group.
namespace lumora::cmd {
namespace {

// Set by the flags of `task status`; `last` and a task ID argument exclude each other, as
// taskIDFrom checks.
struct TaskStatusOptions {
  std::string output;
  std::string jq;
  std::string save_dir;
  bool last = false;
};

// A limit of 0 means every journal entry; a negative one is refused in runTaskList.
struct TaskListOptions {
  std::int64_t limit = 20;
  std::string status;
  bool refresh = false;
  std::string output;
  std::string jq;
};

struct TaskWaitOptions {
  std::string output;
  std::string jq;
  std::int64_t timeout = 600;  // seconds
  std::string save_dir;
  bool last = false;
};

// The pause between polls of `task wait`.
constexpr std::chrono::seconds kPollInterval{5};

// The journal with the context's environment, clock and warnings.
work::TaskJournal journalOf(Context& context) {
  // A new journal object is built on each call, from the same environment, clock and warning
  // stream.
  return work::TaskJournal(context.env, context.clock, context.err.Stream());
}

cli::ValueCompleter journalIDs(Context& context) {
  // The IDs are read from the journal when completion runs, so completion offers tasks recorded
  // after the command was declared.
  return [&context](const cli::CompletionContext&) { return work::JournalTaskIDs(context.env); };
}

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

// An empty ID would name the collection itself, with the key attached.
Status checkTaskID(const std::string& task_id) {
  // The check also applies to an ID taken from the journal with `--last`.
  if (task_id.empty()) return Fail("task ID cannot be empty");
  return {};
}

// The task ID argument, or with --last the newest task of the journal.
Result<std::string> taskIDFrom(Context& context, const std::vector<std::string>& args, bool last) {
  if (!last) {
    // The `status` and `wait` commands declare no argument rule, so the single ID is checked here,
    // in the same words as an argument-count error.
    if (args.size() != 1) {
      return Fail("accepts 1 arg(s), received " + std::to_string(args.size()));
    }
    return args[0];
  }
  if (!args.empty()) return Fail("--last takes the newest task of the journal: give no task ID");
  work::TaskJournal journal = journalOf(context);
  if (!journal.Enabled()) {
    return Fail("--last needs the task journal, which LUMORA_NO_JOURNAL=1 turns off");
  }
  auto listing = journal.Read();
  if (!listing) return Fail(Error::Wrap("cannot read the task journal: ", listing.error()));
  // An empty journal fails and names the journal file, rather than passing an empty ID on.
  if (listing->tasks.empty()) return Fail("no task recorded in " + journal.Path() + " yet");
  // The journal's listing is read as newest first, so its front entry is the newest task.
  return listing->tasks.front().id;
}

// Saving is checked before the wait, so that a wait of many minutes does not
// end in a directory that cannot take the result.
Status checkSaveDir(const std::string& dir) {
  // The directory is checked once here; the files are written into it only after the task is
  // fetched.
  if (auto checked = save::CheckDir(dir); !checked) {
    return Fail(Error::Wrap("cannot save into " + dir + ": ", checked.error()));
  }
  return {};
}

Status printTaskStatus(std::ostream& out, const generation::TaskStatus& task,
                       const std::string& output) {
  // "url" prints only the URLs, one per line, and prints nothing when the task has none; "json"
  // prints the full status; any other value gives the labelled text form.
  if (output == "url") {
    for (const auto& url : task.URLs()) out << term::Printable(url) << "\n";
  } else if (output == "json") {
    json::Writer writer(/*indent=*/true);
    generation::WriteTaskStatus(writer, task);
    auto text = std::move(writer).Finish();
    if (!text) return Fail(std::move(text).error());
    out << *text << "\n";
  } else {
    out << "Task:   " << term::Printable(task.id) << "\n"
        << "Status: " << term::Printable(task.status) << "\n";
    // The error line shows only for a failed task that came with an error object.
    if (task.status == "failed" && task.error) {
      out << "Error:  " << term::Printable(task.error->message) << "\n";
    }
    for (const auto& url : task.URLs()) out << "URL:    " << term::Printable(url) << "\n";
  }
  out.flush();
  return {};
}

// What `task status` and `task wait` check before their first request: the
// task ID (or the journal's newest), the key, and the save folder.
struct Lookup {
  std::string task_id;
  std::string api_key;
};

// The order matters: a bad ID fails before credentials are loaded, and the save folder is checked
// last, still before any request.
Result<Lookup> prepareLookup(Context& context, const std::vector<std::string>& args, bool last,
                             const std::string& save_dir) {
  auto id = taskIDFrom(context, args, last);
  if (!id) return Fail(std::move(id).error());
  LUMORA_TRY(checkTaskID(*id));
  auto config = LoadCredentials(context);
  if (!config) return Fail(std::move(config).error());
  LUMORA_TRY(clierrors::CheckAPIKey(config->api_key));
  if (!save_dir.empty()) LUMORA_TRY(checkSaveDir(save_dir));
  return Lookup{std::move(*id), std::move(config->api_key)};
}

Status runTaskStatus(Context& context, const TaskStatusOptions& options,
                     const std::vector<std::string>& args) {
  auto filter = JsonFilter::Prepare(options.jq, options.output);
  if (!filter) return Fail(std::move(filter).error());
  auto lookup = prepareLookup(context, args, options.last, options.save_dir);
  if (!lookup) return Fail(std::move(lookup).error());
  const std::string& task_id = lookup->task_id;
  auto task = generation::Client(lookup->api_key, context.Session(), context.env).GetTask(task_id);
  if (!task) return Fail(Error::Wrap("failed to fetch task " + task_id + ": ", task.error()));
  // The journal learns the status before any save or print, so it is kept even when saving or the
  // filter fails afterwards.
  journalOf(context).Learnt(task_id, task->status, task->URLs(), CostOf(*task));

  // A save failure is held back so the status is still printed, and is then reported with the task
  // ID, its status and the folder.
  Status saved;
  if (!options.save_dir.empty()) {
    saved = work::SaveTaskOutputs(context.Session(), options.save_dir, *task, context.err);
  }
  LUMORA_TRY(filter->Through(context.out, [&](std::ostream& out) {
    return printTaskStatus(out, *task, filter->Output());
  }));
  // The cost notice comes only for a completed task, after the status output.
  if (task->status == "completed") PrintCostNotice(context, *task);
  if (!saved) {
    return Fail(clierrors::ErrTaskNotSaved(saved.error(), task_id, task->status, options.save_dir));
  }
  return {};
}

// `task wait <task_id>`: polls like `run` after its submission.
Status runTaskWait(Context& context, const TaskWaitOptions& options,
                   const std::vector<std::string>& args) {
  auto filter = JsonFilter::Prepare(options.jq, options.output);
  if (!filter) return Fail(std::move(filter).error());
  auto lookup = prepareLookup(context, args, options.last, options.save_dir);
  if (!lookup) return Fail(std::move(lookup).error());
  const std::string& task_id = lookup->task_id;
  const generation::Client client(lookup->api_key, context.Session(), context.env);
  // A task that cannot be looked up at all (refused key, unknown ID, no
  // address) fails now rather than at the time-out; any other failure of the
  // first lookup is retried within the deadline, as every later poll is.
  PollWarnings warnings(context);
  // The first lookup is made outside the polling loop, so errors that no retry can cure fail at
  // once.
  auto first = client.GetTask(task_id);
  if (!first) {
    const Error& failure = first.error();
    if (failure.Is(ErrorKind::kUnauthorized) || failure.Is(ErrorKind::kNotFound) ||
        !client.CanLookUp()) {
      return Fail(Error::Wrap("failed to fetch task " + task_id + ": ", failure));
    }
    // Other failures of the first lookup are reported through the poll warnings, and the wait then
    // goes on.
    warnings(&failure);
  }

  // The waiting note goes to stderr, leaving stdout for the result that may be piped on.
  context.err << "Waiting for result...\n";
  context.err.flush();
  generation::PollOutcome outcome = WaitForTask(
      context, task_id, options.save_dir,
      [&](const generation::ProgressCallback& progress, const timing::PollReport& report) {
        // Each poll is spaced by kPollInterval; the whole wait ends after `--timeout` seconds,
        // measured on the context's clock.
        return client.WaitTask(task_id, kPollInterval,
                               generation::DurationFromSeconds(options.timeout), progress,
                               context.clock, report);
      });
  // The journal is updated only when the wait ended with a task status; a wait that never got one
  // leaves the entry as it was.
  if (outcome.task)
    journalOf(context).Learnt(task_id, outcome.task->status, outcome.task->URLs(),
                              CostOf(*outcome.task));
  // TaskVerdict turns the outcome into the task or into the error to report, with the ID and the
  // save folder for its message.
  auto task = TaskVerdict(std::move(outcome), task_id, options.save_dir);
  if (!task) return Fail(std::move(task).error());
  return SaveAndPrintTask(context, *task, *filter, options.save_dir);
}

constexpr const char* kListLong =
    "List the tasks that lumora run submitted, newest first, from the local task\n"
    "journal (see lumora help environment): ID, model, age, status and cost,\n"
    "with the total cost of the tasks listed.\n"
    "\n"
    "--refresh looks up the unfinished tasks among the newest --limit ones and\n"
    "keeps what it learns in the journal.";

constexpr const char* kListExample =
    "  lumora task list\n"
    "  lumora task list --refresh --status in_progress\n"
    "  lumora task list --limit 0 --output json";

std::string statusOf(const journal::Entry& task) {
  // An entry without a status is one the service has not reported on yet, so filtering, JSON and
  // the table all show it as "submitted".
  return task.status.empty() ? "submitted" : task.status;
}

// "45s", "12m", "5h", "3d": enough to tell runs apart.
std::string ageText(std::int64_t seconds) {
  // A submitted time later than now shows as "0s" rather than a negative age.
  if (seconds < 0) seconds = 0;
  if (seconds < 60) return std::to_string(seconds) + "s";
  if (seconds < 3600) return std::to_string(seconds / 60) + "m";
  // Hours are shown up to 47, so 7200 gives "2h" and 172799 gives "47h", while 172800 gives "2d".
  if (seconds < 48 * 3600) return std::to_string(seconds / 3600) + "h";
  return std::to_string(seconds / 86400) + "d";
}

std::string cell(const std::string& text) {
  std::string shown = term::Printable(text);
  // Widths are measured in terminal columns, so wide characters count as two.
  if (term::DisplayWidth(shown) <= 48) return shown;
  // Cut between characters, by the columns they take: 45 and "...".
  std::string cut = term::FitWidth(shown, 46);
  // The bytes of one "…" are cut from the end of the fitted text, and three dots are added in
  // their place.
  cut.resize(cut.size() - std::string_view("…").size());
  return cut + "...";
}

}  // namespace

// Looks the tasks up on the service, all at once over the context's session,
// and records what it learns. Failures are warnings: a listing is still
// worth having.
void RefreshTasks(Context& context, const generation::Client& client, work::TaskJournal& journal,
                  const std::vector<journal::Entry*>& tasks) {
  // `found` has one slot per task, in the same order, and each transfer's callback writes only its
  // own slot. The callbacks hold `found` by reference, so it must stay alive until Run has driven
  // the transfers.
  std::vector<Result<generation::TaskStatus>> found(tasks.size());
  std::vector<http::Transfer> transfers;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    auto request = client.LookupRequest(tasks[i]->id);
    // A request that cannot be built fails in its slot, and no transfer is started for it.
    if (!request) {
      found[i] = Fail(std::move(request).error());
      continue;
    }
    transfers.push_back(
        context.Session().Start(std::move(*request), [&found, i](Result<http::Response>& answer) {
          generation::TaskStatus task;
          const Status read = generation::Client::ReadAnswer(std::move(answer), task);
          if (read) {
            found[i] = std::move(task);
          } else {
            found[i] = Fail(read.error());
          }
        }));
  }
  // All the transfers run together on the one session, rather than one request after another.
  context.Session().Run(transfers);
  // Told in the journal's order, so the warnings read the same on every run.
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    journal::Entry* task = tasks[i];
    if (!found[i]) {
      // The error text goes through the secrets filter before it is printed, so no key from a
      // request shows in the warning.
      context.err << "warning: could not refresh " << term::Printable(task->id) << ": "
                  << term::Printable(context.secrets.Apply(found[i].error().text())) << "\n";
      continue;
    }
    // An answer without a status teaches nothing, so the entry and the journal are left as they
    // were.
    if (found[i]->status.empty()) continue;
    // The caller's entries are changed in place, so a listing built from them shows the refreshed
    // values without reading the journal again.
    task->status = found[i]->status;
    task->urls = found[i]->URLs();
    // A known cost is kept when the answer has none, while the journal gets whatever cost the
    // answer gave.
    if (!CostOf(*found[i]).empty()) task->cost = CostOf(*found[i]);
    journal.Learnt(task->id, task->status, task->urls, CostOf(*found[i]));
  }
}

namespace {

// The states a task goes through; the service may name others, which the
// filter takes once the journal holds one.
constexpr const char* kTaskStatuses[] = {"submitted", "queued", "in_progress", "completed",
                                         "failed"};

// Fails on a --status no task could have, naming those it could.
Status checkStatusFilter(const std::string& wanted, const journal::Listing& listing) {
  // The allowed set is the fixed states plus every status in the journal. For example, `--status
  // canceled` passes only when some entry holds "canceled".
  std::vector<std::string> known(std::begin(kTaskStatuses), std::end(kTaskStatuses));
  for (const auto& task : listing.tasks) {
    const std::string status = statusOf(task);
    if (std::find(known.begin(), known.end(), status) == known.end()) known.push_back(status);
  }
  // When the status is refused, the message lists every allowed status, in order, with the
  // journal's own statuses after the fixed five.
  if (std::find(known.begin(), known.end(), wanted) != known.end()) return {};
  std::string allowed;
  for (const auto& status : known) {
    allowed += (allowed.empty() ? "" : ", ") + term::Printable(status);
  }
  return Fail("--status must be one of " + allowed + ", not " + format::Quote(wanted));
}

Status runTaskList(Context& context, const TaskListOptions& options) {
  if (options.limit < 0) return Fail("--limit must be 0 (all) or more");
  auto filter = JsonFilter::Prepare(options.jq, options.output);
  if (!filter) return Fail(std::move(filter).error());
  work::TaskJournal journal = journalOf(context);
  if (!journal.Enabled()) return Fail("the task journal is off: LUMORA_NO_JOURNAL=1");
  journal::Listing listing;
  // An unreadable journal is only a warning: the listing stays empty and the command prints "No
  // tasks recorded."
  if (auto read = journal.Read(); !read) {
    context.err << "warning: cannot read the task journal: " << term::Printable(read.error().text())
                << "\n";
  } else {
    listing = std::move(*read);
  }
  if (listing.skipped_lines > 0) {
    context.err << "warning: skipped " << listing.skipped_lines << " unreadable line"
                << (listing.skipped_lines == 1 ? "" : "s") << " of "
                << term::Printable(journal.Path()) << "\n";
  }
  // The `--status` check runs after the read, so statuses found only in the journal are accepted.
  if (!options.status.empty()) LUMORA_TRY(checkStatusFilter(options.status, listing));
  const std::size_t limit =
      options.limit == 0 ? listing.tasks.size() : static_cast<std::size_t>(options.limit);

  if (options.refresh) {
    std::vector<journal::Entry*> unfinished;
    // Refresh covers the newest `limit` entries whatever their status, before the `--status`
    // filter is applied.
    for (std::size_t i = 0; i < listing.tasks.size() && i < limit; ++i) {
      if (!journal::IsFinal(listing.tasks[i].status)) unfinished.push_back(&listing.tasks[i]);
    }
    if (!unfinished.empty()) {
      auto config = LoadCredentials(context);
      if (!config) return Fail(std::move(config).error());
      LUMORA_TRY(clierrors::CheckAPIKey(config->api_key));
      RefreshTasks(context, generation::Client(config->api_key, context.Session(), context.env),
                   journal, unfinished);
    }
  }

  // The filter uses the statuses after refresh, and stops at `limit` matches. So `--status
  // completed --limit 20` can show completed tasks older than the 20 that were refreshed.
  std::vector<const journal::Entry*> shown;
  for (const auto& task : listing.tasks) {
    if (shown.size() == limit) break;
    if (!options.status.empty() && statusOf(task) != options.status) continue;
    shown.push_back(&task);
  }

  std::ostream& out = context.out;
  // JSON is printed even when no task matches; the "urls" and "cost" keys appear only when they
  // hold something.
  if (filter->Output() == "json") {
    json::Writer writer(/*indent=*/true);
    writer.BeginArray();
    for (const journal::Entry* task : shown) {
      writer.BeginObject();
      writer.Key("id");
      writer.String(task->id);
      writer.Key("model");
      writer.String(task->model);
      writer.Key("submitted_at");
      writer.Int(task->submitted_at);
      writer.Key("status");
      writer.String(statusOf(*task));
      if (!task->urls.empty()) {
        writer.Key("urls");
        writer.BeginArray();
        for (const auto& url : task->urls) writer.String(url);
        writer.EndArray();
      }
      if (!task->cost.empty()) {
        writer.Key("cost");
        writer.String(task->cost);
      }
      writer.EndObject();
    }
    writer.EndArray();
    auto text = std::move(writer).Finish();
    if (!text) return Fail(std::move(text).error());
    *text += '\n';
    Status printed = filter->Print(out, *text);
    out.flush();
    return printed;
  }
  if (shown.empty()) {
    out << "No tasks recorded.\n";
    out.flush();
    return {};
  }
  // The time is read once, so every age in the table is measured from the same moment.
  const std::int64_t now = context.clock.UnixSeconds();
  std::vector<std::array<std::string, 5>> rows = {{"ID", "MODEL", "AGE", "STATUS", "COST"}};
  // The total sums the exact decimal texts. A task with no cost counts as unpriced; a cost that is
  // not a decimal is only warned about, not counted as unpriced.
  money::Sum total;
  std::size_t unpriced = 0;
  for (const journal::Entry* task : shown) {
    rows.push_back({cell(task->id), cell(task->model), ageText(now - task->submitted_at),
                    cell(statusOf(*task)), task->cost.empty() ? "-" : cell(task->cost)});
    if (task->cost.empty()) {
      ++unpriced;
    } else if (!total.Add(task->cost)) {
      context.err << "warning: the cost " << format::Quote(term::Printable(task->cost))
                  << " of task " << term::Printable(task->id)
                  << " is not a decimal number; it is left out of the total\n";
    }
  }
  // Columns are measured as the terminal shows them, not in bytes.
  std::array<int, 4> widths{};
  // Only the first four columns are padded; the cost column comes last and is left as is.
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < widths.size(); ++c) {
      widths[c] = std::max(widths[c], term::DisplayWidth(row[c]));
    }
  }
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < widths.size(); ++c) {
      out << row[c]
          << std::string(static_cast<std::size_t>(widths[c] - term::DisplayWidth(row[c]) + 2), ' ');
    }
    out << row[4] << "\n";
  }
  // With nothing added to the sum, the total reads "not known", and no count of unpriced tasks is
  // given.
  out << "Total cost: " << (total.Added() > 0 ? total.Text() : "not known");
  if (unpriced > 0 && total.Added() > 0) {
    out << " (" << unpriced << (unpriced == 1 ? " task" : " tasks") << " without a known cost)";
  }
  out << "\n";
  out.flush();
  return {};
}

}  // namespace

// Each subcommand has its own options object, held by its handler, and `context` must outlive the
// commands, since the handlers hold it by reference.
void DeclareTaskCommand(cli::Command& task, Context& context) {
  cli::Command& status =
      task.AddCommand("status <task_id>", "Get the current status of a generation task");
  auto options = std::make_shared<TaskStatusOptions>();
  status.SetLong(kStatusLong)
      .SetExample(kStatusExample)
      .SetHandler([&context, options](cli::Command&, const std::vector<std::string>& args) {
        return runTaskStatus(context, *options, args);
      })
      .SetArgCompleter(journalIDs(context));
  status.Flags().String(&options->output, "output", "",
                        "Output format: url (URLs only), json (full response)");
  status.Flags().Lookup("output")->complete = Words({"url", "json"});
  DeclareJqFlag(status.Flags(), &options->jq);
  status.Flags().String(&options->save_dir, "save", "",
                        "Download the output files into this directory");
  status.Flags().Bool(&options->last, "last", false,
                      "Use the newest task of the journal (see lumora task list)");

  cli::Command& wait =
      task.AddCommand("wait <task_id>", "Wait for a generation task and print its result");
  auto wait_options = std::make_shared<TaskWaitOptions>();
  wait.SetLong(kWaitLong)
      .SetExample(kWaitExample)
      .SetHandler([&context, wait_options](cli::Command&, const std::vector<std::string>& args) {
        return runTaskWait(context, *wait_options, args);
      })
      .SetArgCompleter(journalIDs(context));
  cli::FlagSet& flags = wait.Flags();
  flags.String(&wait_options->output, "output", "",
               "Output format: url (URLs only), json (full response)");
  flags.Lookup("output")->complete = Words({"url", "json"});
  DeclareJqFlag(flags, &wait_options->jq);
  // The flag is in seconds; runTaskWait turns it into a duration for WaitTask.
  flags.Int(&wait_options->timeout, "timeout", 600,
            "Maximum seconds to wait for result (default 10 minutes)");
  flags.String(&wait_options->save_dir, "save", "",
               "Download the output files into this directory");
  flags.Bool(&wait_options->last, "last", false,
             "Use the newest task of the journal (see lumora task list)");

  cli::Command& list = task.AddCommand("list", "List the tasks submitted from this machine");
  auto list_options = std::make_shared<TaskListOptions>();
  list.SetLong(kListLong)
      .SetExample(kListExample)
      .SetArgs(cli::ExactArgs(0))
      .SetHandler([&context, list_options](cli::Command&, const std::vector<std::string>&) {
        return runTaskList(context, *list_options);
      });
  cli::FlagSet& list_flags = list.Flags();
  list_flags.Int(&list_options->limit, "limit", 20, "Show at most this many tasks (0: all)");
  list_flags.String(&list_options->status, "status", "",
                    "Show only tasks with this status (submitted, in_progress, completed, ...)");
  // These are the same five states as kTaskStatuses; the check also accepts other statuses found
  // in the journal.
  list_flags.Lookup("status")->complete =
      Words({"submitted", "queued", "in_progress", "completed", "failed"});
  list_flags.Bool(&list_options->refresh, "refresh", false,
                  "Look up the unfinished tasks on the service first");
  list_flags.String(&list_options->output, "output", "", "Output format: json (full records)");
  list_flags.Lookup("output")->complete = Words({"json"});
  DeclareJqFlag(list_flags, &list_options->jq);
}

}  // namespace lumora::cmd
