/*
 * Runs the batch command: it reads a JSON Lines task file, checks every line against its model's
 * spec, and submits, polls or skips each line according to the results file that earlier runs
 * wrote. BatchRun::run calls the steps in order: Input::Open, scan, loadResults, fetchSpecs,
 * validate, and then either the dry-run report or execute, which feeds nextWork to batch::RunBatch
 * and handles its events. Lines that cannot run are collected in problems_ and bad_lines_, so
 * later passes skip them by line number. Tally counts outcomes for Progress and for the summary
 * that sets the exit status.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <spanstream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "batch/input.hpp"
#include "batch/results.hpp"
#include "batch/resume.hpp"
#include "batch/runner.hpp"
#include "clierrors/clierrors.hpp"
#include "cmd/commands.hpp"
#include "cmd/cost.hpp"
#include "cmd/jq_output.hpp"
#include "config/config.hpp"
#include "generation/client.hpp"
#include "generation/params.hpp"
#include "images/client.hpp"
#include "images/executor.hpp"
#include "models/aliases.hpp"
#include "models/service.hpp"
#include "platform/format.hpp"
#include "platform/fs.hpp"
#include "platform/http.hpp"
#include "platform/interrupt.hpp"
#include "platform/json.hpp"
#include "platform/term.hpp"
#include "save/saver.hpp"
#include "work/paid_work.hpp"
#include "work/param_check.hpp"
#include "work/task_journal.hpp"

// The `batch` command: many generations from one JSON Lines file.
namespace lumora::cmd {
namespace {

// The flags in DeclareBatchCommand fill these fields, and the defaults here match the flags'
// defaults.
struct BatchOptions {
  std::int64_t concurrency = 8;
  std::int64_t timeout = 600;      // seconds, per task
  std::int64_t poll_interval = 5;  // seconds
  std::string results;
  std::string save_dir;
  bool skip_invalid = false;
  bool resubmit_unknown = false;
  bool retry_failed = false;
  std::string jq;
  std::string max_cost;
};

constexpr const char* kBatchLong =
    "Run many generations from one JSON Lines file, several at once, and\n"
    "keep their state so that an interrupted batch can be resumed.\n"
    "\n"
    "Each line of FILE (or of standard input with -) is one task:\n"
    "  {\"id\": \"cat-1\", \"model\": \"seedance_2_0\", \"params\": {\"prompt\": \"a cat\", "
    "\"duration\": 5}}\n"
    "id is optional (default line-<N>) and must be unique; model takes the same\n"
    "IDs and aliases as run; each value in params is checked and converted like\n"
    "--param key=value (an object also stands for its dotted keys). Blank lines\n"
    "and lines starting with # are skipped.\n"
    "\n"
    "Every line is checked against its model's spec before anything is sent:\n"
    "one invalid line stops the batch (line N: reason) unless --skip-invalid.\n"
    "\n"
    "The results file (--results, default FILE.results.jsonl) gets one JSON\n"
    "record per event: submitting, submitted (with task_id), then succeeded\n"
    "(with outputs, and saved with --save), failed, timed_out or invalid.\n"
    "Standard output gets the final records. Running the same command again\n"
    "resumes: finished lines are skipped, created tasks are collected and never\n"
    "submitted again. A line whose submission may have reached the service\n"
    "without being recorded is reported and not sent again unless\n"
    "--resubmit-unknown. Ctrl-C stops new submissions; run the command again to\n"
    "collect what is still running.\n"
    "\n"
    "Each succeeded record carries the task's cost when the service priced it,\n"
    "and the summary gives the total. --max-cost AMOUNT submits a line only while\n"
    "the cost of the results file so far, plus what the running tasks and this\n"
    "line are expected to cost (the highest cost seen for each model), stays\n"
    "within AMOUNT; a model of unknown cost runs one task at a time. The lines\n"
    "left are not submitted, and a run with a larger budget continues them.\n"
    "\n"
    "Exit codes:\n"
    "  0    every line succeeded\n"
    "  1    a line failed, timed out or is invalid, the budget was reached, or an error\n"
    "  130  interrupted";

constexpr const char* kBatchExample =
    "  lumora batch shots.jsonl --save shots/\n"
    "  lumora batch shots.jsonl --concurrency 20 --timeout 1200\n"
    "  lumora batch - --results sweep.results.jsonl < sweep.jsonl\n"
    "  lumora batch shots.jsonl --max-cost 20.00\n"
    "  lumora --dry-run batch shots.jsonl";

// run() enforces this upper bound on --concurrency before anything is opened.
constexpr std::int64_t kMaxConcurrency = 1000;

// Input that cannot be read twice (standard input, a pipe, a FIFO) is kept
// in memory, up to this much.
constexpr std::size_t kMaxStreamedInput = std::size_t{256} << 20;

// The task file, opened once for every pass over it. A regular file is read
// again for each pass; anything else (standard input, a pipe, a FIFO) can
// be read only once, and is kept.
class Input {
 public:
  // "-" is always read in full from the context's standard input. A regular file is only checked
  // with fstat and closed, with its device and inode kept. A directory is refused. Anything else,
  // such as a pipe or FIFO, is read once through the opened descriptor. O_CLOEXEC keeps that
  // descriptor out of any child process.
  static Result<Input> Open(const std::string& path, stream::In& in) {
    Input input;
    input.path_ = path;
    if (path == "-") {
      input.kept_ = true;
      LUMORA_TRY(input.keep(-1, &in));
      return input;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail("open " + path + ": " + fs::ErrnoText(errno));
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
      // errno is copied before close, which may change it.
      const int err = errno;
      ::close(fd);
      return Fail("stat " + path + ": " + fs::ErrnoText(err));
    }
    if (S_ISDIR(info.st_mode)) {
      ::close(fd);
      return Fail("open " + path + ": is a directory");
    }
    if (S_ISREG(info.st_mode)) {
      // loadResults uses this identity to refuse a results file that is the input file under
      // another name.
      input.identity_ = {static_cast<std::uint64_t>(info.st_dev),
                         static_cast<std::uint64_t>(info.st_ino)};
      ::close(fd);
      return input;
    }
    input.kept_ = true;
    auto kept = input.keep(fd, nullptr);
    ::close(fd);
    if (!kept) return Fail(std::move(kept).error());
    return input;
  }

  // Each call starts a new pass from the beginning. Kept text is read through a span over text_,
  // which is not copied, so the Input must outlive the stream. A regular file is reopened by its
  // path.
  std::unique_ptr<std::istream> Stream() const {
    if (kept_) {
      return std::make_unique<std::ispanstream>(std::span<const char>(text_.data(), text_.size()));
    }
    return std::make_unique<std::ifstream>(path_, std::ios::binary);
  }

  // Whether the input was read once and kept (it cannot be read again).
  bool Kept() const { return kept_; }
  // The device and inode of a regular file; zero otherwise.
  std::pair<std::uint64_t, std::uint64_t> Identity() const { return identity_; }

 private:
  // Reads the whole input from `fd` (or from `in`, the context's standard
  // input, when given), bounded.
  Status keep(int fd, stream::In* in) {
    if (in != nullptr) {
      std::istream& source = in->Stream();
      char piece[65536];
      // gcount covers the final partial read, which sets failbit but still delivered bytes.
      while (source.read(piece, sizeof piece) || source.gcount() > 0) {
        text_.append(piece, static_cast<std::size_t>(source.gcount()));
        if (text_.size() > kMaxStreamedInput) return tooLarge();
      }
      return {};
    }
    char piece[65536];
    while (true) {
      // A read interrupted by a signal (EINTR) is retried instead of ending the input early.
      const ssize_t n = ::read(fd, piece, sizeof piece);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail("read " + path_ + ": " + fs::ErrnoText(errno));
      }
      if (n == 0) return {};
      text_.append(piece, static_cast<std::size_t>(n));
      // The size is checked after each 64 KiB piece, so at most one piece past the limit is held
      // before failing.
      if (text_.size() > kMaxStreamedInput) return tooLarge();
    }
  }

  std::unexpected<Error> tooLarge() const {
    return Fail(Error::CLI((path_ == "-" ? std::string("standard input") : path_) +
                               " holds more than " + std::to_string(kMaxStreamedInput >> 20) +
                               " MiB of tasks",
                           "Save the tasks to a file and give its name"));
  }

  std::string path_;
  std::string text_;
  bool kept_ = false;
  std::pair<std::uint64_t, std::uint64_t> identity_{0, 0};
};

// A model the file names, by backend ID.
struct ModelEntry {
  std::string typed;  // as the first line naming it wrote it
  bool image = false;
  // This stays empty for image models, whose spec is never fetched, and for a model the service
  // does not know, which gets a problem instead.
  std::optional<models::ModelSpec> spec;
  std::string problem;  // why its lines cannot run
};

// A line checked against its model: what it would send.
struct Checked {
  batch::Line line;
  std::string resolved;
  const ModelEntry* model = nullptr;
  generation::Params params;
  std::optional<images::GenerateRequest> image;
};

// Resolves the alias, then checks the line either as an image request or against the spec's
// declared parameters. The result points into `models`, which must outlive it. Warnings about
// undeclared parameters are collected only when `warnings` is given, so nextWork can repeat the
// check without printing them a second time.
Result<Checked> checkLine(batch::Line line, const std::map<std::string, ModelEntry>& models,
                          std::vector<std::string>* warnings) {
  Checked checked;
  checked.resolved = models::ResolveModelID(line.model);
  const auto found = models.find(checked.resolved);
  if (found == models.end()) return Fail("model " + format::Quote(line.model) + " is unknown");
  checked.model = &found->second;
  if (!checked.model->problem.empty()) return Fail(checked.model->problem);
  // Image models skip the spec: the line's params are turned straight into a request.
  if (checked.model->image) {
    auto request = images::RequestFromParams(line.model, line.params);
    if (!request) return Fail(clierrors::Present(request.error()).Message());
    checked.image = std::move(*request);
  } else {
    static const std::vector<models::ModelParam> none;
    // A spec with no parameter list is treated as declaring none. spec is set here, because
    // fetchSpecs either filled it, set a problem or failed the run.
    const auto& declared =
        checked.model->spec->parameters ? *checked.model->spec->parameters : none;
    auto params = generation::ValidateAndCoerce(line.model, line.params, declared);
    if (!params) return Fail(clierrors::Present(params.error()).Message());
    // A file named with "@path" must be there before anything is paid for.
    if (auto files = work::CheckFileParams(*params, declared); !files) {
      return Fail(clierrors::Present(files.error()).text());
    }
    checked.params = std::move(*params);
    if (warnings != nullptr) {
      for (const auto& unknown : work::FindUnknownParams(line.params, declared)) {
        warnings->push_back(work::UnknownParamText(unknown, line.model));
      }
    }
  }
  checked.line = std::move(line);
  return checked;
}

// Builds the JSON body the dry-run listing shows, {"model":…,"input":[{"params":…}]}. If the
// writer fails, its error is shown in parentheses instead of a body.
std::string submitBody(const Checked& checked) {
  json::Writer writer(/*indent=*/false);
  writer.BeginObject();
  writer.Key("model");
  writer.String(checked.resolved);
  writer.Key("input");
  writer.BeginArray();
  writer.BeginObject();
  writer.Key("params");
  generation::WriteParams(writer, checked.params);
  writer.EndObject();
  writer.EndArray();
  writer.EndObject();
  auto body = std::move(writer).Finish();
  return body ? *body : "(" + body.error().text() + ")";
}

