/*
 * Reports the cost of the generation tasks recorded in the local journal, as a table by day or by
 * model, or as JSON. `runSpend` checks the flags and turns `--since` into a Unix time. With
 * `--refresh` it first looks up the unfinished tasks through `RefreshTasks`, which records what it
 * learns in the journal. It then reads the journal's spend data again, merges model aliases, and
 * passes the summary to `printTable` or `printJson`. Warnings go to stderr and are flushed before
 * anything is printed on stdout.
 */
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "clierrors/clierrors.hpp"
#include "cmd/commands.hpp"
#include "cmd/jq_output.hpp"
#include "cmd/task_refresh.hpp"
#include "cmd/value_completion.hpp"
#include "config/config.hpp"
#include "journal/spend.hpp"
#include "models/aliases.hpp"
#include "platform/format.hpp"
#include "platform/json.hpp"
#include "platform/parse.hpp"
#include "platform/term.hpp"
#include "term/terminal.hpp"
#include "work/task_journal.hpp"

// The `spend` command: what the tasks of this machine cost, from the journal.
namespace lumora::cmd {
namespace {

// `by` starts as "day", the same default that the flag declares.
struct SpendOptions {
  std::string since;
  std::string by = "day";
  std::string output;
  std::string jq;
  bool refresh = false;
};

constexpr const char* kSpendLong =
    "Show what the generation tasks submitted from this machine cost, from the\n"
    "local task journal (see lumora help environment): the number of tasks, the\n"
    "total cost, and a table by day (UTC) or by model. Nothing is sent to the\n"
    "service unless --refresh asks to look up the unfinished tasks first.\n"
    "\n"
    "Costs are the service's decimal texts, summed exactly. A task whose cost is\n"
    "not known yet (unfinished, or priced by nobody) counts as a task without a\n"
    "known cost.";

constexpr const char* kSpendExample =
    "  lumora spend\n"
    "  lumora spend --since 7d --by model\n"
    "  lumora spend --since 2026-01-01 --output json\n"
    "  lumora spend --refresh --since 24h";

// "24h", "7d" or a day: the Unix time from which tasks count.
Result<std::int64_t> sinceTime(const std::string& text, std::int64_t now) {
  // Every rejected form produces the same message, quoting the text that was given.
  const auto refuse = [&text]() -> Result<std::int64_t> {
    return Fail("--since must be hours or days back (24h, 7d, 30d) or a day (YYYY-MM-DD), not " +
                format::Quote(text));
  };
  // A relative form needs at least one digit before the unit, so "h" or "d" alone falls through to
  // the date check and is refused there.
  if (text.size() >= 2 && (text.back() == 'h' || text.back() == 'd')) {
    auto count = parse::Int64(std::string_view(text).substr(0, text.size() - 1), 10);
    // Counts from 1 to 1,000,000 are allowed; 1,000,000 days is 86,400,000,000 seconds, far inside
    // the int64 range.
    if (!count || *count < 1 || *count > 1'000'000) return refuse();
    // For example, "7d" gives now - 604800 and "24h" gives now - 86400.
    return now - *count * (text.back() == 'h' ? 3600 : 86400);
  }
  std::tm day{};
  const char* end = ::strptime(text.c_str(), "%Y-%m-%d", &day);
  // The size check asks for exactly YYYY-MM-DD, and end must reach the terminator, so trailing
  // text is refused.
  if (text.size() != 10 || end == nullptr || *end != '\0') return refuse();
  // timegm reads the day as UTC, so "--since" with a day counts from that day's midnight UTC.
  return static_cast<std::int64_t>(::timegm(&day));
}

// `since` is null in the output when no `--since` was given; costs are written as the exact
// decimal text of the sum.
Status printJson(const JsonFilter& filter, std::ostream& out, const journal::SpendReport& report,
                 const SpendOptions& options, std::optional<std::int64_t> since) {
  json::Writer writer(/*indent=*/true);
  writer.BeginObject();
  writer.Key("since");
  if (since) {
    writer.Int(*since);
  } else {
    writer.Null();
  }
  writer.Key("tasks");
  writer.Int(report.tasks);
  writer.Key("priced");
  writer.Int(report.priced);
  writer.Key("cost");
  writer.String(report.cost.Text());
  writer.Key("by");
  writer.String(options.by);
  writer.Key("rows");
  writer.BeginArray();
  for (const auto& row : report.rows) {
    writer.BeginObject();
    // Each row's key is named by `--by`, so a row reads {"day": ...} or {"model": ...}, matching
    // the "by" field above it.
    writer.Key(options.by);
    writer.String(row.key);
    writer.Key("tasks");
    writer.Int(row.tasks);
    writer.Key("priced");
    writer.Int(row.priced);
    writer.Key("cost");
    writer.String(row.cost.Text());
    writer.EndObject();
  }
  writer.EndArray();
  writer.EndObject();
  auto text = std::move(writer).Finish();
  if (!text) return Fail(std::move(text).error());
  *text += '\n';
  // The filter's status is returned only after the stream is flushed, so the output is out even
  // when the filter fails.
  Status printed = filter.Print(out, *text);
  out.flush();
  return printed;
}

void printTable(std::ostream& out, const journal::SpendReport& report, const std::string& by) {
  // The table is skipped only when no task at all counts; rows with zero priced tasks still show.
  if (report.tasks == 0) {
    out << "No tasks recorded.\n";
    out.flush();
    return;
  }
  std::vector<std::array<std::string, 3>> rows = {{by == "day" ? "DAY" : "MODEL", "TASKS", "COST"}};
  for (const auto& row : report.rows) {
    // A row with no priced task shows "-"; a partly priced one shows its sum and the count left
    // out, for example "1.50 (2 unknown)" for 5 tasks with 3 priced.
    std::string cost = row.priced > 0 ? row.cost.Text() : "-";
    if (row.priced > 0 && row.priced < row.tasks) {
      cost += " (" + std::to_string(row.tasks - row.priced) + " unknown)";
    }
    rows.push_back({term::Printable(row.key), std::to_string(row.tasks), cost});
  }
  // Only the first two columns are measured; the cost column is last and needs no padding.
  std::array<int, 2> widths{};
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < widths.size(); ++c) {
      widths[c] = std::max(widths[c], term::DisplayWidth(row[c]));
    }
  }
  // The key is padded on the right plus two spaces, the task count is right-aligned, and the cost
  // follows after two spaces.
  for (const auto& row : rows) {
    out << row[0]
        << std::string(static_cast<std::size_t>(widths[0] - term::DisplayWidth(row[0]) + 2), ' ')
        << std::string(static_cast<std::size_t>(widths[1] - term::DisplayWidth(row[1])), ' ')
        << row[1] << "  " << row[2] << "\n";
  }
  // The total cost always prints, even when no task had a known cost.
  out << "Total: " << report.tasks << (report.tasks == 1 ? " task" : " tasks") << ", cost "
      << report.cost.Text();
  if (report.priced < report.tasks) {
    out << " (" << report.tasks - report.priced << " without a known cost)";
  }
  out << "\n";
  out.flush();
}

