#include "batch/runner.hpp"

#include <algorithm>
#include <ctime>
#include <deque>
#include <unordered_map>
#include <list>
#include <ostream>
#include <random>
#include <utility>

#include "generation/client.hpp"
#include "platform/format.hpp"
#include "platform/parse.hpp"
#include "save/saver.hpp"

namespace lumora::batch {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Between rounds the loop wakes at least this often, to notice a stop request.
constexpr milliseconds kTick{200};

// After a stop, submissions in flight get this long to be answered before
// they are abandoned as unknown.
constexpr milliseconds kStopGrace{1500};

// Submissions the service refused with 429 or 503 are sent again after the
// wait it asked for, or else after a growing backoff with jitter.
constexpr milliseconds kFirstBackoff{1000};
constexpr milliseconds kMaxBackoff{60'000};
constexpr milliseconds kMaxPause{120'000};
// No pause is shorter, whatever Retry-After says.
constexpr milliseconds kMinPause{1000};

// A submission between its start and its answer.
struct Submission {
  Work work;
  bool sent = false;  // its "submitting" record is written: it may have left
  bool answered = false;
  http::Transfer transfer;
};

struct Running {
  Work work;
  timing::TimePoint deadline{};
  timing::TimePoint next_poll{};
  // When this run created the task; unknown (epoch) for tasks resumed from
  // an earlier run.
  timing::TimePoint created{};
  bool in_flight = false;
  http::Transfer poll_transfer;  // while in flight
  bool finished = false;         // a final or timed_out record is written
  // Completed and waiting for its outputs to be saved.
  std::optional<generation::TaskStatus> to_save;
  // Its outputs being saved: the record to write once every download is told.
  std::optional<Record> saving;
  std::vector<std::optional<std::string>> saved;  // by output, in order
  std::size_t downloads_left = 0;
  std::vector<http::Transfer> downloads;
};

// A record of `work` with `state`, carrying its task ID when it has one.
Record recordOf(const Work& work, State state) {
  Record record;
  record.id = work.id;
  record.line = work.line;
  record.status = state;
  record.task_id = work.task_id;
  return record;
}

// An image line between its request and its record.
struct ImageLine {
  Work work;
  std::optional<Result<images::GenerateResponse>> answer;  // set once told
  bool sent = false;      // its "submitting" record is written: it may have left
  bool recorded = false;  // its final record is written, or it is settled otherwise
  http::Transfer transfer;
};

// Whether a failed picture request leaves the pictures' fate unknown: no
// answer came, or the one that came cannot be read. An answer with an error
// status says that nothing was made.
bool answerLost(const Error& error) {
  switch (error.kind()) {
    case ErrorKind::kNetwork:
    case ErrorKind::kTimeout:
    case ErrorKind::kCancelled:
    case ErrorKind::kProtocol:
    case ErrorKind::kTooLarge:
    case ErrorKind::kOther:
      return true;
    default:
      return false;
  }
}

Record failedRecord(const Work& work, std::string error) {
  Record record = recordOf(work, State::kFailed);
  record.error = std::move(error);
  return record;
}

class Runner {
 public:
  Runner(http::Session& session, const env::Environment& environment, timing::Clock& clock,
         ResultsFile& results, const RunnerOptions& options,
         const std::function<std::optional<Work>()>& next, const RunnerEvents& events)
      : session_(session),
        clock_(clock),
        results_(results),
        options_(options),
        next_(next),
        events_(events),
        client_(options.api_key, session, environment),
        images_(
            images::NewClientWithTimeout(session, environment, options.api_key, options.timeout)),
        random_(std::random_device{}()) {
    // The session sends a picture again only where the proxy did not take
    // it: refused for the rate, or a connection refused.
    http::RetryPolicy retry;
    retry.max_retries = 3;
    images_.SetRetry(retry);
  }

  RunnerOutcome Run();

 private:
  std::size_t active() const { return running_.size() + submitting_ + image_lines_.size(); }
  bool stopping() { return outcome_.fatal || (events_.stop && events_.stop()); }
  void submit(Work work);
  void submitImage(Work work);
  void finishImage(ImageLine& line);
  Status markSending(const Work& work, bool& sent);
  void refuse(Work work, bool sent, const http::Response* answer, const std::string& reason);
  void unknown(const Work& work, const std::string& reason);
  void notSent(const Work& work, const std::string& reason);
  void abandon();
  void onSubmitAnswer(Submission& submission, Result<http::Response>& answer);
  void poll(Running& task);
  void onPollAnswer(Running& task, Result<http::Response>& answer);
  void saveOutputs(Running& task);
  void onSaved(Running& task, std::size_t index, Result<std::string> path);
  void finishSaving(Running& task);
  void finish(Running& task, Record record);
  // Records a line that ended without a task to follow.
  void finishUntracked(const Record& record);
  Running& track(Work work, timing::TimePoint deadline, timing::TimePoint first_poll);
  // How long after an answer of `progress` the task is polled again.
  std::chrono::nanoseconds untilNextPoll(const Running& task, double progress,
                                         timing::TimePoint now) const;
  void record(const Record& record, bool sync);
  // Whether `work` may start now under the budget; a line that must wait is
  // held, one over the budget is dropped (left unsubmitted).
  bool admit(Work& work);
  // The line's task ended (or never began): its reservation goes.
  void settle(std::int64_t line, std::string_view cost);
  timing::TimePoint schedulePoll(timing::TimePoint wanted);
  nanoseconds backoff();

  http::Session& session_;
  timing::Clock& clock_;
  ResultsFile& results_;
  const RunnerOptions& options_;
  const std::function<std::optional<Work>()>& next_;
  const RunnerEvents& events_;
  generation::Client client_;
  images::Client images_;
  std::mt19937_64 random_;

  std::list<Running> running_;
  std::list<ImageLine> image_lines_;
  std::list<Submission> submissions_;
  bool unsynced_ = false;  // a "submitted" record is written but not yet on disk
  std::optional<std::chrono::steady_clock::time_point> stop_at_;  // when the stop was seen
  std::deque<Work> refused_;  // sent again before any new line
  std::optional<Work> held_;  // waits for a task of its model of unknown cost
  std::unordered_map<std::int64_t, std::string> budgeted_;  // line -> budget key, while reserved
  std::size_t submitting_ = 0;
  std::size_t in_flight_ = 0;
  bool exhausted_ = false;
  timing::TimePoint paused_until_{};
  int refusals_in_a_row_ = 0;
  timing::TimePoint next_slot_{};
  std::optional<save::Saver> saver_;
  std::optional<Error> saver_error_;  // the save folder could not be opened
  RunnerOutcome outcome_;
};

void Runner::record(const Record& record, bool sync) {
  if (outcome_.fatal) return;
  if (auto written = results_.Append(record, sync); !written) {
    outcome_.fatal = std::move(written).error();
  }
}

std::string budgetKey(const Work& work) {
  return work.image ? "image:" + work.image->model : work.model;
}

bool Runner::admit(Work& work) {
  money::Budget* budget = options_.budget;
  if (budget == nullptr) return true;
  const std::string key = budgetKey(work);
  if (work.task_id.empty()) {
    switch (budget->Admit(key)) {
      case money::Budget::Verdict::kGo:
        break;
      case money::Budget::Verdict::kWait:
        held_ = std::move(work);
        return false;
      case money::Budget::Verdict::kStop:
        budget->Stop();
        ++outcome_.over_budget;
        return false;
    }
  }
  budget->Started(key);
  budgeted_[work.line] = key;
  return true;
}

void Runner::settle(std::int64_t line, std::string_view cost) {
  const auto found = budgeted_.find(line);
  if (found == budgeted_.end()) return;
  options_.budget->Ended(found->second, cost);
  budgeted_.erase(found);
}

void Runner::finish(Running& task, Record record) {
  task.finished = true;
  // A task given up on may still be charged: it keeps its reservation.
  if (record.status != State::kTimedOut) settle(record.line, record.cost);
  // Flushed, not synced: the task ID is synced already, and a final record
  // lost with the machine only means the task is looked up again.
  this->record(record, /*sync=*/false);
  if (!outcome_.fatal && events_.final) events_.final(record);
}

void Runner::finishUntracked(const Record& record) {
  settle(record.line, record.cost);
  this->record(record, /*sync=*/true);
  if (!outcome_.fatal && events_.final) events_.final(record);
}

Running& Runner::track(Work work, timing::TimePoint deadline, timing::TimePoint first_poll) {
  Running& task = running_.emplace_back();
  task.work = std::move(work);
  task.deadline = deadline;
  task.next_poll = first_poll;
  return task;
}

nanoseconds Runner::untilNextPoll(const Running& task, double progress,
                                  timing::TimePoint now) const {
  // A task that reports how far it is, and that this run watched from its
  // creation, is polled again when it should be done rather than a whole
  // interval later: a 2 s task polled every second is otherwise seen done
  // at 3 s as often as at 2 s. The estimate never brings polls closer
  // together than a tenth of the interval.
  const nanoseconds interval = options_.poll_interval;
  if (task.created == timing::TimePoint{} || !(progress > 0.0) || !(progress < 1.0)) {
    return interval;
  }
  const auto elapsed = std::chrono::duration<double>(now - task.created).count();
  if (elapsed <= 0.0) return interval;
  const double left = elapsed * (1.0 - progress) / progress;
  const double floor = std::chrono::duration<double>(interval).count() / 10.0;
  const double wait = std::max(left * 1.05 + 0.02, floor);
  if (wait >= std::chrono::duration<double>(interval).count()) return interval;
  return std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double>(wait));
}

timing::TimePoint Runner::schedulePoll(timing::TimePoint wanted) {
  // Polls keep a distance of interval / (2 × concurrency) from each other,
  // so tasks started together are not polled in one burst. Room for twice
  // the polls the running tasks need keeps the schedule from falling behind
  // when new tasks ask for their first poll.
  const auto spacing =
      options_.poll_interval /
      (2 * static_cast<std::int64_t>(std::max<std::size_t>(options_.concurrency, 1)));
  const timing::TimePoint at = std::max(wanted, next_slot_);
  next_slot_ = at + spacing;
  return at;
}

nanoseconds Runner::backoff() {
  const int n = std::min(refusals_in_a_row_, 16);
  const auto base =
      std::min<milliseconds>(kFirstBackoff * (std::int64_t{1} << std::max(n - 1, 0)), kMaxBackoff);
  std::uniform_real_distribution<double> jitter(0.75, 1.25);
  return std::chrono::duration_cast<nanoseconds>(base * jitter(random_));
}

// The moment a submission leaves: the line is recorded as "submitting"
// first, and every "submitted" record before it is put on disk, so that no
// task the service may create is ever without a trace.
Status Runner::markSending(const Work& work, bool& sent) {
  if (sent) return {};
  if (outcome_.fatal) return Fail(*outcome_.fatal);
  if (unsynced_) {
    if (auto synced = results_.Sync(); !synced) {
      outcome_.fatal = std::move(synced).error();
      return Fail(*outcome_.fatal);
    }
    unsynced_ = false;
  }
  record(recordOf(work, State::kSubmitting), /*sync=*/false);
  if (outcome_.fatal) return Fail(*outcome_.fatal);
  sent = true;
  return {};
}

void Runner::submit(Work work) {
  auto request = client_.SubmitRequest(work.endpoint, work.model, work.params);
  if (!request) {
    finishUntracked(failedRecord(work, "generation request failed: " + request.error().text()));
    return;
  }
  // The session sends it again only while it has not left (no connection
  // could be made); refusals for the rate are handled here, pausing every
  // submission, and anything that may have reached the service is not sent
  // again at all.
  http::RetryPolicy retry;
  retry.max_retries = 3;
  retry.statuses.clear();
  request->retry = retry;
  Submission& submission = submissions_.emplace_back();
  submission.work = std::move(work);
  Submission* target = &submission;
  request->on_send = [this, target]() { return markSending(target->work, target->sent); };
  ++submitting_;
  ++in_flight_;
  submission.transfer =
      session_.Start(std::move(*request), [this, target](Result<http::Response>& answer) {
        --submitting_;
        --in_flight_;
        target->answered = true;
        onSubmitAnswer(*target, answer);
      });
}

void Runner::submitImage(Work work) {
  // No task to follow: the line is recorded as submitting when the request
  // leaves, and its final record follows the answer.
  ImageLine& line = image_lines_.emplace_back();
  line.work = std::move(work);
  ImageLine* target = &line;
  ++in_flight_;
  line.transfer = images_.StartGenerate(
      *line.work.image, /*keep_pictures=*/true,
      [this, target](Result<images::GenerateResponse> answer) {
        --in_flight_;
        target->answer = std::move(answer);
      },
      [this, target]() -> Status {
        Status marked = markSending(target->work, target->sent);
        // A picture may be on its way: its record is on disk before it leaves.
        if (marked && target->sent) {
          if (auto synced = results_.Sync(); !synced) {
            outcome_.fatal = std::move(synced).error();
            return Fail(*outcome_.fatal);
          }
        }
        return marked;
      });
}

void Runner::finishImage(ImageLine& line) {
  line.recorded = true;
  Result<images::GenerateResponse>& answer = *line.answer;
  if (!answer) {
    const Error& error = answer.error();
    if (!line.sent || error.NotSent()) {
      // Nothing left the client: nothing was made or paid for.
      if (!stopping()) notSent(line.work, error.text());
      return;
    }
    if (error.Is(ErrorKind::kRateLimited)) {
      refuse(std::move(line.work), line.sent, nullptr, error.text());
      return;
    }
    if (answerLost(error)) {
      unknown(line.work, error.text());
      return;
    }
    finishUntracked(failedRecord(line.work, "generation request failed: " + error.text()));
    return;
  }
  Record done = recordOf(line.work, State::kSucceeded);
  for (const auto& picture : answer->data) {
    if (!picture.url.empty()) done.outputs.push_back(picture.url);
  }
  if (events_.pictures) events_.pictures(*answer, done);
  // Pictures that could be neither kept nor uploaded count as not saved.
  if (!done.error.empty()) ++outcome_.save_failures;
  finishUntracked(done);
}

// The service refused the submission and created nothing: the record says
// so, and the line goes again after a pause, before any new line.
void Runner::refuse(Work work, bool sent, const http::Response* answer, const std::string& reason) {
  ++refusals_in_a_row_;
  nanoseconds wait = std::max<nanoseconds>(backoff(), kMinPause);
  if (answer != nullptr) {
    if (auto asked = http::RetryAfter(answer->headers, clock_.UnixSeconds());
        asked && *asked >= kMinPause) {
      wait = *asked >= kMaxPause ? nanoseconds(kMaxPause) : nanoseconds(*asked);
    }
  }
  const auto until = clock_.Now() + wait;
  if (until > paused_until_) {
    paused_until_ = until;
    if (events_.paused) events_.paused(wait);
  }
  settle(work.line, "");  // admitted again when it is sent again
  if (sent) {
    Record refused = recordOf(work, State::kRefused);
    refused.error = reason;
    record(refused, /*sync=*/false);
  }
  refused_.push_front(std::move(work));
}

// The submission left, and what came back (if anything) does not say
// whether a task was made.
void Runner::unknown(const Work& work, const std::string& reason) {
  Record record = recordOf(work, State::kSubmitting);
  record.error = "may have been created: " + reason;
  this->record(record, /*sync=*/true);
  ++outcome_.unknown;
  if (events_.unknown) events_.unknown(work, reason);
}

void Runner::notSent(const Work& work, const std::string& reason) {
  settle(work.line, "");
  Record record = recordOf(work, State::kNotSent);
  record.error = reason;
  // A line that never got as far as its "submitting" record needs none.
  this->record(record, /*sync=*/false);
  ++outcome_.not_sent;
  if (events_.not_sent) events_.not_sent(work, reason);
}

// Ends the wait for every submission and picture still in flight: those that
// left become unknown (told by their completions), those that did not stay
// unsubmitted.
void Runner::abandon() {
  for (auto& submission : submissions_) {
    if (!submission.answered) session_.Cancel(submission.transfer);
  }
  for (auto& line : image_lines_) {
    if (!line.answer) session_.Cancel(line.transfer);
  }
}

void Runner::onSubmitAnswer(Submission& submission, Result<http::Response>& answer) {
  Work& work = submission.work;
  std::optional<http::Response> refusal;
  if (answer && (answer->status == 429 || answer->status == 503)) refusal = *answer;
  generation::SubmitOutcome outcome =
      generation::Client::ReadSubmission(std::move(answer), submission.sent);
  switch (outcome.kind) {
    case generation::Submission::kRefused:
      refuse(std::move(work), submission.sent, &*refusal,
             "HTTP " + std::to_string(refusal->status));
      return;
    case generation::Submission::kNotSent:
      // Never left: nothing was created. A stop leaves the line as it was.
      if (!outcome.error->Is(ErrorKind::kCancelled)) notSent(work, outcome.error->text());
      return;
    case generation::Submission::kUnknown:
      unknown(work, outcome.error->text());
      return;
    case generation::Submission::kFailed:
      refusals_in_a_row_ = 0;
      finishUntracked(failedRecord(work, "generation request failed: " + outcome.error->text()));
      return;
    case generation::Submission::kCreated:
      break;
  }
  refusals_in_a_row_ = 0;
  const generation::TaskStatus& created = outcome.task;
  work.task_id = created.id;
  const Record submitted = recordOf(work, State::kSubmitted);
  // On disk before the next submission leaves (see markSending) and by the
  // end of this round at the latest.
  record(submitted, /*sync=*/false);
  unsynced_ = true;
  if (outcome_.fatal) {
    outcome_.fatal = Error::Wrap("task " + created.id + " of line " + std::to_string(work.line) +
                                     " was created but could not be recorded: ",
                                 std::move(*outcome_.fatal));
    ++outcome_.still_running;
    return;
  }
  if (events_.submitted) events_.submitted(work);
  const auto now = clock_.Now();
  work.params.clear();
  Running& task = track(std::move(work), timing::DeadlineAfter(now, options_.timeout),
                        schedulePoll(now + options_.poll_interval));
  task.created = now;
}

void Runner::poll(Running& task) {
  const auto now = clock_.Now();
  const auto left = timing::TimeLeft(now, task.deadline);
  if (left == nanoseconds::zero()) {
    finish(task, recordOf(task.work, State::kTimedOut));
    return;
  }
  const auto left_ms = std::chrono::ceil<milliseconds>(left).count();
  http::Request request = client_.PollRequest(
      generation::TaskEndpointFrom(task.work.endpoint, task.work.task_id),
      static_cast<long>(std::clamp<std::int64_t>(left_ms, 1, generation::RequestTimeoutMs())));
  http::RetryPolicy retry;
  retry.max_retries = 2;
  request.retry = retry;
  request.deadline = task.deadline;
  task.in_flight = true;
  ++in_flight_;
  Running* target = &task;
  task.poll_transfer =
      session_.Start(std::move(request), [this, target](Result<http::Response>& answer) {
        target->in_flight = false;
        --in_flight_;
        onPollAnswer(*target, answer);
      });
}

void Runner::onPollAnswer(Running& task, Result<http::Response>& answer) {
  generation::TaskStatus status;
  // A failed poll is no verdict: the task is polled again after the interval.
  (void)generation::Client::ReadAnswer(std::move(answer), status);
  if (status.status == "completed") {
    if (!options_.save_dir.empty()) {
      task.to_save = std::move(status);
      return;
    }
    Record done = recordOf(task.work, State::kSucceeded);
    done.outputs = status.URLs();
    if (status.usage) done.cost = status.usage->cost;
    finish(task, std::move(done));
    return;
  }
  if (status.status == "failed") {
    std::string reason = status.error ? status.error->message : "";
    if (reason.empty()) reason = "unknown error";
    finish(task, failedRecord(task.work, std::move(reason)));
    return;
  }
  const auto now = clock_.Now();
  if (timing::TimeLeft(now, task.deadline) == nanoseconds::zero()) {
    finish(task, recordOf(task.work, State::kTimedOut));
    return;
  }
  task.next_poll =
      std::min(schedulePoll(now + untilNextPoll(task, status.progress, now)), task.deadline);
}

void Runner::saveOutputs(Running& task) {
  generation::TaskStatus status = std::move(*task.to_save);
  task.to_save.reset();
  Record done = recordOf(task.work, State::kSucceeded);
  done.outputs = status.URLs();
  if (status.usage) done.cost = status.usage->cost;
  static std::ostream discard(nullptr);  // the saved paths go into the record
  if (!saver_ && !saver_error_) {
    auto opened = save::Saver::Open(options_.save_dir, session_, discard, /*progress_bar=*/false);
    if (opened) {
      saver_.emplace(std::move(*opened));
      // A lost connection costs a download, never the task: it is tried
      // again, resumed where the server allows.
      http::RetryPolicy retry;
      retry.max_retries = 3;
      saver_->SetRetry(retry);
    } else {
      saver_error_ = std::move(opened).error();
    }
  }
  if (!saver_) {
    done.error = "save failed: " + saver_error_->text();
    ++outcome_.save_failures;
    finish(task, std::move(done));
    return;
  }
  // Every output downloads at once; the record is written when the last is told.
  const std::size_t count = done.outputs.size();
  task.saving = std::move(done);
  task.saved.assign(count, std::nullopt);
  task.downloads_left = count;
  if (count == 0) return finishSaving(task);
  const std::string stem = save::SafeStem(task.work.task_id);
  for (std::size_t i = 0; i < count; ++i) {
    Running* target = &task;
    const std::string url = task.saving->outputs[i];
    ++in_flight_;
    http::Transfer transfer = saver_->StartDownload(url, stem, static_cast<int>(i + 1),
                                                    [this, target, i](Result<std::string> path) {
                                                      --in_flight_;
                                                      onSaved(*target, i, std::move(path));
                                                    });
    task.downloads.push_back(std::move(transfer));
  }
}

void Runner::onSaved(Running& task, std::size_t index, Result<std::string> path) {
  if (path) {
    task.saved[index] = std::move(*path);
  } else if (task.saving->error.empty()) {
    task.saving->error = "save failed: " + path.error().text();
  }
  if (--task.downloads_left == 0) finishSaving(task);
}

void Runner::finishSaving(Running& task) {
  Record done = std::move(*task.saving);
  task.saving.reset();
  task.downloads.clear();
  // A stop cancels the downloads: the task stays "submitted" in the results
  // file, so that the next run polls it and saves its outputs then.
  if (stopping() && !done.error.empty()) return;
  for (auto& path : task.saved) {
    if (path) done.saved.push_back(std::move(*path));
  }
  task.saved.clear();
  // A paid result is kept even when it could not be saved: its URLs stay in the record.
  if (!done.error.empty()) ++outcome_.save_failures;
  finish(task, std::move(done));
}

RunnerOutcome Runner::Run() {
  bool cancelled = false;
  bool abandoned = false;
  while (true) {
    const bool stop = stopping();
    auto now = clock_.Now();
    while (!stop && !outcome_.fatal && now >= paused_until_ && active() < options_.concurrency) {
      std::optional<Work> work;
      if (held_) {
        work = std::move(held_);
        held_.reset();
      } else if (!refused_.empty()) {
        work = std::move(refused_.front());
        refused_.pop_front();
      } else if (!exhausted_) {
        work = next_();
        if (!work) exhausted_ = true;
      }
      if (!work) break;
      if (!admit(*work)) {
        if (held_) break;
        continue;
      }
      if (work->image) {
        submitImage(std::move(*work));
      } else if (work->task_id.empty()) {
        submit(std::move(*work));
      } else {
        track(std::move(*work), timing::DeadlineAfter(now, options_.timeout), schedulePoll(now));
      }
      // A stop asked meanwhile (the next line may have taken a while to
      // read or upload) sends nothing more.
      if (stopping()) break;
    }
    if (!stop) {
      for (auto& task : running_) {
        if (task.to_save && !outcome_.fatal) {
          saveOutputs(task);
        } else if (!task.in_flight && !task.finished && !task.to_save && !task.saving &&
                   task.next_poll <= now) {
          poll(task);
        }
      }
    } else if (!cancelled) {
      // Polls and downloads are dropped at once: their tasks stay
      // "submitted", and the next run collects them. Submissions in flight
      // get a short grace to be answered, then are abandoned.
      cancelled = true;
      stop_at_ = std::chrono::steady_clock::now();
      for (auto& task : running_) {
        if (task.in_flight) session_.Cancel(task.poll_transfer);
        for (const auto& download : task.downloads) session_.Cancel(download);
      }
    }
    if (cancelled && !abandoned && std::chrono::steady_clock::now() - *stop_at_ >= kStopGrace) {
      abandoned = true;
      abandon();
    }
    // A picture that came back is kept even when a stop was asked: it is paid
    // for. Keeping one may upload it, and other answers may come meanwhile.
    for (auto& line : image_lines_) {
      if (line.answer && !line.recorded) finishImage(line);
    }
    image_lines_.remove_if([](const ImageLine& line) { return line.recorded; });
    running_.remove_if([](const Running& task) { return task.finished; });
    submissions_.remove_if([](const Submission& submission) { return submission.answered; });
    if (events_.tick) events_.tick();

    if (stopping() && in_flight_ == 0) break;
    if (exhausted_ && refused_.empty() && !held_ && running_.empty() && image_lines_.empty() &&
        submitting_ == 0) {
      break;
    }

    // Wait until a transfer finishes, the next poll is due or the pause
    // ends, in short steps so that a stop request is seen soon.
    now = clock_.Now();
    timing::TimePoint wake = now + kTick;
    for (const auto& task : running_) {
      if (!task.in_flight && !task.saving) wake = std::min(wake, task.next_poll);
    }
    // A held line waits for a task to end, which a transfer tells.
    if (!stopping() && !held_ && (!exhausted_ || !refused_.empty()) &&
        active() < options_.concurrency) {
      wake = std::min(wake, std::max(paused_until_, now));
    }
    if (in_flight_ > 0) {
      session_.RunFor(std::max<nanoseconds>(wake - now, nanoseconds::zero()));
    } else if (wake > now) {
      clock_.Sleep(wake - now);
    }
  }
  if (unsynced_ && !outcome_.fatal) {
    if (auto synced = results_.Sync(); !synced) outcome_.fatal = std::move(synced).error();
  }
  for (const auto& task : running_) {
    if (!task.finished) ++outcome_.still_running;
  }
  // Lines the service refused and that a stop kept from going again.
  outcome_.not_submitted = static_cast<std::int64_t>(refused_.size());
  if (held_) ++outcome_.not_submitted;
  return outcome_;
}

}  // namespace

RunnerOutcome RunBatch(http::Session& session, const env::Environment& environment,
                       timing::Clock& clock, ResultsFile& results, const RunnerOptions& options,
                       const std::function<std::optional<Work>()>& next,
                       const RunnerEvents& events) {
  Runner runner(session, environment, clock, results, options, next, events);
  return runner.Run();
}

}  // namespace lumora::batch