// What the lines of this run come to, for the progress line and the summary.
struct Tally {
  std::int64_t total = 0;  // lines this run submits or collects
  std::int64_t finished = 0;
  std::int64_t succeeded = 0;
  std::int64_t failed = 0;
  std::int64_t timed_out = 0;
  std::int64_t invalid = 0;
  std::int64_t done_before = 0;    // succeeded in an earlier run
  std::int64_t failed_before = 0;  // failed in an earlier run and not retried
  std::int64_t unknown = 0;        // may have been submitted; not sent again
  std::int64_t not_sent = 0;       // could not be sent; the next run sends them
  money::Sum cost;                 // what this run's tasks cost
  std::int64_t unpriced = 0;       // succeeded without a cost from the service

  // Only the three finished states raise finished. Invalid lines are counted apart because they
  // are outside total, and any other state counts nothing. For example, 10 lines with 2 invalid
  // give a total of 8, and the run ends at 8/8 with invalid at 2.
  void Count(batch::State state) {
    switch (state) {
      case batch::State::kSucceeded:
        ++succeeded;
        break;
      case batch::State::kFailed:
        ++failed;
        break;
      case batch::State::kTimedOut:
        ++timed_out;
        break;
      case batch::State::kInvalid:
        ++invalid;
        return;  // not part of the run's total
      default:
        return;
    }
    ++finished;
  }

