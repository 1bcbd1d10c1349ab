#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "batch/results.hpp"
#include "generation/params.hpp"
#include "images/client.hpp"
#include "money/budget.hpp"
#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "platform/http.hpp"
#include "platform/result.hpp"

// Drives the tasks of a batch through one HTTP session: a bounded number
// running at once, submissions paused together when the service asks for
// it, polls spread out, every event recorded in the results file before the
// next submission.
namespace lumora::batch {

// One line ready to run: a submission, or a task an earlier run created.
struct Work {
  std::int64_t line = 0;
  std::string id;
  std::string endpoint;       // the spec's task endpoint
  std::string model;          // the backend model ID
  generation::Params params;  // what to submit
  std::string task_id;        // set: poll this task instead of submitting
  // Set: a line for a synchronous image model, whose answer carries the
  // pictures; it runs alongside the tasks and counts towards the concurrency.
  std::optional<images::GenerateRequest> image;
};

struct RunnerOptions {
  std::string api_key;
  std::size_t concurrency = 8;
  std::chrono::nanoseconds timeout = std::chrono::seconds(600);  // per task
  std::chrono::nanoseconds poll_interval = std::chrono::seconds(5);
  std::string save_dir;  // empty: outputs are not downloaded
  // Set: a new line is submitted only within it (see Budget); tasks it
  // collects count as running. Must outlive the run.
  money::Budget* budget = nullptr;
};

// What the command is told while the batch runs.
struct RunnerEvents {
  // A final record, once it is in the results file.
  std::function<void(const Record&)> final;
  // A task was created ("submitted" is in the results file); the work
  // carries its task ID.
  std::function<void(const Work&)> submitted;
  // Submissions pause for this long because the service asked.
  std::function<void(std::chrono::nanoseconds)> paused;
  // A submission left but no answer that can be read came back: the task may
  // exist. The line stays "submitting" with the reason, and is never sent
  // again without the user's say.
  std::function<void(const Work&, const std::string& reason)> unknown;
  // A submission could not be sent at all (no connection), even after the
  // session's retries: nothing was created, and the next run sends it.
  std::function<void(const Work&, const std::string& reason)> not_sent;
  // Called between rounds of requests, for a redrawn progress line.
  std::function<void()> tick;
  // True once the user asked to stop: no new submission is sent.
  std::function<bool()> stop;
  // An image line's pictures came back: saves or uploads them, setting the
  // record's outputs, saved paths and error. Called from the run loop, never
  // from inside a transfer, before the record is written.
  std::function<void(const images::GenerateResponse&, Record&)> pictures;
};

struct RunnerOutcome {
  // Tasks created on the service whose final record is not written.
  std::int64_t still_running = 0;
  // Lines refused by the service that a stop left unsubmitted.
  std::int64_t not_submitted = 0;
  // Submissions that may have created a task: left, but no readable answer.
  std::int64_t unknown = 0;
  // Submissions that could not be sent at all.
  std::int64_t not_sent = 0;
  // Set when the results file could not be written: the run stopped there.
  std::optional<Error> fatal;
  // Tasks that succeeded but whose outputs could not all be saved.
  std::int64_t save_failures = 0;
  // Lines given to the run that the budget kept from being submitted.
  std::int64_t over_budget = 0;
};

// Runs every Work that `next` gives (nullopt at the end), at most
// `concurrency` at once, recording each event in `results`. The requests go
// through `session`, with the managed-runtime routing and headers from
// `environment`; both must outlive the run.
RunnerOutcome RunBatch(http::Session& session, const env::Environment& environment,
                       timing::Clock& clock, ResultsFile& results, const RunnerOptions& options,
                       const std::function<std::optional<Work>()>& next,
                       const RunnerEvents& events);

}  // namespace lumora::batch