// Flags are checked before the journal is opened, so a bad `--by`, `--output`, `--jq` or `--since`
// fails without reading any file.
Status runSpend(Context& context, const SpendOptions& options) {
  if (options.by != "day" && options.by != "model") {
    return Fail("--by must be day or model, not " + format::Quote(options.by));
  }
  auto filter = JsonFilter::Prepare(options.jq, options.output);
  if (!filter) return Fail(std::move(filter).error());
  if (!filter->Output().empty() && filter->Output() != "json") {
    return Fail("--output must be json, not " + format::Quote(filter->Output()));
  }
  std::optional<std::int64_t> since;
  if (!options.since.empty()) {
    // Relative forms count back from the context's clock, not from the system time.
    auto from = sinceTime(options.since, context.clock.UnixSeconds());
    if (!from) return Fail(std::move(from).error());
    since = *from;
  }
  work::TaskJournal journal(context.env, context.clock, context.err.Stream());
  if (!journal.Enabled()) return Fail("the task journal is off: LUMORA_NO_JOURNAL=1");

  // Refresh reads a listing of its own; the entries it updates are written back through
  // `journal.Learnt` inside RefreshTasks.
  if (options.refresh) {
    auto listing = journal.Read();
    if (!listing) return Fail(Error::Wrap("cannot read the task journal: ", listing.error()));
    std::vector<journal::Entry*> unfinished;
    for (auto& task : listing->tasks) {
      if (journal::IsFinal(task.status)) continue;
      // Tasks submitted before `--since` are not refreshed, since the report would leave them out
      // anyway.
      if (since && task.submitted_at < *since) continue;
      unfinished.push_back(&task);
    }
    // Credentials are loaded only when some task needs a lookup, so `--refresh` with nothing
    // unfinished works without an API key.
    if (!unfinished.empty()) {
      auto config = LoadCredentials(context);
      if (!config) return Fail(std::move(config).error());
      LUMORA_TRY(clierrors::CheckAPIKey(config->api_key));
      RefreshTasks(context, generation::Client(config->api_key, context.Session(), context.env),
                   journal, unfinished);
    }
  }

  // The spend data is read from the file after any refresh, so the costs learnt just now are part
  // of the report.
  auto spend = journal::Journal(journal.Path()).ReadSpend();
  if (!spend) return Fail(Error::Wrap("cannot read the task journal: ", spend.error()));
  // A model is one row whichever of its names a command recorded.
  for (auto& model : spend->models) model = models::ResolveModelID(model);
  // The folded entries get the same resolution, so their model names match the rows built from
  // `models`.
  for (auto& folded : spend->folded) folded.model = models::ResolveModelID(folded.model);
  if (spend->skipped_lines > 0) {
    context.err << "warning: skipped " << spend->skipped_lines << " unreadable line"
                << (spend->skipped_lines == 1 ? "" : "s") << " of "
                << term::Printable(journal.Path()) << "\n";
  }
  const journal::SpendReport report = journal::SummarizeSpend(
      *spend, since, options.by == "day" ? journal::SpendBy::kDay : journal::SpendBy::kModel);
  // Costs that are not decimals are left out of every sum, and a warning quotes the first of them.
  if (const std::size_t bad = report.cost.Skipped(); bad > 0) {
    context.err << "warning: " << bad << (bad == 1 ? " cost is" : " costs are")
                << " not a decimal number ("
                << format::Quote(term::Printable(report.cost.FirstSkipped()))
                << "); left out of the totals\n";
  }
  // Stderr is flushed before the report, so warnings do not mix into the table or the JSON on a
  // shared terminal.
  context.err.flush();
  if (filter->Output() == "json") return printJson(*filter, context.out, report, options, since);
  printTable(context.out, report, options.by);
  return {};
}

}  // namespace