  // unpriced is left out here, so a task without a known cost still counts as a success.
  bool AllSucceeded() const {
    return failed == 0 && timed_out == 0 && invalid == 0 && failed_before == 0 && unknown == 0 &&
           not_sent == 0;
  }
};

// The progress of a running batch on standard error: one redrawn line on a
// terminal, otherwise one line per finished task.
class Progress {
 public:
  // start_ is taken at construction, so the elapsed time and the estimate count from the moment
  // execute builds the progress.
  Progress(std::ostream& err, const Tally& tally, timing::Clock& clock, bool terminal)
      : err_(err), tally_(tally), clock_(clock), terminal_(terminal), start_(clock.Now()) {}

  void Finished(const batch::Record& record) {
    // On a terminal the redrawn line shows each finish, so nothing is written per task.
    if (terminal_) return;
    // One write a line: standard error writes each piece as it comes.
    std::string line = "[" + std::to_string(tally_.finished) + "/" + std::to_string(tally_.total) +
                       "] " + term::Printable(record.id) + ": " +
                       std::string(batch::StateName(record.status));
    if (!record.task_id.empty()) line += " (" + term::Printable(record.task_id) + ")";
    if (!record.error.empty()) line += ": " + term::Printable(record.error);
    // The running total of the run, told as each priced task ends.
    if (!record.cost.empty()) line += "; cost " + tally_.cost.Text();
    line += "\n";
    err_ << line;
    err_.flush();
  }

  // This only records the deadline; Redraw shows the seconds left while the pause lasts.
  void Paused(std::chrono::nanoseconds wait) { pause_until_ = clock_.Now() + wait; }

  void Running(std::int64_t running) { running_ = running; }

  // "\r\x1b[K" returns to the start of the line and erases it before each draw. The estimate
  // divides the elapsed time by the finished tasks and multiplies by the tasks left. For example,
  // 4 of 10 done after 2 minutes gives 30 seconds each, so about 3 minutes left.
  void Redraw() {
    if (!terminal_) return;
    const auto now = clock_.Now();
    std::ostringstream line;
    line << "batch: " << tally_.finished << "/" << tally_.total << " done, " << running_
         << " running, " << tally_.failed + tally_.timed_out << " failed; cost "
         << tally_.cost.Text();
    if (pause_until_ > now) {
      line << ", paused " << std::chrono::ceil<std::chrono::seconds>(pause_until_ - now).count()
           << "s (rate limit)";
    }
    // The estimate is shown only between the first and the last finish, which also keeps the
    // division away from a zero count.
    if (tally_.finished > 0 && tally_.finished < tally_.total) {
      const auto elapsed = now - start_;
      const auto left = elapsed / tally_.finished * (tally_.total - tally_.finished);
      line << ", about " << format::Duration(std::chrono::ceil<std::chrono::seconds>(left))
           << " left";
    }
    err_ << "\r\x1b[K" << line.str();
    err_.flush();
    drawn_ = true;
  }

  // Erases only what Redraw drew, so nothing is written when standard error is not a terminal.
  void Clear() {
    if (!drawn_) return;
    err_ << "\r\x1b[K";
    err_.flush();
    drawn_ = false;
  }

  std::chrono::nanoseconds Elapsed() const { return clock_.Now() - start_; }

 private:
  std::ostream& err_;
  const Tally& tally_;
  timing::Clock& clock_;
  bool terminal_;
  timing::TimePoint start_;
  timing::TimePoint pause_until_{};
  std::int64_t running_ = 0;
  bool drawn_ = false;
};

std::string lineText(std::int64_t number, const std::string& reason) {
  return "line " + std::to_string(number) + ": " + term::Printable(reason);
}

// Holds the state of one run across its passes. Its private steps must run in run()'s order, since
// each reads what the one before filled in.
class BatchRun {
 public:
  BatchRun(Context& context, const BatchOptions& options, std::string input_path, JsonFilter filter)
      : context_(context),
        options_(options),
        input_path_(std::move(input_path)),
        filter_(std::move(filter)) {}

  Status Run();

 private:
  Status scan();
  Status loadResults();
  Status fetchSpecs();
  void validate();
  Status execute();
  Status run();
  void emitFinal(const batch::Record& record);
  void printRecord(const batch::Record& record);
  const images::Client& uploader();
  std::optional<batch::Work> nextWork(batch::LineReader& reader);
  void keepPictures(const images::GenerateResponse& response, batch::Record& record,
                    const std::string& api_key);

  Context& context_;
  const BatchOptions& options_;
  std::string input_path_;
  JsonFilter filter_;  // --jq on the final records
  std::string results_path_;
  std::optional<Input> input_;
  std::map<std::string, ModelEntry> models_;           // by backend ID
  std::unordered_map<std::string, std::int64_t> ids_;  // id -> line
  std::unordered_set<std::int64_t> bad_lines_;         // lines that cannot run
  // problems_ is ordered by line with stable_sort, so problems found on the same line keep the
  // order they were added in.
  struct Problem {
    std::int64_t line = 0;
    std::string id;  // empty: not recorded (a repeated id belongs to another line)
    std::string reason;
    bool operator<(const Problem& other) const { return line < other.line; }
  };
  std::vector<Problem> problems_;
  // prior_ holds the records of earlier runs, by id, as loadResults read them; later steps consult
  // it for each line's decision.
  batch::Loaded prior_;
  batch::ResumeOptions resume_;
  Tally tally_;
  // validate counts the lines to submit and the created tasks to collect, and their sum is the
  // run's total.
  std::int64_t to_submit_ = 0;
  std::int64_t to_collect_ = 0;
  std::optional<Progress> progress_;
  std::optional<work::TaskJournal> journal_;
  std::optional<images::Client> uploader_;       // made for the first upload
  std::map<std::string, std::string> uploaded_;  // "@path" files sent: path -> address
  std::optional<batch::ResultsFile> results_;    // locked for the whole run
  std::map<std::string, money::Decimal> highest_;  // expected cost by backend model
  money::Sum expected_;                            // a dry run: what its lines may cost
  std::int64_t expected_unknown_ = 0;              // ... and how many have no known cost
  std::optional<money::Budget> budget_;            // --max-cost
  std::int64_t over_budget_ = 0;                   // lines the budget left unsubmitted
  bool results_created_ = false;                   // this run made the file
  bool stdout_closed_ = false;                     // records go on to the file only
  std::string api_key_;
};

// The first pass: every line read and parsed, ids checked for repeats, and
// the models named collected.
Status BatchRun::scan() {
  // Every line gets an id in ids_, even an unreadable one (as line-N). Because of that,
  // loadResults does not mistake that line's earlier invalid record for one that belongs to
  // another input.
  auto stream = input_->Stream();
  batch::LineReader reader(*stream);
  std::string text;
  while (true) {
    const auto next = reader.Read(text);
    if (next == batch::LineReader::Next::kEnd) break;
    const std::int64_t number = reader.number();
    if (next == batch::LineReader::Next::kTooLong) {
      const std::string id = "line-" + std::to_string(number);
      problems_.push_back(
          {number, id, "longer than " + std::to_string(batch::kMaxLineBytes) + " bytes"});
      bad_lines_.insert(number);
      // try_emplace keeps an id that a parsed line has already taken.
      ids_.try_emplace(id, number);
      continue;
    }
    auto line = batch::ParseLine(text, number);
    if (!line) {
      const std::string id = "line-" + std::to_string(number);
      problems_.push_back({number, id, line.error().text()});
      bad_lines_.insert(number);
      ids_.try_emplace(id, number);
      continue;
    }
    // The first line with an id owns it. A later line with the same id becomes a problem with no
    // id, so execute never writes an invalid record over the first line's state.
    auto [where, fresh] = ids_.try_emplace(line->id, number);
    if (!fresh) {
      problems_.push_back({number, "",
                           "duplicate id " + format::Quote(line->id) + " (also on line " +
                               std::to_string(where->second) + ")"});
      bad_lines_.insert(number);
      continue;
    }
    const std::string resolved = models::ResolveModelID(line->model);
    // The first line naming a backend id decides how the entry is typed; lines using another alias
    // of the same id share that entry.
    auto [model, added] = models_.try_emplace(resolved);
    if (added) {
      model->second.typed = line->model;
      model->second.image = images::SupportsSyncModel(resolved);
    }
  }
  // bad() tells a read error apart from a normal end once the loop has stopped.
  if (stream->bad()) return Fail("read " + input_path_ + ": " + fs::ErrnoText(errno));
  return {};
}

// Reads what earlier runs recorded; records of ids the input does not hold
// mean the file belongs to another input, and nothing is sent.
Status BatchRun::loadResults() {
  // A dry run writes nothing, so it only reads the file; a real run holds it
  // until it ends, so that no other run sends its lines meanwhile.
  Result<batch::Loaded> loaded;
  if (context_.dry_run) {
    loaded = batch::LoadResults(results_path_);
  } else {
    auto locked = batch::ResultsFile::Lock(results_path_, &results_created_);
    if (!locked) return Fail(std::move(locked).error());
    results_.emplace(std::move(*locked));
    // A zero identity means the input is not a regular file, and then only run()'s path comparison
    // checks that the two files differ.
    if (input_->Identity() != std::pair<std::uint64_t, std::uint64_t>{0, 0} &&
        results_->Identity() == input_->Identity()) {
      return Fail("the results file must not be the input file");
    }
    loaded = results_->Load();
  }
  if (!loaded) {
    return Fail(
        Error::CLI("the results file " + results_path_ +
                       " holds something other than batch records: " + loaded.error().text(),
                   "Give each input its own results file with --results; this one is "
                   "left as it is"));
  }
  prior_ = std::move(*loaded);
  std::vector<std::string> strangers;
  // Any id recorded in the file but absent from the input counts as a stranger. Up to five are
  // named, in sorted order, and the rest are counted: for example, 7 strangers give five names and
  // "and 2 more".
  for (const auto& [id, prior] : prior_.by_id) {
    if (!ids_.contains(id)) strangers.push_back(id);
  }
  if (strangers.empty()) return {};
  std::sort(strangers.begin(), strangers.end());
  std::string list;
  for (std::size_t i = 0; i < strangers.size() && i < 5; ++i) {
    list += (i == 0 ? "" : ", ") + format::Quote(strangers[i]);
  }
  if (strangers.size() > 5) list += " and " + std::to_string(strangers.size() - 5) + " more";
  return Fail(Error::CLI(
      "the results file " + results_path_ + " holds ids that are not in the input: " + list,
      "Give each input its own results file with --results"));
}

// Every distinct model's spec, fetched once, at most --concurrency at a
// time. A model the service does not know makes only its own lines invalid.
Status BatchRun::fetchSpecs() {
  http::Session& session = context_.Session();
  const models::Client client = models::NewClient(session, context_.env);
  // concurrency is at least 1 here, because run() checked it.
  const auto most = static_cast<std::size_t>(options_.concurrency);
  auto next = models_.begin();
  std::size_t in_flight = 0;
  std::optional<Error> failure;
  // Each round starts up to `most` requests, then runs the session for up to 200 ms so that
  // callbacks can lower in_flight. The loop ends once every model has been started and answered,
  // or at the first failure.
  while (!failure && (next != models_.end() || in_flight > 0)) {
    while (!failure && in_flight < most && next != models_.end()) {
      ModelEntry* model = &(next++)->second;
      // Image entries move the iterator on without making a request and without counting against
      // the limit.
      if (model->image) continue;
      auto request = models::SpecRequest(client, model->typed);
      if (!request) {
        failure = std::move(request).error();
        break;
      }
      ++in_flight;
      // model points into models_, whose std::map nodes do not move while the map is left
      // unchanged.
      session.Start(std::move(*request), [&, model](Result<http::Response>& answer) {
        --in_flight;
        auto spec = models::SpecFromAnswer(client, model->typed, std::move(answer));
        if (spec) {
          model->spec = std::move(*spec);
        } else if (spec.error().Is(ErrorKind::kNotFound)) {
          model->problem = clierrors::Present(spec.error()).Message();
        } else if (!failure) {
          failure = std::move(spec).error();
        }
      });
    }
    if (in_flight > 0) session.RunFor(std::chrono::milliseconds(200));
  }
  // What is still in flight after a failure is told before the callbacks'
  // captures go.
  session.Run();
  if (failure) return Fail(std::move(*failure));
  return {};
}