// The shared options object lives as long as the handler that holds it; flag parsing writes into
// it before the handler runs.
void DeclareSpendCommand(cli::Command& spend, Context& context) {
  auto options = std::make_shared<SpendOptions>();
  spend.SetLong(kSpendLong)
      .SetExample(kSpendExample)
      .SetArgs(cli::ExactArgs(0))
      .SetHandler([&context, options](cli::Command&, const std::vector<std::string>&) {
        return runSpend(context, *options);
      });
  cli::FlagSet& flags = spend.Flags();
  flags.String(&options->since, "since", "",
               "Count tasks submitted since then: 24h, 7d, 30d or a day (YYYY-MM-DD)");
  // These are completion suggestions only; sinceTime accepts any count from 1 to 1,000,000 and any
  // day.
  flags.Lookup("since")->complete = Words({"24h", "7d", "30d"});
  flags.String(&options->by, "by", "day", "Table by day (UTC) or by model");
  flags.Lookup("by")->complete = Words({"day", "model"});
  flags.String(&options->output, "output", "", "Output format: json");
  flags.Lookup("output")->complete = Words({"json"});
  DeclareJqFlag(flags, &options->jq);
  flags.Bool(&options->refresh, "refresh", false,
             "Look up the unfinished tasks on the service first");
}

}  // namespace lumora::cmd