// The second pass: every line checked against its spec, and what the run
// will do with it decided from the results of earlier runs.
void BatchRun::validate() {
  // Runs over a fresh stream and skips the lines scan marked, so checking never sees a repeated id
  // or an unreadable line.
  auto stream = input_->Stream();
  batch::LineReader reader(*stream);
  std::string text;
  std::vector<std::string> warnings;
  while (reader.Read(text) == batch::LineReader::Next::kLine) {
    const std::int64_t number = reader.number();
    if (bad_lines_.contains(number)) continue;
    auto line = batch::ParseLine(text, number);
    if (!line) continue;  // reported by the first pass
    warnings.clear();
    const std::string id = line->id;
    auto checked = checkLine(std::move(*line), models_, &warnings);
    if (!checked) {
      problems_.push_back({number, id, checked.error().text()});
      bad_lines_.insert(number);
      continue;
    }
    for (const auto& warning : warnings) {
      context_.err << "warning: " << lineText(number, warning) << "\n";
    }
    const auto found = prior_.by_id.find(checked->line.id);
    // Decide receives the earlier record, or null for a line never recorded, together with the
    // resume options. Its action decides which counter the line joins.
    const batch::Decision decision =
        batch::Decide(found == prior_.by_id.end() ? nullptr : &found->second, resume_);
    switch (decision.action) {
      case batch::Action::kSubmit:
        ++to_submit_;
        if (context_.dry_run) {
          // The dry-run estimate uses each model's highest recorded cost; a model with no recorded
          // cost is counted apart rather than as zero.
          const auto expected = highest_.find(checked->resolved);
          if (expected == highest_.end()) {
            ++expected_unknown_;
          } else {
            expected_.Add(expected->second);
          }
          // One write per line: a dry run may print a hundred thousand of them.
          std::string text = "[dry-run] line " + std::to_string(number) + " (" +
                             term::Printable(checked->line.id) + "): POST ";
          if (checked->image) {
            text += "<proxy>/lumora-cli-proxy-api/images/generations request=" +
                    term::Printable(images::RequestText(*checked->image));
          } else {
            text += term::Printable(checked->model->spec->api.endpoint) + " " +
                    term::Printable(submitBody(*checked));
          }
          text += "\n";
          context_.err << text;
        }
        break;
      case batch::Action::kPoll:
        ++to_collect_;
        if (context_.dry_run) {
          context_.err << "[dry-run] line " << number << " (" << term::Printable(checked->line.id)
                       << "): collect task " << term::Printable(decision.task_id) << "\n";
        }
        break;
      case batch::Action::kDone:
        // kDone covers lines that failed earlier and are not retried as well as lines that
        // succeeded; the earlier record's status tells them apart.
        if (found->second.status == batch::State::kFailed) {
          ++tally_.failed_before;
        } else {
          ++tally_.done_before;
        }
        break;
      case batch::Action::kUnknown:
        ++tally_.unknown;
        context_.err << lineText(number, format::Quote(checked->line.id) +
                                             " may have been submitted: an earlier run ended "
                                             "between sending it and recording the answer; it is "
                                             "not sent again (--resubmit-unknown sends it)")
                     << "\n";
        break;
    }
  }
}

// Standard output gets the record first: it is what the user paid for. The
// journal, which is optional, comes after.
void BatchRun::emitFinal(const batch::Record& record) {
  // Every final record passes through here, whether from execute's invalid lines, nextWork's
  // failed uploads or the runner. It is counted, its cost is added, and it is printed and noted in
  // the journal.
  tally_.Count(record.status);
  if (record.status == batch::State::kSucceeded) {
    if (record.cost.empty()) {
      ++tally_.unpriced;
    } else if (!tally_.cost.Add(record.cost)) {
      if (progress_) progress_->Clear();
      context_.err << "warning: " << lineText(record.line, "the cost " + format::Quote(record.cost) +
                                                              " is not a decimal number; it is left "
                                                              "out of the total")
                   << "\n";
    }
  }
  // The progress line is cleared before standard output is written, so a record never lands in the
  // middle of a redrawn line.
  if (progress_) progress_->Clear();
  // Only the printed copy is masked with the context's secrets; the journal below gets the record
  // as it is.
  const batch::Record shown = batch::MaskSecrets(record, context_.secrets);
  printRecord(shown);
  // Invalid records stay out of the progress count, matching Tally::Count.
  if (progress_ && record.status != batch::State::kInvalid) progress_->Finished(shown);
  // Only tasks the service created are journalled, and only on success or failure; a time-out
  // leaves the journal entry as it was.
  if (journal_ && !record.task_id.empty()) {
    if (record.status == batch::State::kSucceeded) {
      journal_->Learnt(record.task_id, "completed", record.outputs, record.cost);
    } else if (record.status == batch::State::kFailed) {
      journal_->Learnt(record.task_id, "failed", {});
    }
  }
}

// A closed standard output (`| head`) ends the printing, not the batch: the
// results file still gets every record.
void BatchRun::printRecord(const batch::Record& record) {
  if (stdout_closed_) return;
  if (filter_.Active()) {
    // The record is in the results file whatever the expression makes of it.
    if (Status printed = filter_.Print(context_.out, batch::RecordLine(record)); !printed) {
      context_.err << "warning: " << term::Printable(printed.error().text()) << "\n";
      // A failed filter marks the run as failed, but the batch goes on.
      context_.exit_status = 1;
    }
  } else {
    context_.out << batch::RecordLine(record) << "\n";
  }
  context_.out.flush();
  // A write error on the underlying FILE, which a closed pipe gives once SIGPIPE is ignored, stops
  // further printing for the rest of the run.
  if (std::FILE* file = context_.out.File(); file != nullptr && std::ferror(file)) {
    stdout_closed_ = true;
  }
}

// The client is made on first use, so a run without uploads never builds one. It uses the per-task
// timeout and api_key_, so it depends on execute having set the key before the runner asks for
// work.
const images::Client& BatchRun::uploader() {
  if (!uploader_) {
    uploader_.emplace(
        images::NewClientWithTimeout(context_.Session(), context_.env, api_key_,
                                     generation::DurationFromSeconds(options_.timeout)));
  }
  return *uploader_;
}

// With --save, pictures go to the save directory, and ones that fail go to the state directory's
// unsaved folder when there is one. Without --save, the pictures are uploaded and their addresses
// become the record's outputs. Either failure becomes the record's error.
void BatchRun::keepPictures(const images::GenerateResponse& response, batch::Record& record,
                            const std::string& api_key) {
  // This stream has no buffer, so writes to it do nothing and SavePictures' messages are
  // discarded.
  static std::ostream discard(nullptr);  // the paths go into the record
  if (!options_.save_dir.empty()) {
    // A picture cannot be fetched again: one that cannot be saved is kept aside.
    const std::string state = work::StateDir(context_.env);
    const images::SaveTo save{options_.save_dir, &discard,
                              state.empty() ? "" : fs::Join({state, "unsaved"})};
    auto saved = images::SavePictures(context_.Session(), response, save, save::SafeStem(record.id),
                                      &record.saved,
                                      /*progress_bar=*/false);
    if (!saved) record.error = "save failed: " + clierrors::Present(saved.error()).text();
    return;
  }
  (void)api_key;
  auto urls = uploader().UploadResponseImages(&response);
  if (urls) {
    record.outputs = std::move(*urls);
    return;
  }
  record.error = "upload failed: " + urls.error().text();
  // Pictures that could not be uploaded exist nowhere else: they are kept
  // aside, and the record names where.
  const std::string state = work::StateDir(context_.env);
  if (state.empty()) return;
  const images::SaveTo aside{fs::Join({state, "unsaved"}), &discard, ""};
  // The folder is made with mode 0700. If that fails, the record is left with only the upload
  // error and no saved paths.
  if (auto fs_ok = fs::MkdirAll(aside.dir, 0700); !fs_ok) return;
  (void)images::SavePictures(context_.Session(), response, aside, save::SafeStem(record.id),
                             &record.saved, /*progress_bar=*/false);
}

// The lines of the run, one at a time, for the runner.
std::optional<batch::Work> BatchRun::nextWork(batch::LineReader& reader) {
  std::string text;
  // The reader is shared across calls, so each call resumes after the line the previous call
  // returned. The result is the next line to submit or poll, or nullopt at the end.
  while (reader.Read(text) == batch::LineReader::Next::kLine) {
    const std::int64_t number = reader.number();
    if (bad_lines_.contains(number)) continue;
    auto line = batch::ParseLine(text, number);
    if (!line) continue;
    const auto found = prior_.by_id.find(line->id);
    const batch::Decision decision =
        batch::Decide(found == prior_.by_id.end() ? nullptr : &found->second, resume_);
    // Lines an earlier run finished, and lines that may already have been submitted, were counted
    // by validate and are skipped here.
    if (decision.action == batch::Action::kDone || decision.action == batch::Action::kUnknown) {
      continue;
    }
    // Past the budget nothing more is submitted, nor uploaded for.
    if (budget_ && budget_->Stopped() && decision.action == batch::Action::kSubmit) {
      ++over_budget_;
      continue;
    }
    auto checked = checkLine(std::move(*line), models_, nullptr);
    if (!checked) continue;  // reported by the second pass
    // An image line answers without a task, so there is nothing to poll.
    if (checked->image && decision.action != batch::Action::kSubmit) continue;
    batch::Work work;
    work.line = number;
    work.id = checked->line.id;
    if (checked->image) {
      work.image = std::move(checked->image);
      return work;
    }
    work.endpoint = checked->model->spec->api.endpoint;
    work.model = checked->resolved;
    if (decision.action == batch::Action::kPoll) {
      work.task_id = decision.task_id;
      return work;
    }
    work.params = std::move(checked->params);
    // "@path" files go up before the submission; each file once per run.
    static const std::vector<models::ModelParam> none;
    const auto& declared =
        checked->model->spec->parameters ? *checked->model->spec->parameters : none;
    // uploaded_ maps each path to its address, so a file named by many lines is uploaded only
    // once.
    if (auto sent = work::UploadFileParamsWith(uploader(), work.params, declared, uploaded_);
        !sent) {
      batch::Record failed;
      failed.id = work.id;
      failed.line = number;
      failed.status = batch::State::kFailed;
      failed.error = clierrors::Present(sent.error()).text();
      // The failure is appended to the results file before it is emitted, so a later run finds the
      // line recorded as failed. A write error here is only warned about.
      if (auto written = results_->Append(failed, /*sync=*/false); !written) {
        context_.err << "warning: " << term::Printable(written.error().text()) << "\n";
      }
      emitFinal(failed);
      continue;
    }
    return work;
  }
  return std::nullopt;
}

Status BatchRun::execute() {
  auto config = LoadCredentials(context_);
  if (!config) return Fail(std::move(config).error());
  // The key is checked here rather than in run(), so a dry run needs no key.
  if (config->api_key.empty()) return Fail(clierrors::ErrNoAPIKey());
  const std::string api_key = config->api_key;
  api_key_ = api_key;
  if (!options_.save_dir.empty()) LUMORA_TRY(work::CheckSaveDir(options_.save_dir));
  // results_ is always set here, because only a dry run leaves it empty and a dry run returns
  // before execute.
  batch::ResultsFile* results = &*results_;
  results->SetSecrets(&context_.secrets);
  LUMORA_TRY(results->Prepare(prior_));
  if (!prior_.torn.empty()) context_.err << "warning: " << term::Printable(prior_.torn) << "\n";

  // The total is set before the invalid records are emitted, and those records do not count toward
  // it.
  tally_.total = to_submit_ + to_collect_;
  // Lines that cannot run are recorded once as invalid.
  for (const auto& problem : problems_) {
    // A problem whose id an earlier run already recorded as invalid is counted but not written
    // again. A problem without an id, which is a repeated id, is never written.
    const auto found = problem.id.empty() ? prior_.by_id.end() : prior_.by_id.find(problem.id);
    if (problem.id.empty() ||
        (found != prior_.by_id.end() && found->second.status == batch::State::kInvalid)) {
      ++tally_.invalid;
      continue;
    }
    batch::Record record;
    record.id = problem.id;
    record.line = problem.line;
    record.status = batch::State::kInvalid;
    record.error = problem.reason;
    LUMORA_TRY(results->Append(record, /*sync=*/false));
    emitFinal(record);
  }

  // Progress redraws its line only when standard error (descriptor 2) is a terminal.
  progress_.emplace(context_.err, tally_, context_.clock, term::IsTerminal(2));
  journal_.emplace(context_.env, context_.clock, context_.err.Stream());
  auto stream = input_->Stream();
  batch::LineReader reader(*stream);
  interrupt::StopRequest stop_request;
  batch::RunnerOptions runner_options;
  runner_options.api_key = api_key;
  runner_options.concurrency = static_cast<std::size_t>(options_.concurrency);
  runner_options.timeout = generation::DurationFromSeconds(options_.timeout);
  runner_options.poll_interval = generation::DurationFromSeconds(options_.poll_interval);
  runner_options.save_dir = options_.save_dir;
  // The budget starts from what the results file already spent and learns each model's highest
  // known cost, so the runner can weigh each submission before making it.
  if (!options_.max_cost.empty()) {
    auto most = ParseMaxCost(options_.max_cost);
    if (!most) return Fail(std::move(most).error());
    budget_.emplace(*most, prior_.spent.Total());
    for (const auto& [model, cost] : highest_) budget_->Seen(model, cost.Text());
    runner_options.budget = &*budget_;
  }
  // running counts tasks with a task id that are not yet finished. It goes up when a poll line is
  // handed out or a submission is acknowledged, and down when a final record with a task id
  // arrives.
  std::int64_t running = 0;
  batch::RunnerEvents events;
  events.final = [&](const batch::Record& record) {
    if (!record.task_id.empty()) --running;
    emitFinal(record);
  };
  events.submitted = [&](const batch::Work& work) {
    ++running;
    journal_->Submitted(work.task_id, work.model);
  };
  events.paused = [&](std::chrono::nanoseconds wait) { progress_->Paused(wait); };
  events.unknown = [&](const batch::Work& work, const std::string& reason) {
    ++tally_.unknown;
    progress_->Clear();
    context_.err << lineText(work.line, format::Quote(work.id) +
                                            " may have been submitted: it was sent and no "
                                            "answer came back (" +
                                            reason +
                                            "); it is not sent again (--resubmit-unknown sends "
                                            "it; lumora task list --refresh shows the tasks "
                                            "created)")
                 << "\n";
  };
  events.not_sent = [&](const batch::Work& work, const std::string& reason) {
    ++tally_.not_sent;
    progress_->Clear();
    context_.err << lineText(work.line, format::Quote(work.id) + " was not sent (" + reason +
                                            "); nothing was created, and the next run sends it")
                 << "\n";
  };
  events.tick = [&] {
    progress_->Running(running);
    progress_->Redraw();
  };
  events.stop = [&] { return stop_request.Signal() != 0; };
  events.pictures = [&](const images::GenerateResponse& response, batch::Record& record) {
    keepPictures(response, record, api_key);
  };
  const std::function<std::optional<batch::Work>()> next = [&]() -> std::optional<batch::Work> {
    auto work = nextWork(reader);
    if (work && !work->task_id.empty()) ++running;
    return work;
  };
  // A closed standard output must not end the batch: its records are in the
  // results file whatever becomes of the printing.
  struct sigaction ignore {};
  struct sigaction previous_pipe {};
  // SIGPIPE is ignored only while RunBatch runs, and the previous handler is restored afterwards.
  // Writing to a closed standard output therefore fails in a way printRecord notices, instead of
  // ending the process.
  ignore.sa_handler = SIG_IGN;
  ::sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, &previous_pipe);
  const batch::RunnerOutcome outcome = batch::RunBatch(
      context_.Session(), context_.env, context_.clock, *results, runner_options, next, events);
  ::sigaction(SIGPIPE, &previous_pipe, nullptr);
  progress_->Clear();
  // A fatal outcome fails the command, and the records already written stay in the results file.
  if (outcome.fatal) return Fail(*outcome.fatal);

  if (stop_request.Signal() != 0) {
    std::string stopped = "Stopped: " + std::to_string(outcome.still_running) +
                          " tasks are still running on the service";
    if (outcome.not_submitted > 0) {
      stopped += ", " + std::to_string(outcome.not_submitted) +
                 " lines the service refused are not submitted yet";
    }
    if (tally_.unknown > 0) {
      stopped += ", " + std::to_string(tally_.unknown) + " may have been submitted";
    }
    stopped += "; run the same command again to collect them.\n";
    context_.err << stopped;
    // The exit status is 128 plus the signal number, for example 130 for SIGINT (2), matching the
    // exit code in the help text.
    context_.exit_status = 128 + stop_request.Signal();
    return {};
  }
  context_.err << "Summary: " << tally_.succeeded << " succeeded, " << tally_.failed << " failed, "
               << tally_.timed_out << " timed out, " << tally_.invalid << " invalid";
  if (tally_.done_before + tally_.failed_before > 0) {
    context_.err << ", " << tally_.done_before + tally_.failed_before << " finished earlier";
  }
  if (tally_.unknown > 0) context_.err << ", " << tally_.unknown << " may have been submitted";
  if (tally_.not_sent > 0) context_.err << ", " << tally_.not_sent << " not sent";
  if (outcome.save_failures > 0) {
    context_.err << ", " << outcome.save_failures << " not saved";
  }
  context_.err << "; "
               << format::Duration(
                      std::chrono::duration_cast<std::chrono::milliseconds>(progress_->Elapsed()))
               << "; results: " << term::Printable(results_path_) << "; cost "
               << (prior_.spent.Total() + tally_.cost.Total()).Text();
  if (!prior_.spent.Total().IsZero()) {
    context_.err << " (" << tally_.cost.Text() << " in this run)";
  }
  if (tally_.unpriced > 0) {
    context_.err << ", " << tally_.unpriced << (tally_.unpriced == 1 ? " task" : " tasks")
                 << " without a known cost";
  }
  context_.err << "\n";
  // Lines held back by the budget are counted in two places, by the runner and by nextWork, and
  // the summary adds both.
  const std::int64_t over_budget = outcome.over_budget + over_budget_;
  if (budget_ && budget_->Stopped()) {
    context_.err << "budget reached: " << budget_->Spent().Text() << " of "
                 << budget_->Most().Text() << " spent; " << over_budget
                 << (over_budget == 1 ? " line" : " lines") << " not submitted\n";
    context_.exit_status = 1;
  }
  // The status is 1 for any failure, time-out, invalid, unknown or unsent line, or unsaved output;
  // otherwise it stays as the earlier steps left it.
  if (!tally_.AllSucceeded() || outcome.save_failures > 0) context_.exit_status = 1;
  return {};
}

// Wraps run() so that, if the run fails, a results file this run created and left empty is
// removed.
Status BatchRun::Run() {
  Status done = run();
  // A results file this run made and never wrote to is not left behind.
  if (results_ && results_created_) {
    struct stat info {};
    if (!done && ::stat(results_path_.c_str(), &info) == 0 && info.st_size == 0) {
      ::unlink(results_path_.c_str());
    }
  }
  return done;
}

Status BatchRun::run() {
  if (options_.concurrency < 1 || options_.concurrency > kMaxConcurrency) {
    return Fail("--concurrency must be from 1 to " + std::to_string(kMaxConcurrency));
  }
  if (options_.poll_interval < 1) return Fail("--poll-interval must be at least 1 second");
  // A task given no time at all would be paid for and given up at once.
  if (options_.timeout < 1) return Fail("--timeout must be at least 1 second");
  // --max-cost is parsed here only so that a bad amount fails early; execute parses it again to
  // build the budget.
  if (!options_.max_cost.empty()) LUMORA_TRY(ParseMaxCost(options_.max_cost));
  resume_.resubmit_unknown = options_.resubmit_unknown;
  resume_.retry_failed = options_.retry_failed;
  results_path_ = options_.results;
  if (results_path_.empty() && input_path_ == "-") {
    return Fail("--results is required when the tasks come from standard input");
  }
  // Comparing the cleaned paths catches the same name written two ways; loadResults later compares
  // device and inode to catch other names for the same file.
  if (input_path_ != "-" && !results_path_.empty() &&
      fs::Clean(results_path_) == fs::Clean(input_path_)) {
    return Fail("the results file must not be the input file");
  }
  auto input = Input::Open(input_path_, context_.in);
  if (!input) return Fail(std::move(input).error());
  input_ = std::move(*input);
  if (results_path_.empty()) {
    // A pipe's name (/dev/fd/63) is no place for results.
    if (input_->Kept()) {
      return Fail(Error::CLI("--results is required when the tasks come from a pipe or a FIFO",
                             "Name the results file, so that a later run can resume: --results "
                             "FILE"));
    }
    // For example, shots.jsonl gets the results file shots.jsonl.results.jsonl.
    results_path_ = input_path_ + ".results.jsonl";
  }

  LUMORA_TRY(scan());
  // If nothing reached ids_ or problems_, every line was blank or a comment.
  if (ids_.empty() && problems_.empty()) {
    return Fail(Error::CLI("no tasks in " +
                               (input_path_ == "-" ? std::string("standard input") : input_path_) +
                               ": every line is blank or a comment",
                           "Each task is one JSON object per line"));
  }
  LUMORA_TRY(loadResults());
  LUMORA_TRY(fetchSpecs());
  // Past costs are read only when something uses them: the dry-run estimate or the budget.
  if (context_.dry_run || !options_.max_cost.empty()) highest_ = HighestCosts(context_);
  validate();
  // scan and validate add problems in two separate passes, so the list is sorted by line before
  // printing. Each reason is printed with secrets masked.
  std::stable_sort(problems_.begin(), problems_.end());
  for (const auto& problem : problems_) {
    context_.err << lineText(problem.line, context_.secrets.Apply(problem.reason)) << "\n";
  }
  // Without --skip-invalid, any problem stops the run before a single line is sent.
  if (!problems_.empty() && !options_.skip_invalid) {
    return Fail(Error::CLI(std::to_string(problems_.size()) +
                               (problems_.size() == 1 ? " line is" : " lines are") +
                               " invalid; nothing was submitted",
                           "Fix the lines, or run the rest with --skip-invalid"));
  }
  if (context_.dry_run) {
    context_.err << "[dry-run] " << to_submit_ << " to submit, " << to_collect_ << " to collect, "
                 << tally_.done_before + tally_.failed_before << " finished earlier, "
                 << problems_.size() << " invalid; nothing was sent or written\n";
    // Added() == 0 means no line to submit had a model with a known cost, so no amount is given at
    // all.
    if (to_submit_ > 0 && expected_.Added() == 0) {
      context_.err << "[dry-run] expected cost: not known (no cost recorded yet for the models of "
                      "these lines)\n";
    } else if (to_submit_ > 0) {
      context_.err << "[dry-run] expected cost: " << expected_.Text();
      if (expected_unknown_ > 0) {
        context_.err << " (" << expected_unknown_ << " of " << to_submit_
                     << " lines of models with no known cost yet)";
      }
      context_.err << "\n";
    }
    return {};
  }
  return execute();
}

}  // namespace

// The options sit in a shared_ptr held by the handler and written by the flags at parse time. The
// jq filter is prepared for each invocation with no --output, and BatchRun keeps a reference to
// the options while it runs.
void DeclareBatchCommand(cli::Command& batch, Context& context) {
  auto options = std::make_shared<BatchOptions>();
  batch.SetLong(kBatchLong)
      .SetExample(kBatchExample)
      .SetArgs(cli::ExactArgs(1))
      .SetHandler(
          [&context, options](cli::Command&, const std::vector<std::string>& args) -> Status {
            auto filter = JsonFilter::Prepare(options->jq, "");
            if (!filter) return Fail(std::move(filter).error());
            BatchRun run(context, *options, args.at(0), std::move(*filter));
            return run.Run();
          });
  cli::FlagSet& flags = batch.Flags();
  flags.Int(&options->concurrency, "concurrency", 8,
            "Tasks running at once (submitted and not finished)");
  flags.Int(&options->timeout, "timeout", 600,
            "Maximum seconds to wait for each task (default 10 minutes)");
  flags.String(&options->results, "results", "",
               "Results and state file (default FILE.results.jsonl; required for -)");
  flags.String(&options->save_dir, "save", "", "Download the output files into this directory");
  flags.Bool(&options->skip_invalid, "skip-invalid", false,
             "Record invalid lines as invalid and run the rest");
  flags.Bool(&options->resubmit_unknown, "resubmit-unknown", false,
             "Send lines again whose earlier submission may have reached the service (may pay "
             "twice)");
  flags.Bool(&options->retry_failed, "retry-failed", false,
             "Submit failed lines again (each is paid for again)");
  flags.Int(
      &options->poll_interval, "poll-interval", 5,
      "Most seconds between polls of each task (sooner when its progress says it is nearly done)");
  DeclareJqFlag(flags, &options->jq);
  flags.String(&options->max_cost, "max-cost", "",
               "Submit no line that could take the cost of this results file above AMOUNT");
}

}  // namespace lumora::cmd
